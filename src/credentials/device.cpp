#include "src/credentials/device.h"

#include "base/digest.h"
#include "base/text.h"

namespace tarnwick {

std::optional<std::string> device_identifier(std::string_view prefix, const std::optional<std::string>& machine_id) {
  if (!machine_id) return std::nullopt;
  const std::string id = base::ascii_lower(base::trim(*machine_id));
  if (id.empty()) return std::nullopt;
  return base::sha256_hex(std::string(prefix) + id);
}

}  // namespace tarnwick
