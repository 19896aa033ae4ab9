// The work that page messages and the tray start but that lives elsewhere: sign-in, the update
// check, the boost start and stop, the icon task, the tray refresh, the account page and the
// log. The program installs an implementation that reaches the real work; the defaults here
// answer from the state alone, so every message has a handler before that work exists, and
// tests override only what they watch.
//
// Coroutine members take their arguments by value (the App keeps this object alive).
#pragma once

#include <string>

#include "platform/runtime/runtime.h"
#include "src/state/app.h"
#include "src/state/saved_login.h"

namespace tarnwick {

class Actions {
 public:
  virtual ~Actions() = default;

  // Texts, flags, region submenu and tooltip of the tray. Called by push_state and
  // push_update_status before they take the state lock, never under it. Default: nothing.
  virtual void refresh_tray(const App& app) const;

  // The page's "login". Default: the state is pushed again (no sign-in happens).
  virtual platform::Task<void> login_task(App app, std::string email, std::string password, bool remember) const;

  // The update check. Default: the update status is pushed again.
  virtual platform::Task<void> check_updates(App app) const;

  // The boost start and the user's stop. Default: the boost engine's own (src/state/boost.h).
  virtual platform::Task<void> start_boost(App app) const;
  virtual void stop_boost(const App& app) const;

  // What the boost start reaches elsewhere: pointing the multipath selectors at the live
  // relays, and the session monitor it spawns once the tunnel is up. Default: nothing.
  virtual platform::Task<void> sync_multipath(App app) const;
  virtual platform::Task<void> session_monitor_loop(App app) const;

  // The icon follow-up of a page's "ready". Default: nothing.
  virtual platform::Task<void> ready_task(App app) const;
  // The "apps" message. Default: no icons.
  virtual void send_apps(const App& app) const;

  // Removing the stored credential. Default: nothing.
  virtual void delete_saved_login(const App& app) const;
  // Storing the sign-in (a boost start that got through, with "remember" set). Called with the
  // launcher's credential lock held and the state lock free. Default: nothing.
  virtual void save_login(const App& app, SavedLogin login) const;
  // Running a ready installer. Default: nothing.
  virtual void install_update(const App& app) const;
  // Opening the account page and the launcher log for the user. Default: nothing.
  virtual void open_account_page(const App& app) const;
  virtual void open_log(const App& app) const;
};

}  // namespace tarnwick
