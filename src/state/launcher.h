// The one application state record, `Launcher`, built once by setup and reached by every
// entry point (page command, tray handlers, background tasks) for the life of the process.
//
// Locks: `inner` (the state), `multipath`, `multipath_since`, and in `SingBox` `child`,
// `events` and the shared `log_file` slot. They are taken one at a time and never held across
// a co_await. The only nestings: the sing-box start holds `child` while it replaces the log
// file and the stop holds it while the child ends; the selector sync holds `multipath` while it
// reads `multipath_since` and each relay's statistics. The tray refresh takes `inner` itself,
// so it is never called with `inner` held.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "platform/net/icmp.h"
#include "src/runtime/digest.h"
#include "src/settings.h"
#include "src/state/saved_login.h"

// The running multipath transport; defined by the multipath library.
namespace mpath::client {
class MultipathClient;
}

// The host firewall that the boost start opens for the tunnel adapter.
namespace platform::firewall {
class Firewall;
}

namespace tarnwick {

// The running sing-box child (process, pipes); defined with the process operations.
struct SingBoxChild;

// ---- Status word ----

enum class StatusWord { Login, SigningIn, Off, Starting, On, Error };

// "login", "signing-in", "off", "starting", "on", "error".
std::string_view status_text(StatusWord status);
std::optional<StatusWord> status_from_text(std::string_view text);

// ---- Update phase ----

enum class UpdatePhase { Idle, Checking, Downloading, Ready, Error };

// "idle", "checking", "downloading", "ready", "error": the only words the page receives.
std::string_view phase_text(UpdatePhase phase);

// ---- Records kept in the state ----

// A verified installer waiting to be run.
struct PendingInstaller {
  std::filesystem::path path;
  std::string sha256;  // lowercase hex, from the manifest
};

// The nine multipath counters a report period starts from, named as in the relay statistics.
struct RelayCounters {
  std::uint64_t pings_sent = 0;
  std::uint64_t pongs = 0;
  std::uint64_t up_packets = 0;
  std::uint64_t relay_up_expected = 0;
  std::uint64_t relay_up_received = 0;
  std::uint64_t down_expected = 0;
  std::uint64_t down_packets = 0;
  std::uint64_t paths_replaced = 0;
  std::uint64_t restarts = 0;

  bool operator==(const RelayCounters&) const = default;
};

// The latest latency measure of one game in a report period.
struct GameResult {
  std::optional<std::uint64_t> without;  // ms straight to the game server
  std::string relay;                     // the relay the game uses
  std::optional<std::uint64_t> with;     // ms through that relay

  bool operator==(const GameResult&) const = default;
};

// What a report period has collected so far.
struct ReportBaseline {
  std::map<std::string, std::vector<std::optional<std::uint64_t>>> ping_samples;
  std::map<std::string, GameResult> game_results;
  std::map<std::string, std::string> udp_routes;
  std::set<std::string> tcp_fallback;
  std::map<std::string, RelayCounters> relay_counters;
  std::chrono::steady_clock::time_point started{};
};

// One launcher log line kept in memory for the report.
struct EventEntry {
  std::string at;    // UTC, RFC 3339 with whole seconds and "Z"
  std::string text;  // the message as logged

  bool operator==(const EventEntry&) const = default;
};

// ---- sing-box record (behaviour lives with the process operations) ----

struct CloseFile {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using LogFile = std::unique_ptr<std::FILE, CloseFile>;
// Shared by reference counting with the output reader threads, so a thread that outlives a
// stop writes nothing, or after a respawn writes into the new file.
using LogFileSlot = base::Guarded<LogFile>;

struct SingBox {
  std::filesystem::path exe;       // "sing-box" beside the executable
  std::filesystem::path dir;       // the base folder: working folder and log folder
  std::filesystem::path log_path;  // "sing-box.log" in `dir`
  base::Guarded<std::shared_ptr<SingBoxChild>> child;  // empty: no child
  // The boost start whose child last opened `log_file`; read and written only with the lock of
  // `child` held. A stop of an older start leaves that log open.
  std::uint64_t log_owner = 0;
  std::shared_ptr<LogFileSlot> log_file = std::make_shared<LogFileSlot>();
  base::Guarded<std::vector<EventEntry>> events;       // oldest first, at most EVENT_LIST_LIMIT
};

// ---- The changing state, behind `inner` ----

struct LauncherState {
  StatusWord status = StatusWord::Login;  // setup: "off" when a saved login exists
  std::string detail;
  std::string lang = "my";  // "en" or "my"
  std::optional<SavedLogin> saved_login;
  std::optional<std::string> profile_text;
  std::optional<std::string> pending_profile;
  std::optional<ProfileDigest> digest;
  std::map<std::string, std::string> icons;  // process name to PNG data URL
  std::map<std::string, std::optional<std::uint64_t>> relay_pings;
  std::map<std::string, std::uint8_t> tcp_regions;  // consecutive failed UDP probes, saturating
  std::optional<std::string> update_message;
  std::optional<std::string> update_next;
  std::optional<std::string> update_notes;
  std::optional<PendingInstaller> pending_installer;
  std::optional<std::string> page_url;  // the local page's address, as it last reported ready
  std::optional<ReportBaseline> report;
  UpdatePhase update_phase = UpdatePhase::Idle;
  bool remember = true;
  bool boost_wanted = false;
  std::uint8_t percent = 0;  // 0 ..= 100
  // Raised by every boost start as it sets `boost_wanted`: the identity of that start. A start
  // goes on only while the flag is set and this is still its number, so an older start that
  // outlived a stop never acts for a newer one.
  std::uint64_t boost_generation = 0;
  // Raised by every session monitor as it begins; an older monitor that sees a newer number
  // ends, so a stop and a fresh start within one pause never leave two monitors running.
  std::uint64_t monitor_session = 0;

  // Boosting is wanted, and by the start with this number.
  bool wanted_by(std::uint64_t generation) const { return boost_wanted && boost_generation == generation; }
};

// ---- The record ----

struct Launcher {
  std::filesystem::path base_dir;
  std::filesystem::path data_dir;
  std::filesystem::path ui_dir;
  std::string ui_secret;  // the dashboard secret; never changes while the program runs
  // ICMP echo for the relay and game pings; tests put a fake here.
  std::shared_ptr<platform::net::Icmp> icmp = platform::net::system_icmp();
  SingBox singbox;
  base::Guarded<std::shared_ptr<mpath::client::MultipathClient>> multipath;  // empty: not running
  // The newest boost start (its `boost_generation`) that emptied or filled `multipath`; read
  // and written only with the lock of `multipath` held. An older start never fills the slot
  // after a newer one has taken it.
  std::uint64_t multipath_owner = 0;
  base::Guarded<std::optional<std::chrono::steady_clock::time_point>> multipath_since;
  base::Guarded<LauncherState> inner;
  // A boost start's store of the credential and a sign-out take turns under this lock, so that
  // no sign-out comes between a start's check of the saved sign-in and its store, while the
  // keyring call itself stays outside the state lock. Taken before the state lock, never after.
  std::mutex credential_lock;
  Settings settings = Settings::defaults();
  // None: no rule is made (tests). Setup installs platform::firewall::system_firewall().
  std::shared_ptr<platform::firewall::Firewall> firewall;
};

// The state setup gives at start: status "off" with a saved login, else "login"; every other
// field at its initial value.
LauncherState initial_state(std::optional<SavedLogin> saved_login);

}  // namespace tarnwick
