// The process entry: one instance per user, the desktop frame, setup, the event loop.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/log.h"
#include "client-ui/assets.h"
#include "platform/credentials/credential_store.h"
#include "platform/firewall/firewall.h"
#include "platform/frame/gtk_frame.h"
#include "platform/process/launch.h"
#include "platform/single_instance/single_instance.h"
#include "src/constants.h"
#include "src/credentials/credentials.h"
#include "src/lib.h"
#include "src/lib/commands.h"
#include "src/lib/entry.h"
#include "src/lib/updates.h"
#include "src/runtime/setup.h"
#include "src/state/boost.h"
#include "src/tray/tray.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
namespace si = platform::single_instance;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_folder() {
  if (auto home = env_value("HOME"); home && !home->empty()) return home;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr)
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> executable_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<platform::EmbeddedFile> find_page_file(std::string_view path) {
  const auto* asset = ui::find_embedded_asset(path);
  if (asset == nullptr) return std::nullopt;
  return platform::EmbeddedFile{asset->mime, asset->bytes};
}

int run_app(const Settings& settings, const std::optional<fs::path>& base_dir, si::Listener* listener) {
  platform::GtkFrameOptions options;
  options.app_id = std::string(APP_IDENTIFIER);
  options.product_name = std::string(PRODUCT_NAME);
  options.asset_scheme = local_origin().scheme;
  options.asset_host = local_origin().host;
  options.find_asset = find_page_file;
  if (base_dir) {
    options.website_data_dir = (*base_dir / WEBSITE_DATA_DIR).string();
    options.website_cache_dir = (*base_dir / WEBSITE_CACHE_DIR).string();
  }
  auto frame = platform::GtkFrame::create(std::move(options));
  if (!frame) {
    std::fprintf(stderr, "%s: %s\n", FRAME_FAILURE_TEXT.data(), frame.message().c_str());
    return 1;
  }

  // Sized for the launcher's work, not for the machine's cores (platform/runtime/runtime.h).
  platform::Runtime& runtime = platform::process_runtime();
  std::shared_ptr<platform::credentials::CredentialStore> store = platform::credentials::make_secret_service_store();
  App app(*frame, runtime.executor());
  app.set_tray_refresh(refresh_tray);

  (*frame)->set_page_message_handler(
      [app](const std::string& json, const std::string& sender) { return on_page_post(app, json, sender); });
  (*frame)->set_window_event_handler(on_window_event);
  if (listener != nullptr) {
    listener->start([app](si::Handover h) {
      app.frame().post([app, h = std::move(h)] { on_second_instance(app, h.args, h.cwd); });
    });
  }

  SetupEnv env;
  env.app_data_dir = base_dir;
  env.exe_dir = executable_folder();
  // The program is one folder: its resources lie beside the executable.
  env.resource_dir = env.exe_dir;
  env.local_app_data = env_value(LOCAL_APP_DATA_ENV.data());
  env.settings = settings;
  env.load_saved_login = [store] { return load_saved_login(*store); };
  env.save_login = [store](const SavedLogin& login) { save_login(*store, login); };
  env.build_main_window = [f = *frame](const App&) { return f->build_main_window(main_window_options()); };
  env.start_background_tasks = [](const App& a) {
    platform::spawn(a.executor(), hourly_update_check(a), "hourly_update_check");
    platform::spawn(a.executor(), startup_task(a), "startup_task");
  };
  env.firewall = platform::firewall::system_firewall();
  env.credentials = store;
  env.updates = program_update_check();
  env.installer_starter = platform::process::make_process_starter();
  env.build_tray = [f = *frame](const App& a) { return f->build_tray(tray_options(a)); };

  auto code = (*frame)->run([&] { return setup_app(app, env); });
  if (listener != nullptr) listener->stop();
  (*frame)->release_handlers();
  runtime.stop();
  if (!code) {
    std::fprintf(stderr, "%s: %s\n", FRAME_FAILURE_TEXT.data(), code.message().c_str());
    return 1;
  }
  return *code;
}

}  // namespace

int program_main(int argc, char** argv) {
  auto settings = Settings::load();
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.message().c_str());
    return 1;
  }
  const auto base_dir = app_data_dir(APP_IDENTIFIER, env_value("XDG_DATA_HOME"), home_folder());
  // Before anything lies in it (the instance socket, the web engine's folders): another user's
  // folder is not used at all.
  if (auto mine = base_dir ? create_base_folder(*base_dir) : base::Status(); !mine) {
    std::fprintf(stderr, "%s: %s\n", FRAME_FAILURE_TEXT.data(), mine.message().c_str());
    return 1;
  }

  // One instance per user: a later start hands over and ends here.
  si::Handover mine;
  for (int i = 1; i < argc; ++i) mine.args.emplace_back(argv[i]);
  std::error_code ec;
  mine.cwd = fs::current_path(ec).string();
  const fs::path fallback = base_dir ? *base_dir : fs::path(".");
  const fs::path socket_file = si::socket_path(APP_IDENTIFIER, env_value("XDG_RUNTIME_DIR"), fallback);
  auto acquired = si::acquire(socket_file, mine);
  std::unique_ptr<si::Listener> listener;
  if (!acquired) {
    // Starting twice is then possible, which is better than not starting at all.
    base::diagnostic("single instance: " + acquired.message());
  } else if (!acquired->primary()) {
    return 0;
  } else {
    listener = std::move(acquired->listener);
  }
  return run_app(*settings, base_dir, listener.get());
}

}  // namespace tarnwick
