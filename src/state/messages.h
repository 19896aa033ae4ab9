// Program-to-page messages, built exactly as the page protocol has them, and the delivery
// script that hands one to the page. Pure functions of values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "src/gameping/gameping.h"
#include "src/runtime/digest.h"

namespace tarnwick {

// One game of the "state" message: the selector's tag, its members, its profile default.
struct PageGame {
  std::string name;
  std::vector<std::string> options;
  std::string now;

  bool operator==(const PageGame&) const = default;
};

std::vector<PageGame> page_games(const std::vector<GameSelector>& games);

struct StateMessage {
  std::string_view state;   // the status word
  std::string_view detail;
  std::string_view user;    // e-mail of the saved login, empty without one
  bool can_sign_out = false;
  std::string_view lang;
  std::vector<PageGame> games;
};

// Compact JSON with the keys in the order type, state, detail, user, canSignOut, version,
// lang, games (and name, options, now in each game).
std::string state_message_json(const StateMessage& m);

struct UpdateMessage {
  std::string_view phase;
  std::optional<std::string> message;
  std::optional<std::string> next;
  std::optional<std::string> notes;
  std::uint8_t percent = 0;
  bool profile_pending = false;
};

// All eight keys: type, phase, current, message, next, notes, percent, profilePending.
base::Json update_message(const UpdateMessage& m);

// {"type":"apps","custom":[],"icons":{<game>: <data URL>}}
base::Json apps_message(const std::map<std::string, std::string>& icons_by_game);

// {"type":"ping","ms":{<relay>: <ms> or null}}
base::Json ping_message(const std::map<std::string, std::optional<std::uint64_t>>& relay_pings);

// {"type":"gameping","games":{<game>: {"without", "with", "regions"}}}
base::Json gameping_message(const std::map<std::string, GamePing>& games);

// {"type":"transport","tcp":[<region>, ...]}
base::Json transport_message(const std::vector<std::string>& tcp_regions);

// An optional text as a JSON string or null.
base::Json option_string_json(const std::optional<std::string>& text);

// "window.__tarnwickDeliver && window.__tarnwickDeliver(<json>)": a page without the bridge
// ignores it.
std::string deliver_script(std::string_view message_json);

}  // namespace tarnwick
