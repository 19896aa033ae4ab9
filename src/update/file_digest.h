#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick {

// Lowercase hex SHA-256 of the file, read in blocks of 64 KiB; none when it cannot be opened
// or a read fails.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace tarnwick
