// The session monitor: once a boost start has succeeded, one task runs a pass, pauses
// MONITOR_TICK_SECS, and so on until boosting ends. A pass notices a sing-box that has exited,
// pings the relays ("ping"), on every third pass measures the games ("gameping"), on every
// second pass checks each region's UDP path and moves a dead one to TCP ("transport"), then
// syncs the multipath selectors and sends the report when it is due.
//
// The monitor belongs to the boost run that spawned it: a pass goes on only while boosting is
// wanted by that run and the status is "on", so a stop and a newer start within one pause never
// leave an older monitor running. The state lock is taken only for short sections, never
// across an await; a stop during a pass does not shorten it, the task ends at the start of the
// next one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/runtime.h"
#include "src/channel/clash.h"
#include "src/runtime/digest.h"
#include "src/state/app.h"
#include "src/state/launcher.h"

namespace tarnwick {

enum class PassOutcome { Continue, Stop };

// Which of the occasional stages a pass runs, besides those of every pass.
struct PassStages {
  bool games = false;      // every GAMEPING_EVERY-th pass, from pass 0
  bool udp_check = false;  // every UDP_CHECK_EVERY-th pass, from pass 0

  bool operator==(const PassStages&) const = default;
};
PassStages pass_stages(std::uint64_t tick);

// A region's count of failed UDP probes in a row after one more probe: 0 on success, else one
// more, stopping at 255.
std::uint8_t next_udp_fail_count(std::uint8_t count, bool udp_ok);
// From this count on, a failed UDP probe tries the region's TCP member.
bool udp_fails_reach_tcp(std::uint8_t count);

// The status detail when sing-box has exited: the code as a signed 32-bit number (a Windows
// code such as 0xC0000005 reads negative), a line break, the log's tail.
std::string singbox_exit_detail(std::int64_t exit_code, std::string_view tail);

// The UDP health check of one pass: skipped without transports or an HTTP client; otherwise
// every region is looked at in turn and the "transport" message is sent.
platform::Task<void> udp_health_check(std::shared_ptr<BoostRun> run, ProfileDigest snapshot);

// One pass of `run`'s monitor. Stop when boosting is no longer wanted by the run, the status is
// not "on", there is no digest, or sing-box has exited (then the run's multipath transport is
// ended, the status is "error" and the local page is shown).
platform::Task<PassOutcome> monitor_pass(std::shared_ptr<BoostRun> run, std::uint64_t tick);

// At the end of every pass: when a report period of at least a minute has ended, a new one
// starts (also without a saved login), and with a saved login the report is posted by a task
// of its own. Nothing happens while a newer run than `run` is current.
void report_if_due(BoostRun& run, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The monitor task, spawned by the run's successful start.
platform::Task<void> session_monitor_loop(std::shared_ptr<BoostRun> run);

}  // namespace tarnwick
