// Boost start and stop: the user's wish to boost turned into a running tunnel (profile,
// multipath transport, run configuration, sing-box, Clash API, region selectors, firewall,
// relay probe, dashboard) and taken down again.
//
// Every start is a `BoostRun`, and the run owns what it makes: its sing-box child and the log
// file it holds, its multipath client, its staged run configuration, its session monitor. The
// launcher holds the current run (`LauncherState::run`) for as long as boosting is wanted (the
// flag's test-and-set keeps a second start out). A stop swaps the run out and ends it; a run
// that ends by itself (its sing-box exited, or it needs a sign-in) swaps itself out and leaves
// its log open for the next run. A stop does not cancel a start: after every await the run asks
// whether boosting is still wanted by it, and once it is not, it ends what it made itself and
// never again touches the status, the run configuration or the window.
//
// Locks: the state lock alone; a run's sing-box locks (child, then its log); its multipath slot,
// inside which only its start time is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "mpath/client/stats.h"
#include "platform/runtime/runtime.h"
#include "src/channel/sync.h"
#include "src/report/report.h"
#include "src/runtime/digest.h"
#include "src/runtime/run_config.h"
#include "src/singbox/singbox.h"
#include "src/state/app.h"
#include "src/state/launcher.h"

namespace mpath::client {
class MultipathClient;
}
namespace platform::firewall {
class Firewall;
}

namespace tarnwick {

// Details of the start's failures.
inline constexpr std::string_view NO_PROFILE_DETAIL =
    "Can't reach Tarnwick to get the server list. Check your internet, then try again.";
inline constexpr std::string_view DAMAGED_PROFILE_DETAIL = "The server list is damaged. Restart Tarnwick.";
inline constexpr std::string_view NO_RELAY_DETAIL =
    "Can't reach the Tarnwick server right now. Check your internet, then try again.";
inline constexpr std::string_view SIGNIN_ENDED_DETAIL = "Your sign-in has ended. Please sign in again.";

// Launcher log lines of the start.
inline constexpr std::string_view NO_MULTIPATH_LINE = "multipath: off on this PC (no-multipath file)";
inline constexpr std::string_view TCP_FALLBACK_LINE =
    "UDP to the relays doesn't get through on this network; trying TCP";
inline constexpr std::string_view TCP_CONNECTED_LINE = "connected over TCP; it stays on TCP until boost is turned off";

class BoostRun : public std::enable_shared_from_this<BoostRun> {
 public:
  explicit BoostRun(App app);
  BoostRun(const BoostRun&) = delete;
  BoostRun& operator=(const BoostRun&) = delete;

  const App& app() const { return app_; }
  Launcher& launcher() const { return app_.launcher(); }

  // The start's steps after the test-and-set, in order; awaited by start_boost.
  platform::Task<void> start();

  // Boosting is wanted, and by this run: it is the current run and the flag is set.
  bool wanted() const;
  bool wanted_in(const LauncherState& s) const { return s.boost_wanted && s.run.get() == this; }

  // Ends what the run made and lets it make nothing more: its sing-box child (the log it holds
  // is closed) and its multipath client. From any thread, more than once.
  void end();
  // While the run is wanted: boosting no longer wanted, the status `status` with `detail`, the
  // run swapped out, its log left open for the next run; nothing else is stopped. Either way the
  // run then ends. Whether it was wanted.
  bool end_by_itself(StatusWord status, std::string_view detail);
  bool stopped() const { return stopped_; }

  // The run's sing-box and launcher log lines.
  SingBoxChild& singbox() { return singbox_; }
  void log_line(std::string_view message) { singbox_.log_line(message); }

  // ---- Its multipath client ----
  // Keeps `client`, started at `since`, unless the run has ended: then the client is shut
  // down at once and false is given.
  bool keep_multipath(std::shared_ptr<mpath::client::MultipathClient> client,
                      std::optional<mpath::client::Instant> since);
  std::shared_ptr<mpath::client::MultipathClient> multipath_client();
  // Ends the client (its tasks are told to stop, its relay table let go) and empties the slot.
  void end_multipath();
  // The client's relay statistics, taken under the slot's lock (empty without a client).
  RelayStatsSnapshot multipath_stats();
  // Whether each relay's multipath session is alive, decided under the slot's lock (inside
  // it, the start time for the grace); none without a client.
  std::optional<AliveMap> multipath_alive(const std::map<std::string, std::string>& relays,
                                          mpath::client::Instant now);

 private:
  // The steps; false when the start ends there (failed, or no longer wanted).
  platform::Task<bool> take_profile();
  platform::Task<bool> start_multipath();
  bool write_run_config();
  platform::Task<bool> start_singbox();
  platform::Task<bool> set_up_regions();
  platform::Task<bool> prove_relays();
  void turn_on();

  // True while wanted; otherwise the run ends itself.
  bool go_on();
  // Runs `change` under the state lock while this run is wanted; whether it ran.
  template <class F>
  bool while_wanted(F&& change);
  // The start fails with `status` and `detail`, as an abort does, while it is wanted; otherwise
  // it only ends itself.
  void fail(StatusWord status, std::string_view detail);
  // A profile that needs a sign-in that is missing: "login", nothing stopped.
  void ask_for_sign_in();
  // The relays refused the sign-in: the stored credential and the saved login go.
  void forget_login();
  // The sign-in is stored when the user asked for it and it is still the saved one.
  void store_login();
  // The run configuration exists only while sing-box reads it at start.
  void remove_run_config();

  App app_;
  SingBoxChild singbox_;
  base::Guarded<std::shared_ptr<mpath::client::MultipathClient>> multipath_;
  base::Guarded<std::optional<mpath::client::Instant>> multipath_since_;
  // The stop flag: set by end(), before the run's slots are emptied.
  std::atomic<bool> stopped_{false};

  // Working copies of the start, taken under the state lock and used without it.
  std::filesystem::path config_path_;
  std::string profile_;
  std::optional<SavedLogin> login_;
  ProfileDigest digest_;
  std::optional<MultipathInfo> multipath_info_;
};

// The start flow; awaited by its caller. A start while boosting is wanted does nothing.
platform::Task<void> start_boost(App app);

// The user's stop: flag cleared, the current run swapped out and ended (sing-box, the log and
// the multipath transport with it), status "off" ("login" without a saved login), the local
// page shown again.
void stop_boost(const App& app);

// The same stop ending in `status` ("error" or "login") with `detail`.
void abort_boost(const App& app, StatusWord status, std::string_view detail);

// At program start: the first update check (waited for at most STARTUP_UPDATE_WAIT, left
// running after that), then a start when a sign-in is saved.
platform::Task<void> startup_task(App app);

// Points every game's multipath selector at the live relays of `run`'s multipath client (see
// src/channel/sync.h); without a client nothing is asked of sing-box.
platform::Task<void> sync_multipath(std::shared_ptr<BoostRun> run, ProfileDigest digest);

// How the wait for the Clash API ended.
struct ApiWait {
  bool up = false;
  // Set when the controller address cannot be trusted with the secret: the start's detail.
  std::optional<std::string> refusal;
};

// Up once the Clash API answers "/version" with a 2xx status, within API_WAIT_SECS; not up at
// the deadline, when boosting is no longer wanted by `run`, or when its sing-box has ended
// (its last output is then in the log). The secret is sent only to a listener proven to be the
// run's sing-box (see src/channel/controller.h); another program's listener there ends the
// wait at once with a refusal, also when it is what made sing-box end.
platform::Task<ApiWait> wait_for_clash_api(std::string controller, std::string secret, std::shared_ptr<BoostRun> run);

// The details of a start that does not trust the controller address.
std::string controller_held_detail(std::string_view controller);
std::string controller_unchecked_detail(std::string_view controller, std::string_view why);

// Blocking: the firewall rule that lets the tunnel adapter's inbound traffic in, made anew.
void add_tunnel_firewall_rule(platform::firewall::Firewall& firewall);

// The dashboard copy's address: "<controller>/ui/?v=<version>#secret=<secret>".
std::string dashboard_url(std::string_view controller, std::string_view secret);

}  // namespace tarnwick
