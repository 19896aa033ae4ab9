#include "src/lib/signin.h"

#include "src/credentials/login.h"
#include "src/state/boost.h"
#include "src/state/launcher.h"
#include "src/state/state.h"

namespace tarnwick {

platform::Task<void> login_task(App app, std::string email, std::string password, bool remember,
                                std::vector<std::filesystem::path> machine_id_files) {
  set_state(app, StatusWord::SigningIn, "");
  const Settings settings = app.launcher().settings;
  SignInOutcome outcome =
      co_await sign_in(settings, std::move(email), std::move(password), std::move(machine_id_files));
  if (!outcome.login) {
    set_state(app, StatusWord::Login, outcome.detail);
    co_return;
  }
  app.launcher().inner.with([&](LauncherState& s) {
    s.saved_login = std::move(*outcome.login);
    s.remember = remember;
  });
  co_await start_boost(app);
}

}  // namespace tarnwick
