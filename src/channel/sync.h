// Keeps every game's multipath selector on the right member: the multipath outbound of the
// relay the game's own selector uses while that relay's multipath session is healthy, the
// plain relay (or whatever the game's selector shows, "direct" included) while it is not. Also
// notes, for the report, where each game's UDP was sent.
//
// Runs at the end of a boost start, on every monitor pass and after a region choice in the
// tray; the calls may overlap and each decides from what it reads itself. The caller decides
// which relays are alive (from the running client, under its slot's lock) and hands the
// answer in; nothing here holds a lock across a request.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mpath/client/stats.h"
#include "platform/runtime/runtime.h"
#include "src/channel/clash.h"

namespace mpath::client {
class MultipathClient;
}

namespace tarnwick {

// Relay tag to whether its multipath session counts as alive.
using AliveMap = std::map<std::string, bool>;

// True while the multipath client is younger than MULTIPATH_GRACE: a relay that has not
// answered yet is not judged.
bool multipath_grace(std::optional<std::chrono::steady_clock::time_point> since,
                     std::chrono::steady_clock::time_point now);

// One entry per relay of `relays` (tag to server), decided with the client's own relay table.
AliveMap multipath_alive(const mpath::client::MultipathClient& client, const std::map<std::string, std::string>& relays,
                         bool grace, mpath::client::Instant now);

// The member for a game's multipath selector: "<now>-mp" when the relay `game_now` is alive and
// that outbound is among `members`, else `game_now` itself.
std::string multipath_target(const std::string& game_now, const std::vector<std::string>& members,
                             const AliveMap& alive);

// The launcher log line for a switch from `before` to `target` that sing-box accepted, if any.
std::optional<std::string> multipath_switch_line(std::string_view game, std::string_view before,
                                                 std::string_view target);

// What a sync tells outside itself.
struct SyncNotes {
  // The member chosen for a game's multipath selector: where the game's UDP goes now.
  std::function<void(const std::string& game, const std::string& member)> route;
  // A launcher log line.
  std::function<void(const std::string& line)> log;
};

// Reads the selectors and moves every game's multipath selector to its target. Every failure
// ends the call quietly; a refused switch is tried again by the next call.
platform::Task<void> sync_selectors(ClashClient clash, AliveMap alive, SyncNotes notes);

}  // namespace tarnwick
