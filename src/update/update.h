// The update check: the signed manifest from three sources in turn, the rollback guard, the
// profile it carries, and the hand-over of a newer installer to the download.
//
// Every outcome lands in the launcher state and reaches the page through the update message;
// nothing is returned. Any number of checks may overlap: the update phase lets one work at a
// time (a "ready" installer lets every check through, and those only apply profiles).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/http/http.h"
#include "platform/runtime/runtime.h"
#include "src/constants.h"
#include "src/settings.h"
#include "src/state/app.h"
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

platform::Task<void> check_updates(App app);

// Forever: sleep `period`, then check.
platform::Task<void> hourly_update_check(App app, platform::Clock::duration period = UPDATE_CHECK_PERIOD);

}  // namespace tarnwick
