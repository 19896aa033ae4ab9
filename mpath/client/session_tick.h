// What one tick of a relay's session task does, decided from the session state and the tick's
// instant alone. The loop owns the timer and the sockets, the session carries the plan out;
// this owns the timing rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mpath/client/session_state.h"

namespace mpath::client {

struct TickPlan {
  bool backing_off = false;    // refused less than REFUSE_BACKOFF ago: nothing at all this tick
  bool restart = false;        // replace the session (reset_session) before the rest of the plan
  bool count_restart = false;  // the restart is one after silence (counted in `restarts`)
  bool hello = false;          // seal a hello and send it on every path
  // A path of the plan: its position in `paths` (valid under the same lock) and its index.
  struct PathRef {
    std::size_t slot = 0;
    std::uint8_t index = 0;
  };
  std::vector<PathRef> pings;  // paths that get a Ping
  std::vector<PathRef> dead;   // paths found dead, to be replaced
};

// The plan is made as if a planned restart had already happened: a restarted session is not
// established, so it gets a hello and no Pings.
TickPlan decide_tick(const SessionState& state, Instant now);

// The bookkeeping of a plan (the hello and Ping times). Call after any restart of the plan.
void apply_tick(SessionState& state, const TickPlan& plan, Instant now);

}  // namespace mpath::client
