// Keeps every game's multipath selector on the right member: the multipath outbound of the
// relay the game's own selector uses while that relay's multipath session is healthy, the
// plain relay (or whatever the game's selector shows, "direct" included) while it is not. Also
// notes, for the report, where each game's UDP was sent.
//
// Runs at the end of a boost start, on every monitor pass and after a region choice in the
// tray; the calls may overlap and each decides from what it reads itself.
//
// Locks: the multipath slot while the alive map is made (inside it `multipath_since`, then each
// relay's statistics, one at a time); the state lock alone and briefly per game. None across a
// request.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"
#include "src/runtime/digest.h"
#include "src/state/app.h"
#include "src/state/launcher.h"

namespace tarnwick {

// True while the multipath client is younger than MULTIPATH_GRACE: a relay that has not
// answered yet is not judged.
bool multipath_grace(std::optional<std::chrono::steady_clock::time_point> since,
                     std::chrono::steady_clock::time_point now);

// The member for a game's multipath selector: "<now>-mp" when the relay `game_now` is alive and
// that outbound is among `members`, else `game_now` itself.
std::string multipath_target(const std::string& game_now, const std::vector<std::string>& members,
                             const std::map<std::string, bool>& alive);

// The launcher log line for a switch from `before` to `target` that sing-box accepted, if any.
std::optional<std::string> multipath_switch_line(std::string_view game, std::string_view before,
                                                 std::string_view target);

// The sync itself. Without a running multipath client nothing is asked of sing-box. Every
// failure ends the call quietly; a refused switch is tried again by the next call.
platform::Task<void> sync_multipath(Launcher& launcher, ProfileDigest digest);

// The same with the digest the state holds now (nothing without one); for callers that hold
// only the application handle.
platform::Task<void> sync_multipath(App app);

}  // namespace tarnwick
