#include "src/lib/commands.h"

#include "base/url.h"
#include "platform/credentials/credential_store.h"
#include "platform/opener/opener.h"
#include "src/constants.h"
#include "src/credentials/credentials.h"
#include "src/lib/icons.h"
#include "src/lib/signin.h"
#include "src/lib/updates.h"
#include "src/state/boost.h"
#include "src/state/launcher.h"
#include "src/state/state.h"
#include "src/state/update_check.h"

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

  if (type == "ready") {
    if (sender_url) {
      const auto host = base::url_host(*sender_url);
      if (!host || *host != DASHBOARD_HOST) remember_page_url(app, *sender_url);
    }
    push_everything(app);
    platform::spawn(app.executor(), ready_task(app), "ready_task");
  } else if (type == "login") {
    platform::spawn(app.executor(),
                    login_task(app, message_str(message, "email"), message_str(message, "password"),
                               remember_flag(message)),
                    "login_task");
  } else if (type == "toggle") {
    platform::spawn(app.executor(), toggle_task(app), "toggle_task");
  } else if (type == "lang") {
    set_language(app, message_str(message, "lang"));
  } else if (type == "account") {
    open_account_page(app);
  } else if (type == "log") {
    open_log(app);
  } else if (type == "signout") {
    sign_out(app);
  } else if (type == "checkUpdate") {
    platform::spawn(app.executor(), check_update_task(app), "check_update_task");
  } else if (type == "applyProfile") {
    platform::spawn(app.executor(), apply_profile_task(app), "apply_profile_task");
  } else if (type == "installUpdate") {
    install_update(app);
  }
}

void push_everything(const App& app) {
  push_state(app);
  send_ping_table(app);
  push_update_status(app);
  send_apps(app);
}

void sign_out(const App& app) {
  // Taking turns with a boost start's store of the credential, the deletion has the last word.
  {
    Launcher& launcher = app.launcher();
    const std::lock_guard<std::mutex> turn(launcher.credential_lock);
    launcher.inner.with([](LauncherState& s) { s.saved_login.reset(); });
    if (launcher.credentials) delete_saved_login(*launcher.credentials);
  }
  stop_boost(app);
}

platform::Task<void> toggle_boost(App app) {
  const bool wanted = app.launcher().inner.with([](LauncherState& s) { return s.boost_wanted; });
  if (wanted) {
    stop_boost(app);
    co_return;
  }
  co_await start_boost(app);
}

platform::Task<void> toggle_task(App app) {
  if (!app.find_launcher()) co_return;
  co_await toggle_boost(app);
}

platform::Task<void> apply_profile_task(App app) {
  if (!app.find_launcher()) co_return;
  const bool pending = app.launcher().inner.with([](LauncherState& s) { return s.pending_profile.has_value(); });
  if (!pending) co_return;
  stop_boost(app);
  co_await platform::sleep_for(APPLY_PROFILE_PAUSE);
  co_await start_boost(app);
}

void open_with_explorer(std::string_view target) {
  // Nothing the user must know about: the page or the menu simply stays as it is.
  (void)platform::opener::open_detached(target);
}

void open_account_page(const App& app) {
  const auto& bases = app.launcher().settings.api_bases;
  if (bases.empty()) return;
  open_with_explorer(bases.front() + "/account");
}

void open_log(const App& app) { open_with_explorer(app.launcher().singbox.log_path.string()); }

platform::Task<void> check_update_task(App app) {
  if (!app.find_launcher()) co_return;
  co_await check_for_updates(app);
}

}  // namespace tarnwick
