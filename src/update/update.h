// The update check's network half: the signed manifest from three sources in turn, its
// profile digests and the rollback guard. What the check then changes in the launcher's state
// (the update phase, the profile, the download) is the state's own (src/lib/updates.h).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/http/http.h"
#include "platform/runtime/runtime.h"
#include "src/constants.h"
#include "src/settings.h"
#include "src/update/manifest.h"

namespace tarnwick {

// "Tarnwick/<program version>": the User-Agent of every update request.
std::string update_user_agent();

// The manifest sources in order: each API base followed by "/update/", then the update base.
std::vector<std::string> manifest_sources(const Settings& settings);

struct SignedManifest {
  std::string bytes;   // "manifest.json" exactly as received
  std::string source;  // the source that served it; ends in "/update/"
};

// The first source whose two documents arrive and whose signature verifies. Without one, the
// failure texts of every source joined by " / " in source order.
platform::Task<base::Result<SignedManifest>> fetch_signed_manifest(platform::http::Client client,
                                                                   std::vector<std::string> sources,
                                                                   std::string manifest_key);

// The rollback guard over the stored "issued" text (none when "last-issued" is missing or
// unreadable): "an older update was offered; ignored" when the manifest's instant is strictly
// earlier than the stored one. A stored text that is not RFC 3339 passes.
base::Status check_not_older(std::string_view issued, const std::optional<std::string>& last_issued);

// A manifest that passed every check, and the source that served it.
struct AcceptedManifest {
  Manifest manifest;
  std::string source;
};

// The first verified manifest of the sources, its profile digests checked and the rollback
// guard passed; its "issued" text is then kept in "last-issued" in `data_dir` (best effort).
// The error says why no manifest was accepted.
platform::Task<base::Result<AcceptedManifest>> accept_manifest(Settings settings, std::filesystem::path data_dir);

}  // namespace tarnwick
