// The machine's stable identifier, the Linux counterpart of the installation GUID: the first
// readable, non-blank one of /etc/machine-id and /var/lib/dbus/machine-id.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::credentials {

const std::vector<std::filesystem::path>& default_machine_id_files();

// The content of the first candidate that can be read and is not blank, as it stands (the
// caller normalises it); none when every candidate is missing, unreadable or blank.
std::optional<std::string> read_machine_id(std::span<const std::filesystem::path> candidates);

}  // namespace platform::credentials
