// The program's start and the handlers the frame is assembled with: the navigation filter and
// the page-message gate (src/lib/page_post.h), a second start, and the window's close button.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/frame/gtk_frame.h"
#include "src/lib/page_post.h"
#include "src/state/app.h"

namespace tarnwick {

// What the program ends with when its frame cannot be built or run (setup included).
inline constexpr std::string_view FRAME_FAILURE_TEXT = "error while running Tarnwick";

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
