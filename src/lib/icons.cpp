#include "src/lib/icons.h"

#include <set>
#include <string>

#include "src/apps/apps.h"
#include "src/state/launcher.h"
#include "src/state/messages.h"
#include "src/state/state.h"

namespace tarnwick {

void send_apps(const App& app) {
  auto launcher = app.find_launcher();
  if (!launcher) return;
  // Held until the message is handed to the window.
  auto state = launcher->inner.lock();
  const auto names = route_rule_process_names(state->profile_text);
  deliver_to_page(app, apps_message(icons_by_game(names, state->icons)));
}

platform::Task<void> ready_task(App app) {
  auto launcher = app.find_launcher();
  if (!launcher) co_return;

  std::set<std::string> wanted;
  launcher->inner.with([&](LauncherState& state) {
    for (const auto& [tag, names] : route_rule_process_names(state.profile_text))
      names_without_icon(names, state.icons, wanted);
  });
  if (wanted.empty()) co_return;

  // Enumeration and extraction never run on a runtime thread.
  auto job = [scan = launcher->scan_apps, wanted = std::move(wanted)] { return scan(wanted); };
  auto found = co_await platform::run_blocking(std::move(job));
  if (!found.ok() || found->empty()) co_return;

  launcher->inner.with([&](LauncherState& state) { store_found_icons(state.icons, launcher->base_dir, *found); });
  send_apps(app);
}

}  // namespace tarnwick
