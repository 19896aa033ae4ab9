#include "src/apps/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/bytes.h"
#include "base/unicase.h"
#include "platform/fs/file.h"
#include "src/apps/pe_icon.h"
#include "src/apps/png.h"
#include "src/constants.h"

namespace tarnwick {
namespace {

// The headers of every real PE image lie well inside this; the resource section is read
// separately.
constexpr std::size_t kHeadRead = 64 * 1024;
// A resource section is read up to this much; an icon beyond it is not found.
constexpr std::size_t kResourceReadLimit = 64 * 1024 * 1024;

// One code point from `s` at `i`; advances `i`. Malformed sequences give U+FFFD for one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  char32_t cp = 0xFFFD;
  std::size_t len = 1;
  if (b0 < 0x80) {
    cp = b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    cp = (static_cast<char32_t>(b0 & 0x1Fu) << 6) | bits(1), len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    const char32_t v = (static_cast<char32_t>(b0 & 0x0Fu) << 12) | (bits(1) << 6) | bits(2);
    if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) cp = v, len = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const char32_t v = (static_cast<char32_t>(b0 & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    if (v >= 0x10000 && v <= 0x10FFFF) cp = v, len = 4;
  }
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view last_component(std::string_view path, bool backslash_too) {
  const auto cut = path.find_last_of(backslash_too ? std::string_view("/\\") : std::string_view("/"));
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool in_system_folder(std::string_view lowered_path, bool wine) {
  if (wine && lowered_path.starts_with(WINE_SYSTEM_FOLDER)) return true;
  return std::any_of(std::begin(SYSTEM_FOLDERS), std::end(SYSTEM_FOLDERS),
                     [&](std::string_view folder) { return lowered_path.starts_with(folder); });
}

// Reads up to `length` bytes at `offset`; fewer when the file ends first.
base::Bytes read_at(int fd, std::uint64_t offset, std::size_t length) {
  base::Bytes out(length);
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::string lower_text(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) append_utf8(valid, next_code_point(text, i));
  // The full mapping, as the icon cache's names are read back at start ("İ" gives two code
  // points, a word-final "Σ" gives "ς").
  auto lowered = base::unicode_lower(valid);
  return lowered ? std::move(*lowered) : valid;
}

std::string_view image_file_name(const platform::ProcessImage& process) {
  return last_component(process.image, process.wine);
}

std::map<std::string, platform::ProcessImage> pick_running(const std::set<std::string>& wanted,
                                                           const std::vector<platform::ProcessImage>& processes,
                                                           int own_pid) {
  std::map<std::string, platform::ProcessImage> picked;
  for (const auto& p : processes) {
    if (p.pid == own_pid) continue;
    if (in_system_folder(lower_text(p.image), p.wine)) continue;
    const auto file = image_file_name(p);
    if (file.empty()) continue;
    std::string name = lower_text(file);
    if (!wanted.contains(name)) continue;
    picked.try_emplace(std::move(name), p);  // the first running copy wins
  }
  return picked;
}

std::optional<std::string> executable_path(const platform::ProcessImage& process,
                                           const std::vector<std::string>& mapped_files) {
  if (!process.wine) return process.image;
  const std::string name = lower_text(image_file_name(process));
  if (name.empty()) return std::nullopt;
  for (const auto& file : mapped_files) {
    if (lower_text(last_component(file, false)) == name) return file;
  }
  if (process.image.starts_with('/')) return process.image;
  return std::nullopt;
}

std::vector<RunningApp> scan_running_apps(const std::set<std::string>& wanted, const platform::ProcessSource& source) {
  std::vector<RunningApp> out;
  if (wanted.empty()) return out;
  const auto picked = pick_running(wanted, source.snapshot(), source.own_pid());
  for (const auto& [name, process] : picked) {
    const auto mapped = process.wine ? source.mapped_files(process.pid) : std::vector<std::string>{};
    auto path = executable_path(process, mapped);
    if (!path) continue;
    if (auto app = make_running_app(name, *path)) out.push_back(std::move(*app));
  }
  return out;
}

std::vector<RunningApp> scan_running_apps(const std::set<std::string>& wanted) {
  return scan_running_apps(wanted, *platform::linux_process_source());
}

std::optional<RunningApp> make_running_app(std::string name, const std::filesystem::path& executable) {
  auto icon = exe_icon_data_url(executable);
  if (!icon) return std::nullopt;
  return RunningApp{std::move(name), std::move(*icon)};
}

std::optional<std::string> exe_icon_data_url(const std::filesystem::path& executable) {
  // Non-blocking, so that a path naming a FIFO cannot stall the scan; only regular files are
  // read.
  const platform::fs::UniqueFd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  const auto head = read_at(fd.get(), 0, kHeadRead);
  const auto where = pe_resource_section(head);
  if (!where) return std::nullopt;
  // Never more than the file holds, whatever its headers claim.
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (where->file_offset >= file_size) return std::nullopt;
  const std::uint64_t wanted = std::min<std::uint64_t>({where->size, file_size - where->file_offset, kResourceReadLimit});
  const auto section = read_at(fd.get(), where->file_offset, static_cast<std::size_t>(wanted));

  auto image = first_icon_image(section, *where);
  if (!image) return std::nullopt;
  auto png = icon_image_png(*image);
  if (!png) return std::nullopt;
  return png_data_url(*png);
}

}  // namespace tarnwick
