#include "src/runtime/relay_table.h"

namespace tarnwick {

RelayTable multipath_relays_from_profile(std::string_view) { return {}; }

std::optional<std::pair<std::string, RelayEntry>> make_relay_config(const RelayKeyMap&, std::string_view,
                                                                    std::string_view) {
  return std::nullopt;
}

std::optional<P256Point> p256_key_from_pem(std::string_view) { return std::nullopt; }

}  // namespace tarnwick
