#include "src/lib/updates.h"

#include "platform/fs/file.h"
#include "src/state/boost.h"
#include "src/state/launcher.h"
#include "src/state/state.h"
#include "src/update/installer.h"
#include "src/update/update.h"
#include "src/update/version.h"

namespace tarnwick {
namespace {

class ProgramUpdateCheck final : public UpdateCheck {
 public:
  platform::Task<void> check(App app) override { return check_updates(std::move(app)); }
};

// The guard: the test and the change to "checking" in one section. None when another check is
// checking or downloading; otherwise whether this check owns the phase (a check that finds an
// installer ready leaves the phase to it and only applies profiles).
std::optional<bool> begin_check(Launcher& launcher) {
  return launcher.inner.with([](LauncherState& s) -> std::optional<bool> {
    if (s.update_phase == UpdatePhase::Checking || s.update_phase == UpdatePhase::Downloading) return std::nullopt;
    if (s.update_phase == UpdatePhase::Ready) return false;
    s.update_phase = UpdatePhase::Checking;
    return true;
  });
}

// A profile of the manifest that differs from the installed one: installed at once, or parked
// for the next boost start while boosting is wanted, so a running tunnel keeps the profile it
// has. Whether it was installed.
bool offer_profile(LauncherState& s, const Launcher& launcher, const std::string& chosen) {
  if (s.profile_text && *s.profile_text == chosen) return false;
  // Best effort: a failed write only means the older file is read at the next start.
  (void)platform::fs::write_file_atomic(launcher.data_dir / PROFILE_FILE, chosen);
  if (s.boost_wanted) {
    s.pending_profile = chosen;
    return false;
  }
  s.digest = parse_profile_digest(chosen);
  s.profile_text = chosen;
  // A profile parked by an earlier boost is older than this one; left in place, the next boost
  // start would install it over the newer profile.
  s.pending_profile.reset();
  return true;
}

}  // namespace

platform::Task<void> check_updates(App app) {
  Launcher& launcher = app.launcher();
  const std::optional<bool> owns_phase = begin_check(launcher);
  if (!owns_phase) co_return;
  push_update_status(app);

  auto stage = co_await accept_manifest(launcher.settings, launcher.data_dir);

  std::optional<AppEntry> offer;
  const bool profile_replaced = launcher.inner.with([&](LauncherState& s) {
    // Only a check whose "checking" still stands may end the phase or offer an installer: an
    // earlier check's download may have taken the phase while this one fetched its manifest.
    const bool phase_free = *owns_phase && s.update_phase == UpdatePhase::Checking;
    if (!stage) {
      if (phase_free) {
        s.update_phase = UpdatePhase::Error;
        s.update_message = stage.message();
      }
      return false;
    }
    if (phase_free) {
      s.update_phase = UpdatePhase::Idle;
      s.update_message.reset();
      if (is_newer_version(stage->manifest.app.version, PROGRAM_VERSION)) offer = stage->manifest.app;
    }
    return offer_profile(s, launcher, chosen_profile_text(stage->manifest));
  });
  push_update_status(app);
  if (profile_replaced) push_state(app);

  if (!offer) co_return;
  co_await download_installer(app, std::move(*offer), std::move(stage->source));
}

std::shared_ptr<UpdateCheck> program_update_check() { return std::make_shared<ProgramUpdateCheck>(); }

platform::Task<void> hourly_update_check(App app, platform::Clock::duration period) {
  for (;;) {
    co_await platform::sleep_for(period);
    if (!app.find_launcher()) continue;
    co_await check_for_updates(app);
  }
}

platform::Task<void> download_installer(App app, AppEntry entry, std::string manifest_source,
                                        std::chrono::seconds stall_limit) {
  Launcher& launcher = app.launcher();
  launcher.inner.with([&entry](LauncherState& s) {
    s.update_phase = UpdatePhase::Downloading;
    s.update_next = entry.version;
    s.update_notes = entry.notes;
    s.percent = 0;
  });
  push_update_status(app);

  const std::string sha256 = entry.sha256.value_or("");
  DownloadProgress progress = [app](std::uint8_t percent) {
    app.launcher().inner.with([percent](LauncherState& s) { s.percent = percent; });
    push_update_status(app);
  };
  auto fetched = co_await fetch_installer(launcher.settings, launcher.data_dir, std::move(entry),
                                          std::move(manifest_source), stall_limit, std::move(progress));

  launcher.inner.with([&](LauncherState& s) {
    if (fetched) {
      s.update_phase = UpdatePhase::Ready;
      s.percent = 100;
      s.pending_installer = PendingInstaller{*fetched, sha256};
    } else {
      s.update_phase = UpdatePhase::Error;
      s.update_message = fetched.message();
      s.update_next.reset();
    }
  });
  push_update_status(app);
}

void install_update(const App& app) {
  Launcher& launcher = app.launcher();
  auto pending = launcher.inner.with([](LauncherState& s) { return s.pending_installer; });
  if (!pending) return;

  // The boost is stopped before anything is proven.
  stop_boost(app);

  base::Status started = launcher.installer_starter
                             ? start_installer(*launcher.installer_starter, *pending)
                             : base::error("this program cannot start installers");
  if (started) {
    app.frame().exit_app(0);
    return;
  }
  launcher.inner.with([&started](LauncherState& s) {
    s.update_phase = UpdatePhase::Error;
    s.update_message = started.message();
    s.pending_installer.reset();
  });
  push_update_status(app);
}

}  // namespace tarnwick
