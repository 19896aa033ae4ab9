#include "src/update/file_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/digest.h"
#include "base/encoding.h"
#include "platform/fs/file.h"

namespace tarnwick {

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
  const platform::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  base::Sha256 hash;
  std::vector<std::uint8_t> block(65536);
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    hash.update(base::ByteView(block.data(), static_cast<std::size_t>(n)));
  }
  return base::hex_lower(hash.finish());
}

}  // namespace tarnwick
