/*
 * Keeps the launcher's status and tells the tray and the main window about it. Writers replace
 * fields under the state lock, then call push_state or push_update_status. Those refresh the tray
 * first, then copy fields into a message under the lock and hand the delivery script to the main
 * window while still holding it. reload_page chooses which page to show, and check_for_updates
 * hands off to the launcher's update check.
 */
#include "src/state/state.h"

#include "base/url.h"
#include "platform/fs/file.h"
#include "src/constants.h"
#include "src/state/messages.h"
#include "src/state/update_check.h"

namespace tarnwick {

void set_state(const App& app, StatusWord status, std::string_view detail) {
  {
    // push_state refreshes the tray and locks the state again, so this block releases the lock
    // before push_state is called.
    auto state = app.launcher().inner.lock();
    state->status = status;
    state->detail = std::string(detail);
  }
  push_state(app);
}

void push_state(const App& app) {
  // The tray refresh takes the state lock itself: never under it.
  app.refresh_tray();

  auto state = app.launcher().inner.lock();
  StateMessage m;
  m.state = status_text(state->status);
  m.detail = state->detail;
  // The view points into the saved login reached through the guard, so the message is only used
  // while `state` still holds the lock.
  m.user = state->saved_login ? std::string_view(state->saved_login->email) : std::string_view();
  m.can_sign_out = state->saved_login.has_value();
  m.lang = state->lang;
  if (state->digest) m.games = page_games(state->digest->games);
  if (!app.frame().has_main_window()) return;
  // Handing the script over only queues it; a failure is ignored and the page catches up at
  // its next "ready".
  (void)app.frame().eval_main(deliver_script(state_message_json(m)));
}

void push_update_status(const App& app) {
  app.refresh_tray();

  auto state = app.launcher().inner.lock();
  UpdateMessage m;
  m.phase = phase_text(state->update_phase);
  m.message = state->update_message;
  m.next = state->update_next;
  m.notes = state->update_notes;
  m.percent = state->percent;
  m.profile_pending = state->pending_profile.has_value();
  // The state lock is still held here, which the lock rules allow for handing a script to the
  // window.
  deliver_to_page(app, update_message(m));
}

void deliver_to_page(const App& app, const base::Json& message) {
  if (!app.frame().has_main_window()) return;
  (void)app.frame().eval_main(deliver_script(base::dump_json(message)));
}

void send_ping_table(const App& app) {
  auto pings = app.launcher().inner.with([](LauncherState& s) { return s.relay_pings; });
  deliver_to_page(app, ping_message(pings));
}

void set_language(const App& app, std::string_view value) {
  const std::string lang = value == "en" ? "en" : "my";
  auto& launcher = app.launcher();
  // The state changes before the file is written, so the page and the tray follow the new choice
  // even when the write fails.
  launcher.inner.with([&](LauncherState& s) { s.lang = lang; });
  // A failure to write is ignored: the choice holds until the program ends.
  (void)platform::fs::write_file_atomic(launcher.base_dir / LANG_FILE, lang);
  push_state(app);
}

void remember_page_url(const App& app, std::string address) {
  app.launcher().inner.with([&](LauncherState& s) { s.page_url = std::move(address); });
}

void reload_page(const App& app) {
  auto remembered = app.launcher().inner.with([](LauncherState& s) { return s.page_url; });
  const std::string target = remembered ? *remembered : std::string(LOCAL_PAGE_URL);
  if (!app.frame().has_main_window()) return;
  // Same origin means same scheme, host and port, so a different path on the target's site does
  // not cause a navigation.
  if (auto current = app.frame().main_url(); current && base::same_origin(*current, target)) return;
  (void)navigate_webview(app, target);
}

base::Status navigate_webview(const App& app, std::string address) {
  return app.frame().navigate_main(std::move(address));
}

platform::Task<void> check_for_updates(App app) {
  auto launcher = app.find_launcher();
  if (!launcher) co_return;
  // Without an update check, the current update status is sent again, so the page and the tray
  // still get an answer.
  if (auto updates = launcher->updates) {
    co_await updates->check(std::move(app));
  } else {
    push_update_status(app);
  }
}

}  // namespace tarnwick
