// The icon cache: one PNG file per process name in the folder "icons" of the base folder
// (an executable named Game.exe is cached as game.exe.png). Start-up reads it back with
// png_data_url; the page follow-up writes what the scans find.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/apps/png.h"
#include "src/constants.h"

namespace tarnwick {

// "<name>.png", or none when the name is not a plain file name (empty, ".", "..", or holding
// "/" or NUL), so that no name can reach outside the cache folder.
inline std::optional<std::string> icon_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  return std::string(name) + std::string(ICON_FILE_SUFFIX);
}

}  // namespace tarnwick
