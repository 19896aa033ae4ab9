// The one application state record, `Launcher`, built once by setup and reached by every
// entry point (page command, tray handlers, background tasks) for the life of the process.
// Only this folder and the entry above it know the record: the engine's modules are handed
// the values, the small interfaces or the callbacks they need.
//
// Locks: `inner` (the state) is taken alone and never held across a co_await. A boost run's
// own locks (its sing-box child and log, its multipath slot and start time) are the run's
// (src/state/boost.h). The tray refresh takes `inner` itself, so it is never called with
// `inner` held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "platform/net/icmp.h"
#include "src/apps/apps.h"
#include "src/credentials/saved_login.h"
#include "src/report/report.h"
#include "src/runtime/digest.h"
#include "src/settings.h"
#include "src/singbox/singbox.h"
#include "src/update/installer.h"

namespace platform::credentials {
class CredentialStore;
}
namespace platform::firewall {
class Firewall;
}
namespace platform::process {
class ProcessStarter;
}

namespace tarnwick {

class BoostRun;
class UpdateCheck;

// ---- Status word ----

enum class StatusWord { Login, SigningIn, Off, Starting, On, Error };

// "login", "signing-in", "off", "starting", "on", "error".
std::string_view status_text(StatusWord status);
std::optional<StatusWord> status_from_text(std::string_view text);

// ---- Update phase ----

enum class UpdatePhase { Idle, Checking, Downloading, Ready, Error };

// "idle", "checking", "downloading", "ready", "error": the only words the page receives.
std::string_view phase_text(UpdatePhase phase);

// ---- The changing state, behind `inner` ----

struct LauncherState {
  StatusWord status = StatusWord::Login;  // setup: "off" when a saved login exists
  std::string detail;
  std::string lang = "my";  // "en" or "my"
  std::optional<SavedLogin> saved_login;
  std::optional<std::string> profile_text;
  std::optional<std::string> pending_profile;
  std::optional<ProfileDigest> digest;
  IconMap icons;  // process name to PNG data URL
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
  // The run of the start that boosting is wanted by, from its start until a stop swaps it out
  // or it ends by itself; none while boosting is not wanted. The run holds the application
  // handle, and with it this record, so the record lets go of the run at every stop (quitting
  // included).
  std::shared_ptr<BoostRun> run;
};

// ---- The record ----

struct Launcher {
  std::filesystem::path base_dir;
  std::filesystem::path data_dir;
  std::filesystem::path ui_dir;
  std::string ui_secret;  // the dashboard secret; never changes while the program runs
  Settings settings = Settings::defaults();
  SingBox singbox;
  base::Guarded<LauncherState> inner;
  // A boost start's store of the credential and a sign-out take turns under this lock, so that
  // no sign-out comes between a start's check of the saved sign-in and its store, while the
  // keyring call itself stays outside the state lock. Taken before the state lock, never after.
  std::mutex credential_lock;

  // What the program works with outside itself: the system's in the program, fakes in tests.
  // ICMP echo for the relay and game pings.
  std::shared_ptr<platform::net::Icmp> icmp = platform::net::system_icmp();
  // The host firewall the boost start opens for the tunnel adapter; none makes no rule.
  std::shared_ptr<platform::firewall::Firewall> firewall;
  // Where the sign-in is kept; none keeps nothing.
  std::shared_ptr<platform::credentials::CredentialStore> credentials;
  // The update check that the boost start, the start-up task, the page and the tray run.
  std::shared_ptr<UpdateCheck> updates;
  // Starts a ready installer; none starts nothing.
  std::shared_ptr<platform::process::ProcessStarter> installer_starter;
  // The scan of running processes for game icons.
  ScanJob scan_apps = machine_scan();
};

// The state setup gives at start: status "off" with a saved login, else "login"; every other
// field at its initial value.
LauncherState initial_state(std::optional<SavedLogin> saved_login);

}  // namespace tarnwick
