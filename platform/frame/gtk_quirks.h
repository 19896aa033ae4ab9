// Version workarounds. Each GTK, WebKitGTK or AppIndicator limit the desktop frame works around
// lives here, with its reason and what would let it go.
#pragma once

#include <glib/gstdio.h>

#include <filesystem>
#include <string>

#include "platform/frame/gtk_headers.h"

namespace platform::quirks {

// Nothing here draws with GL. GTK opens GLX when it opens the display, to pick its visuals;
// WebKitGTK 2.4x-2.50 brings up GL for its DMA-BUF renderer and its compositing even with the
// acceleration policy at "never" (see the view's settings). Each switch is that library's own,
// read from the environment, which the web process inherits; a user's own choice stays. To be
// called before GTK starts and before this process has other threads.
// What stays: WebKitGTK 2.50 creates an EGL display in this process and in the web process
// when the first page loads, and aborts without one ("Could not create default EGL display"),
// so Mesa's EGL driver is loaded in both. On Debian 12 every Mesa driver is one file that
// links LLVM, and LLVM's own start-up (its relocations and static constructors) leaves some
// 43 MB of it resident in each process whichever driver runs (softpipe in place of llvmpipe:
// 42 MB) and whatever the engine paints with (its CPU renderer: no change). No GL context is
// made, so no rasteriser threads start. Without the display this process would still hold
// about 102 MB, nearly all of it the web engine's and GTK's libraries (our own code and heap:
// 11 MB). Of the rest, GTK's GLX driver is what these switches keep out of this process.
inline void keep_gl_out() {
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
}

// WebKitGTK's script messages do not say which frame posted them (as of 2.50). The bridge is
// injected into the main frame only and every navigation of every frame passes the navigation
// filter, so the sender is taken to be the document the window shows. Can go once WebKitGTK
// hands the posting frame's address to the handler.
inline std::string message_sender(WebKitWebView* view) {
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  return uri != nullptr ? uri : "";
}

// AppIndicator reports no clicks on its icon: the menu opens on any click, and the secondary
// activation (a middle click) activates a menu item of our choice. That item must be a shown,
// sensitive item of the menu, so the "open" item itself is the target: its action is the one
// a left click has. Can go if the indicator ever reports primary activation.
inline void set_secondary_target(AppIndicator* indicator, GtkWidget* item) {
  if (item != nullptr) app_indicator_set_secondary_activate_target(indicator, item);
}

// AppIndicator has no tooltip; its title is what tray hosts (and its GtkStatusIcon fallback
// for desktops without a StatusNotifier host) show on hover.
inline void set_tooltip(AppIndicator* indicator, const std::string& text) {
  app_indicator_set_title(indicator, text.c_str());
}

// AppIndicator takes icons by name or by file path, never as image data: the drawn icon is
// written to a file in a folder of our own. Its full path is the icon's name, and no icon
// theme path is set: with one set, the GtkStatusIcon fallback of libayatana-appindicator
// 0.5.90 reads one entry past the end of GTK's search-path array (seen as a crash under
// AddressSanitizer). Can go once the fallback bounds that loop.
inline std::string icon_file(const std::string& app_id) {
  const auto folder = std::filesystem::path(g_get_user_runtime_dir()) / (app_id + "-tray");
  g_mkdir_with_parents(folder.c_str(), 0700);
  return (folder / "tarnwick-tray.png").string();
}

}  // namespace platform::quirks
