// The desktop frame: one GTK window holding a WebKitGTK web view, and an Ayatana AppIndicator
// with a GTK menu as the tray. The page's files are served from a custom URI scheme, the
// bridge script runs at the start of every main-frame document, and the page reaches the
// program through one script message handler whose promise the frame settles.
//
// Threads: GTK and WebKit are touched on the main thread only. The Frame methods may be called
// from any thread and hand their work to the main loop (see frame.h for which of them wait).
// The handlers below are always called on the main thread.
//
// This header stays free of GTK: the implementation is behind a pointer (gtk_frame_impl.h: the
// window in gtk_window.h, the tray in gtk_tray.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/frame/frame.h"

namespace platform {

// An event of the main window, handed to the window-event handler.
struct WindowEvent {
  enum class Kind { CloseRequested };
  Kind kind = Kind::CloseRequested;
  // Set by the handler to keep the default from happening (a close request: the window stays).
  bool prevent_default = false;
};

// What a window-event handler may do with the window.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual base::Status hide() = 0;
};

// One file of the page, served from memory.
struct EmbeddedFile {
  std::string_view mime;
  std::span<const std::uint8_t> bytes;
};

struct GtkFrameOptions {
  std::string app_id;        // names the program and the tray on the session bus
  std::string product_name;  // the icon's text
  // The page's own origin: "<asset_scheme>://<asset_host>/<path>" is answered from find_asset.
  std::string asset_scheme;
  std::string asset_host;
  std::function<std::optional<EmbeddedFile>(std::string_view path)> find_asset;
  // Where the web engine keeps what pages store (local storage and the like) and its cache.
  // Each is made readable by its owner only. Either empty: the engine's own defaults.
  std::string website_data_dir;
  std::string website_cache_dir;
};

struct MainWindowOptions {
  std::string label = "main";
  std::string title;
  int width = 0, height = 0;          // inner size, logical pixels
  int min_width = 0, min_height = 0;  // smallest inner size
  std::string url;                    // the start page
  std::string init_script;            // run at the start of every main-frame document
  std::string message_handler;        // window.webkit.messageHandlers.<name>
  // Every navigation of the window (any frame, new windows too) is asked; false refuses it.
  std::function<bool(const std::string& url)> allow_navigation;
  // Messages are taken only while the window's document is at an address this accepts.
  std::function<bool(const std::string& url)> accept_messages_from;
};

// A message the page posted: its value as JSON text, and the address of the document the window
// showed. The answer settles the page's promise: a JSON text to resolve it with ("null" for
// nothing), or an error whose text rejects it.
using PageMessageHandler = std::function<base::Result<std::string>(const std::string& json, const std::string& sender)>;
using WindowEventHandler = std::function<void(WindowHandle& window, WindowEvent& event)>;

// One entry of the tray menu, top to bottom.
struct TrayEntry {
  enum class Kind { Item, Submenu, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
};

// The one tray icon (the one set_tray_tooltip addresses) and its menu.
struct TrayOptions {
  std::string tooltip;
  std::vector<TrayEntry> menu;
  // The item the indicator's secondary activation (middle click) activates. AppIndicator
  // reports no clicks on the icon itself, so this is how a click reaches the program.
  std::string secondary_target;
  std::function<void(const std::string& id)> on_menu_event;
};

class GtkFrame final : public Frame {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread. Fails without a
  // display.
  static base::Result<std::shared_ptr<GtkFrame>> create(GtkFrameOptions options);
  ~GtkFrame() override;
  GtkFrame(const GtkFrame&) = delete;
  GtkFrame& operator=(const GtkFrame&) = delete;

  // Set before the window is built.
  void set_page_message_handler(PageMessageHandler handler);
  void set_window_event_handler(WindowEventHandler handler);

  // Drops every handler and predicate the frame was given (after the loop has ended), so
  // whatever they hold is released with its owner.
  void release_handlers();

  // Main thread only (setup). A second call fails.
  base::Status build_main_window(MainWindowOptions options);
  base::Status build_tray(TrayOptions options);

  // Runs `setup` on the main thread, then the event loop until exit_app. Gives the exit code,
  // or setup's error (the loop is not run then).
  base::Result<int> run(const std::function<base::Status()>& setup);

  // ---- Frame ----
  bool has_main_window() override;
  base::Status eval_main(std::string script) override;
  std::optional<std::string> main_url() override;
  base::Status navigate_main(std::string url) override;
  void show_main() override;
  bool has_tray() override;
  base::Status set_tray_item_text(std::string_view id, std::string text) override;
  base::Status set_tray_item_enabled(std::string_view id, bool enabled) override;
  base::Status set_region_items(std::vector<TrayMenuItem> items) override;
  base::Status set_tray_tooltip(std::string text) override;
  bool is_main_thread() override;
  void post(std::function<void()> fn) override;
  void post_and_wait(std::function<void()> fn) override;
  void exit_app(int code) override;

 private:
  struct Impl;  // gtk_frame_impl.h
  // Reads back and drives the window and the tray as a user would (gtk_probe.h, for tests).
  friend class GtkProbe;

  explicit GtkFrame(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
