#include "src/lib/entry.h"

#include "src/constants.h"
#include "src/lib/commands.h"
#include "src/lib/page_post.h"
#include "src/state/launcher.h"
#include "src/tray/tray.h"

namespace tarnwick {

base::Status setup_app(const App& app, const SetupEnv& env) {
  auto read = read_setup(env);
  if (!read) return read.error();
  SetupValues& v = *read;

  auto launcher = std::make_shared<Launcher>();
  launcher->base_dir = v.folders.base_dir;
  launcher->data_dir = v.folders.data_dir;
  launcher->ui_dir = v.folders.ui_dir;
  launcher->ui_secret = std::move(v.ui_secret);
  launcher->settings = env.settings;
  launcher->firewall = env.firewall;
  launcher->credentials = env.credentials;
  launcher->updates = env.updates;
  launcher->installer_starter = env.installer_starter;
  launcher->singbox.dir = v.folders.base_dir;
  launcher->singbox.exe = env.exe_dir ? *env.exe_dir / SINGBOX_EXE : std::filesystem::path(SINGBOX_EXE);
  launcher->singbox.log_path = launcher->singbox.dir / SINGBOX_LOG_FILE;
  launcher->inner.with([&](LauncherState& s) {
    s = initial_state(std::move(v.saved_login));
    s.lang = std::move(v.lang);
    s.profile_text = std::move(v.profile);
    s.digest = std::move(v.digest);
    s.icons = std::move(v.icons);
  });
  // Child processes end with the program through their own parent-death signal: there is no
  // job object to make here.
  (void)app.set_launcher(std::move(launcher));

  if (env.build_main_window) {
    if (auto st = env.build_main_window(app); !st) return st;
  }
  if (env.start_background_tasks) env.start_background_tasks(app);
  if (env.build_tray) {
    if (auto st = env.build_tray(app); !st) return st;
  }
  return {};
}

base::Result<std::string> on_page_post(const App& app, std::string_view json, const std::string& sender) {
  auto posted = read_page_post(json);
  if (!posted) return posted.error();
  auto done = invoke_command(app, posted->command, posted->args, sender);
  if (!done) return done.error();
  return std::string("null");
}

platform::MainWindowOptions main_window_options() {
  platform::MainWindowOptions o;
  o.label = std::string(MAIN_WINDOW);
  o.title = std::string(PRODUCT_NAME);
  o.width = MAIN_WINDOW_WIDTH;
  o.height = MAIN_WINDOW_HEIGHT;
  o.min_width = MAIN_WINDOW_MIN_WIDTH;
  o.min_height = MAIN_WINDOW_MIN_HEIGHT;
  o.url = std::string(LOCAL_PAGE_URL);
  o.init_script = std::string(bridge_script());
  o.message_handler = std::string(FRAME_INVOKE_HANDLER);
  o.allow_navigation = [](const std::string& url) { return allow_navigation(url); };
  o.accept_messages_from = [](const std::string& url) { return accepts_page_messages(url); };
  return o;
}

platform::TrayOptions tray_options(const App& app) {
  platform::TrayOptions o;
  o.tooltip = std::string(TRAY_TOOLTIP);
  for (const auto& e : tray_menu_entries()) {
    using K = TrayMenuEntry::Kind;
    using FK = platform::TrayEntry::Kind;
    const FK kind = e.kind == K::Item ? FK::Item : e.kind == K::Submenu ? FK::Submenu : FK::Separator;
    o.menu.push_back({kind, e.id, e.text, e.enabled});
  }
  o.secondary_target = std::string(TrayItems::open);
  o.on_menu_event = [app](const std::string& id) { on_tray_menu_event(app, id); };
  return o;
}

void show_main_window(const App& app) {
  if (app.frame().has_main_window()) app.frame().show_main();
}

void on_second_instance(const App& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

void on_window_event(platform::WindowHandle& window, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEvent::Kind::CloseRequested) return;
  event.prevent_default = true;
  (void)window.hide();
}

}  // namespace tarnwick
