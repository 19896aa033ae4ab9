/*
 * Builds each program-to-page message as JSON tagged by a "type" key, and wraps a finished message
 * in a delivery script. The state message is built from insertion-ordered objects and turned into
 * a string here. The other builders return base::Json values for the caller to send. Relay and
 * game times share one helper, so a missing time is always sent as null.
 */
#include "src/state/messages.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "src/constants.h"

namespace tarnwick {
namespace {

// A missing time stays in the message as null instead of being left out, so the page sees every
// key: nullopt gives null, 42 gives 42.
base::Json optional_ms(const std::optional<std::uint64_t>& ms) {
  return ms ? base::Json(*ms) : base::Json(nullptr);
}

// Each tag keeps its key even without a time; an empty table gives {} rather than null.
base::Json ms_table(const std::map<std::string, std::optional<std::uint64_t>>& table) {
  base::Json out = base::Json::object();
  for (const auto& [tag, ms] : table) out[tag] = optional_ms(ms);
  return out;
}

}  // namespace

// Maps each selector's tag, members and default to name, options and now, in the same order as the
// input.
std::vector<PageGame> page_games(const std::vector<GameSelector>& games) {
  std::vector<PageGame> out;
  out.reserve(games.size());
  for (const auto& g : games) out.push_back(PageGame{g.tag, g.options, g.default_});
  return out;
}

std::string state_message_json(const StateMessage& m) {
  // The state message keeps its keys in a fixed order (see the header); everything else goes out
  // with sorted keys.
  using Ordered = nlohmann::ordered_json;
  // The per-game objects are ordered too, so name, options and now keep that order inside each
  // game.
  Ordered games = Ordered::array();
  for (const auto& g : m.games) {
    Ordered entry = Ordered::object();
    entry["name"] = g.name;
    entry["options"] = g.options;
    entry["now"] = g.now;
    games.push_back(std::move(entry));
  }
  Ordered msg = Ordered::object();
  msg["type"] = "state";
  // The views are copied into owned strings, so the JSON holds no reference to the caller's
  // buffers.
  msg["state"] = std::string(m.state);
  msg["detail"] = std::string(m.detail);
  msg["user"] = std::string(m.user);
  msg["canSignOut"] = m.can_sign_out;
  msg["version"] = std::string(PROGRAM_VERSION);
  msg["lang"] = std::string(m.lang);
  msg["games"] = std::move(games);
  // An indent of -1 gives compact output, non-ASCII text is kept as UTF-8, and invalid UTF-8 is
  // replaced with U+FFFD instead of making the dump throw.
  return msg.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

base::Json update_message(const UpdateMessage& m) {
  base::Json msg = base::Json::object();
  msg["type"] = "update";
  msg["phase"] = std::string(m.phase);
  msg["current"] = std::string(PROGRAM_VERSION);
  msg["message"] = option_string_json(m.message);
  msg["next"] = option_string_json(m.next);
  msg["notes"] = option_string_json(m.notes);
  msg["percent"] = static_cast<unsigned>(m.percent);
  msg["profilePending"] = m.profile_pending;
  return msg;
}

base::Json apps_message(const std::map<std::string, std::string>& icons_by_game) {
  base::Json icons = base::Json::object();
  for (const auto& [game, url] : icons_by_game) icons[game] = url;
  // "custom" is always sent as an empty array.
  return base::Json{{"type", "apps"}, {"custom", base::Json::array()}, {"icons", std::move(icons)}};
}

base::Json ping_message(const std::map<std::string, std::optional<std::uint64_t>>& relay_pings) {
  return base::Json{{"type", "ping"}, {"ms", ms_table(relay_pings)}};
}

base::Json gameping_message(const std::map<std::string, GamePing>& games) {
  base::Json out = base::Json::object();
  for (const auto& [tag, g] : games) {
    out[tag] = base::Json{{"without", optional_ms(g.without)}, {"with", optional_ms(g.with)},
                          {"regions", ms_table(g.regions)}};
  }
  return base::Json{{"type", "gameping"}, {"games", std::move(out)}};
}

base::Json transport_message(const std::vector<std::string>& tcp_regions) {
  base::Json tcp = base::Json::array();
  for (const auto& r : tcp_regions) tcp.push_back(r);
  return base::Json{{"type", "transport"}, {"tcp", std::move(tcp)}};
}

base::Json option_string_json(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : base::Json(nullptr);
}

std::string deliver_script(std::string_view message_json) {
  std::string s = "window.__tarnwickDeliver && window.__tarnwickDeliver(";
  s += message_json;
  s += ")";
  return s;
}

}  // namespace tarnwick
