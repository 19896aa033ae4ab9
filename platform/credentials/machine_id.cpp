#include "platform/credentials/machine_id.h"

#include "base/text.h"
#include "platform/fs/file.h"

namespace platform::credentials {
namespace {

// An identifier is short; a huge file is never read whole.
constexpr std::size_t kMachineIdReadLimit = 64 * 1024;

}  // namespace

const std::vector<std::filesystem::path>& default_machine_id_files() {
  static const std::vector<std::filesystem::path> files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return files;
}

std::optional<std::string> read_machine_id(std::span<const std::filesystem::path> candidates) {
  for (const auto& path : candidates) {
    auto text = fs::read_file(path, kMachineIdReadLimit);
    if (text && !base::is_blank(*text)) return text;
  }
  return std::nullopt;
}

}  // namespace platform::credentials
