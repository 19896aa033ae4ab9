// Reads back and drives the desktop frame's window and tray as a user would, for the tests that
// run the real window. The program never uses it: it is a library of its own
// (tw_frame_gtk_probe), and the frame's own header carries none of it.
//
// Any thread may call it. The reads and the activations wait for the main thread (at once on
// it); evaluate_main also waits for the page's script, so not from the main thread. Once the
// event loop has ended, a read gives none and the rest an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/frame/gtk_frame.h"

namespace platform {

class GtkProbe {
 public:
  // The frame outlives the probe.
  explicit GtkProbe(GtkFrame& frame) : frame_(frame) {}

  // ---- The main window ----
  base::Status hide_main();
  // Asks the window to close, as its close button does; queued, not waited for.
  base::Status request_close_main();
  // Whether it is shown; none without a window.
  std::optional<bool> main_visible();
  // Evaluates a script and waits for its value as JSON text. Not on the main thread.
  base::Result<std::string> evaluate_main(std::string script);

  // ---- The tray ----
  std::optional<std::string> tray_item_text(std::string_view id);
  std::optional<bool> tray_item_enabled(std::string_view id);
  std::vector<std::string> region_item_texts();
  std::optional<std::string> tray_tooltip();
  // Activates a menu item as a click on it does; its handler runs before this returns.
  base::Status activate_tray_item(std::string_view id);
  // What the indicator's secondary activation (a middle click on the icon) does.
  base::Status secondary_activate_tray();

 private:
  GtkFrame& frame_;
};

}  // namespace platform
