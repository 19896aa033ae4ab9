#include "src/state/actions.h"

#include "src/lib/messages.h"
#include "src/state/launcher.h"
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

platform::Task<void> Actions::start_boost(App app) const {
  const bool already = app.launcher().inner.with([](LauncherState& s) {
    const bool was = s.boost_wanted;
    s.boost_wanted = true;
    return was;
  });
  if (!already) set_state(app, StatusWord::Starting, "");
  co_return;
}

void Actions::stop_boost(const App& app) const {
  const bool signed_in = app.launcher().inner.with([](LauncherState& s) {
    s.boost_wanted = false;
    return s.saved_login.has_value();
  });
  set_state(app, signed_in ? StatusWord::Off : StatusWord::Login, "");
  reload_page(app);
}

platform::Task<void> Actions::ready_task(App) const { co_return; }

void Actions::send_apps(const App& app) const {
  // Holding the state lock while the message is handed over, as the icon work will.
  auto state = app.launcher().inner.lock();
  deliver_to_page(app, apps_message({}));
}

void Actions::delete_saved_login(const App&) const {}
void Actions::install_update(const App&) const {}
void Actions::open_account_page(const App&) const {}
void Actions::open_log(const App&) const {}

}  // namespace tarnwick
