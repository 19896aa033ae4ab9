#include "platform/credentials/machine_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace platform::credentials {
namespace {

// The whole file, or none when it cannot be opened or read (a folder among them).
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 64 * 1024) break;  // an identifier is short; never read a huge file whole
  }
  ::close(fd);
  return text;
}

}  // namespace

const std::vector<std::filesystem::path>& default_machine_id_files() {
  static const std::vector<std::filesystem::path> files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return files;
}

std::optional<std::string> read_machine_id(std::span<const std::filesystem::path> candidates) {
  for (const auto& path : candidates) {
    auto text = read_small_file(path);
    if (text && !base::is_blank(*text)) return text;
  }
  return std::nullopt;
}

}  // namespace platform::credentials
