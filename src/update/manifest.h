// The signed manifest "manifest.json", read strictly: a key given twice, a missing required
// key, a value of the wrong type or anything after the object makes it unreadable. Keys not
// named here are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick {

struct AppEntry {
  std::string version;
  std::optional<std::string> url;
  std::optional<std::uint64_t> size;
  std::optional<std::string> notes;
  std::optional<std::string> sha256;
  bool operator==(const AppEntry&) const = default;
};

struct ProfileEntry {
  std::string sha256;  // lowercase hex of the UTF-8 bytes of `config`
  std::string config;  // the profile text
  bool operator==(const ProfileEntry&) const = default;
};

struct Manifest {
  std::string issued;  // RFC 3339, kept byte for byte
  AppEntry app;
  ProfileEntry profile;
  std::optional<ProfileEntry> profile_v2;  // installed in place of `profile` when present
};

base::Result<Manifest> parse_manifest(std::string_view text);

// "profile hash mismatch" unless every profile's digest matches its config exactly.
base::Status check_profile_digests(const Manifest& manifest);
// The config of "profileV2" when present, else that of "profile".
const std::string& chosen_profile_text(const Manifest& manifest);

}  // namespace tarnwick
