#include "src/lib/commands.h"

#include "base/url.h"
#include "src/constants.h"
#include "src/state/actions.h"
#include "src/state/launcher.h"
#include "src/state/state.h"

namespace tarnwick {
namespace {

// The page may be loaded many times (every navigation), so the script guards against a second
// run in the same document.
constexpr std::string_view kBridge = R"js((function () {
  if (window.__tarnwickHost) return;
  var listeners = [];
  window.__tarnwickHost = {
    postMessage: function (message) {
      return window.webkit.messageHandlers.tarnwickInvoke.postMessage({
        command: "page_message",
        args: { message: message }
      });
    },
    addEventListener: function (type, listener) {
      if (type === "message") listeners.push(listener);
    }
  };
  window.__tarnwickDeliver = function (data) {
    for (var i = 0; i < listeners.length; i++) listeners[i]({ data: data });
  };
})();
)js";

bool remember_flag(const base::Json& message) {
  // Only an explicit JSON false turns it off.
  const auto* v = base::json_find(message, "remember");
  return !(v != nullptr && v->is_boolean() && !v->get<bool>());
}

}  // namespace

std::string_view bridge_script() { return kBridge; }

base::Status invoke_command(const App& app, std::string_view command, const base::Json& args,
                            const std::optional<std::string>& sender_url) {
  if (command != PAGE_COMMAND) return base::error("unknown command \"" + std::string(command) + "\"");
  const auto* message = base::json_find(args, "message");
  if (message == nullptr) return base::error("page_message: missing argument \"message\"");
  page_message(app, *message, sender_url);
  return {};
}

std::string message_str(const base::Json& message, std::string_view key) {
  const auto* v = base::json_string(message, key);
  return v ? *v : std::string();
}

void page_message(const App& app, const base::Json& message, const std::optional<std::string>& sender_url) {
  if (!app.find_launcher()) return;
  const std::string type = message_str(message, "type");
  const Actions& actions = app.actions();

  if (type == "ready") {
    if (sender_url) {
      const auto host = base::url_host(*sender_url);
      if (!host || *host != DASHBOARD_HOST) remember_page_url(app, *sender_url);
    }
    push_everything(app);
    platform::spawn(app.executor(), actions.ready_task(app), "ready_task");
  } else if (type == "login") {
    platform::spawn(app.executor(),
                    actions.login_task(app, message_str(message, "email"), message_str(message, "password"),
                                       remember_flag(message)),
                    "login_task");
  } else if (type == "toggle") {
    platform::spawn(app.executor(), toggle_task(app), "toggle_task");
  } else if (type == "lang") {
    set_language(app, message_str(message, "lang"));
  } else if (type == "account") {
    actions.open_account_page(app);
  } else if (type == "log") {
    actions.open_log(app);
  } else if (type == "signout") {
    sign_out(app);
  } else if (type == "checkUpdate") {
    platform::spawn(app.executor(), check_update_task(app), "check_update_task");
  } else if (type == "applyProfile") {
    platform::spawn(app.executor(), apply_profile_task(app), "apply_profile_task");
  } else if (type == "installUpdate") {
    actions.install_update(app);
  }
}

void push_everything(const App& app) {
  push_state(app);
  send_ping_table(app);
  push_update_status(app);
  app.actions().send_apps(app);
}

void sign_out(const App& app) {
  // Taking turns with a boost start's store of the credential, the deletion has the last word.
  {
    const std::lock_guard<std::mutex> turn(app.launcher().credential_lock);
    app.launcher().inner.with([](LauncherState& s) { s.saved_login.reset(); });
    app.actions().delete_saved_login(app);
  }
  app.actions().stop_boost(app);
}

platform::Task<void> toggle_boost(App app) {
  const bool wanted = app.launcher().inner.with([](LauncherState& s) { return s.boost_wanted; });
  if (wanted) {
    app.actions().stop_boost(app);
    co_return;
  }
  co_await app.actions().start_boost(app);
}

platform::Task<void> toggle_task(App app) {
  if (!app.find_launcher()) co_return;
  co_await toggle_boost(app);
}

platform::Task<void> apply_profile_task(App app) {
  if (!app.find_launcher()) co_return;
  const bool pending = app.launcher().inner.with([](LauncherState& s) { return s.pending_profile.has_value(); });
  if (!pending) co_return;
  app.actions().stop_boost(app);
  co_await platform::sleep_for(APPLY_PROFILE_PAUSE);
  co_await app.actions().start_boost(app);
}

platform::Task<void> check_update_task(App app) {
  if (!app.find_launcher()) co_return;
  co_await app.actions().check_updates(app);
}

}  // namespace tarnwick
