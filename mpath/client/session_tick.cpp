#include "mpath/client/session_tick.h"

#include "mpath/client/constants.h"

namespace mpath::client {

SessionState fresh_session_state(proto::SessionSecrets secrets) {
  SessionState s;
  s.session_id = secrets.session_id;
  s.client_eph_x = secrets.client_eph_x;
  s.keys = secrets.keys;
  s.hello_plaintext = std::move(secrets.hello_plaintext);
  return s;
}

void reset_session(SessionState& state, SessionState fresh) {
  fresh.paths = std::move(state.paths);
  fresh.next_path_index = state.next_path_index;
  state = std::move(fresh);
}

std::uint8_t take_path_index(SessionState& state) { return ++state.next_path_index; }

TickPlan decide_tick(const SessionState& s, Instant now) {
  TickPlan plan;
  if (s.refused_at) {
    if (!at_least(now, *s.refused_at, REFUSE_BACKOFF)) {
      plan.backing_off = true;
      return plan;
    }
    plan.restart = true;
  }
  bool established = s.established && !plan.restart;
  if (established && (!s.last_rx || at_least(now, *s.last_rx, SESSION_SILENCE_RESET))) {
    plan.restart = true;
    plan.count_restart = true;
    established = false;
  }
  if (!established) {
    const bool hello_due = plan.restart || !s.last_hello || now - *s.last_hello >= HELLO_RETRY;
    plan.hello = hello_due;
  }
  for (std::size_t i = 0; i < s.paths.size(); ++i) {
    const PathEntry& p = s.paths[i];
    const Instant heard = p.last_rx.value_or(p.created);
    if (at_least(now, p.created, PATH_DEAD_AFTER) && at_least(now, heard, PATH_DEAD_AFTER)) {
      plan.dead.push_back({i, p.index});
      continue;
    }
    if (established && (!p.last_ping || at_least(now, *p.last_ping, PING_INTERVAL)))
      plan.pings.push_back({i, p.index});
  }
  return plan;
}

void apply_tick(SessionState& s, const TickPlan& plan, Instant now) {
  if (plan.backing_off) return;
  if (plan.hello) s.last_hello = now;
  for (const auto& ref : plan.pings)
    if (ref.slot < s.paths.size()) s.paths[ref.slot].last_ping = now;
}

}  // namespace mpath::client
