/*
 * Default actions: each member does nothing or pushes the state or update status again, except the
 * boost start and stop, which forward to the boost engine's free functions of the same names.
 */
#include "src/state/actions.h"

#include "src/state/boost.h"
#include "src/state/launcher.h"
#include "src/state/messages.h"
#include "src/state/state.h"

namespace tarnwick {

void Actions::refresh_tray(const App&) const {}

platform::Task<void> Actions::login_task(App app, std::string, std::string, bool) const {
  push_state(app);
  co_return;
}

platform::Task<void> Actions::check_updates(App app) const {
  push_update_status(app);
  co_return;
}

// The tarnwick:: qualifier is needed: unqualified, the name would find this member and the call
// would recurse into itself.
platform::Task<void> Actions::start_boost(App app) const { co_await tarnwick::start_boost(app); }

void Actions::stop_boost(const App& app) const { tarnwick::stop_boost(app); }

platform::Task<void> Actions::sync_multipath(App) const { co_return; }

platform::Task<void> Actions::session_monitor_loop(App) const { co_return; }

platform::Task<void> Actions::ready_task(App) const { co_return; }

void Actions::send_apps(const App& app) const {
  // Holding the state lock while the message is handed over, as the icon work will.
  auto state = app.launcher().inner.lock();
  deliver_to_page(app, apps_message({}));
}

void Actions::delete_saved_login(const App&) const {}
void Actions::save_login(const App&, SavedLogin) const {}
void Actions::install_update(const App&) const {}
void Actions::open_account_page(const App&) const {}
void Actions::open_log(const App&) const {}

}  // namespace tarnwick
