# Writes a C++ source that holds the page's files as byte arrays.
# Run as: cmake -DOUT=<file.cpp> -DASSETS=<path|file^^path|file...> -P embed.cmake
# ("^^" separates the entries, since a CMake list would be split on its way through the command line)
string(REPLACE "^^" ";" ASSETS "${ASSETS}")
set(body "")
set(table "")
set(index 0)
foreach(entry IN LISTS ASSETS)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 path)
  list(GET parts 1 file)
  if(file MATCHES "\\.html$")
    set(mime "text/html; charset=utf-8")
  elseif(file MATCHES "\\.woff2$")
    set(mime "font/woff2")
  elseif(file MATCHES "\\.txt$")
    set(mime "text/plain; charset=utf-8")
  else()
    message(FATAL_ERROR "no content type known for ${file}")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # 32 bytes to a line keeps the generated file readable and the regex passes short.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" hex "${hex}")
  # One spare zero byte, so that an empty file still makes a valid array.
  string(APPEND body "alignas(8) const std::uint8_t asset_${index}[${size} + 1] = {\n${hex}0};\n\n")
  string(APPEND table "    {\"${path}\", \"${mime}\", {asset_${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from the page's files at build time; do not edit.
#include \"client-ui/assets.h\"

#include <array>

namespace ui {
namespace {

${body}const std::array<EmbeddedAsset, ${index}> all_assets = {{
${table}}};

}  // namespace

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  for (const auto& asset : all_assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::span<const EmbeddedAsset> embedded_assets() { return all_assets; }

}  // namespace ui
")
file(WRITE "${OUT}" "${text}")
