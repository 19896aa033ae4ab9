// The program's start and the handlers the frame is assembled with: setup, the navigation
// filter and the page-message gate (src/lib/page_post.h), a second start, and the window's
// close button.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/frame/gtk_frame.h"
#include "src/lib/page_post.h"
#include "src/runtime/setup.h"
#include "src/state/app.h"

namespace platform::credentials {
class CredentialStore;
}
namespace platform::firewall {
class Firewall;
}
namespace platform::process {
class ProcessStarter;
}

namespace tarnwick {

class UpdateCheck;

// What the program ends with when its frame cannot be built or run (setup included).
inline constexpr std::string_view FRAME_FAILURE_TEXT = "error while running Tarnwick";

// What setup takes: what it reads with (src/runtime/setup.h), what the program then works with
// outside itself (the launcher's collaborators; none of each leaves that work undone), and
// its own steps after the record is handed over.
struct SetupEnv : SetupInputs {
  std::shared_ptr<platform::firewall::Firewall> firewall;
  std::shared_ptr<platform::credentials::CredentialStore> credentials;
  std::shared_ptr<UpdateCheck> updates;
  std::shared_ptr<platform::process::ProcessStarter> installer_starter;

  // Step by step after the record is handed over; an error from the window or the tray ends
  // setup with it.
  std::function<base::Status(const App&)> build_main_window;
  std::function<void(const App&)> start_background_tasks;
  std::function<base::Status(const App&)> build_tray;
};

// The whole of setup: what it reads (read_setup), the `Launcher` built from it and handed
// over, then the main window, the two background tasks and the tray. Only the reading, the
// window and the tray can fail it, and with it the program.
base::Status setup_app(const App& app, const SetupEnv& env);

// The main window: label "main", title "Tarnwick", 440 x 660, at least 400 x 520 (inner size,
// logical pixels), the local page with the bridge, the navigation filter and the message gate.
platform::MainWindowOptions main_window_options();

// The tray as setup builds it: the menu, tooltip "Tarnwick", menu events to
// on_tray_menu_event, and the "open" item as the secondary activation.
platform::TrayOptions tray_options(const App& app);

// What the frame does with a value the bridge posted, {"command": <name>, "args": {...}}: the
// command is run (invoke_command) and the page's promise resolved with null, or rejected
// with the error's text.
base::Result<std::string> on_page_post(const App& app, std::string_view json, const std::string& sender);

// Un-minimises, shows and focuses the main window when it exists.
void show_main_window(const App& app);

// The program was started again: its arguments and working folder are not used; the running
// instance comes forward.
void on_second_instance(const App& app, const std::vector<std::string>& args, const std::string& cwd);

// A close request keeps the window and hides it: the program lives on in the tray.
void on_window_event(platform::WindowHandle& window, platform::WindowEvent& event);

}  // namespace tarnwick
