// The device identifier sent with every sign-in: lowercase hex SHA-256 of the device prefix
// followed by the machine identifier, trimmed and lower-cased.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// None when there is no machine identifier or it is blank.
std::optional<std::string> device_identifier(std::string_view prefix, const std::optional<std::string>& machine_id);

}  // namespace tarnwick
