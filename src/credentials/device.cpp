#include "src/credentials/device.h"

#include <cctype>

#include "base/digest.h"
#include "base/text.h"

namespace tarnwick {

std::optional<std::string> device_identifier(std::string_view prefix, const std::optional<std::string>& machine_id) {
  if (!machine_id) return std::nullopt;
  std::string id(base::trim(*machine_id));
  if (id.empty()) return std::nullopt;
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return base::sha256_hex(std::string(prefix) + id);
}

}  // namespace tarnwick
