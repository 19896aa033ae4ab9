// The application frame: the one window with its web view, and the tray. Everything the
// launcher asks of them goes through this interface; the desktop implementation (GTK and
// WebKitGTK) and the recording fake both implement it.
//
// Contract for implementations:
// - Every method may be called from any thread. Window and tray work happens on the main
//   (event-loop) thread: calls from other threads are handed to it.
// - has_main_window and eval_main never wait for the main thread: callers hold the launcher's
//   state lock around them, and the main thread may be waiting for that lock. main_url and
//   post_and_wait do wait for it, so they are only called without that lock.
// - No method calls back into launcher code: page commands and menu events are delivered
//   later, on the main thread, never from inside these methods.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// One item of the tray's region submenu.
struct TrayMenuItem {
  std::string id;    // "region:" followed by the region tag
  std::string text;
};

class Frame {
 public:
  virtual ~Frame() = default;

  // ---- The window labelled "main" ----
  // Whether it exists (false during setup, before it is built).
  virtual bool has_main_window() = 0;
  // Evaluates a script in its web view. Queued to the main thread; an error means the window
  // is missing or the script could not be handed over. The script's own outcome is not awaited.
  virtual base::Status eval_main(std::string script) = 0;
  // The address its web view shows now; none when there is no window or it cannot be read.
  virtual std::optional<std::string> main_url() = 0;
  // Starts a navigation and returns without waiting for the page to load.
  virtual base::Status navigate_main(std::string url) = 0;
  // Un-minimises, shows and focuses it; each result is ignored.
  virtual void show_main() = 0;

  // ---- The tray ----
  // The setters apply their change on the main thread and return once it is applied (at once
  // on the main thread), like post_and_wait; the tray refresh calls them without the state
  // lock. A refresh may also wrap its whole work in one post_and_wait.
  // Whether setup has built the tray and handed its items over.
  virtual bool has_tray() = 0;
  // Item ids: "header", "toggle", "region" (the submenu), "open", "account", "lang", "update",
  // "quit". Errors (unknown id, no tray) are for the caller to ignore.
  virtual base::Status set_tray_item_text(std::string_view id, std::string text) = 0;
  virtual base::Status set_tray_item_enabled(std::string_view id, bool enabled) = 0;
  // Removes every item of the region submenu, then appends these in order (enabled, not
  // checked). An item that cannot be made is left out; the others are still appended.
  virtual base::Status set_region_items(std::vector<TrayMenuItem> items) = 0;
  // The tooltip of the tray icon "tray"; an error when that icon does not exist.
  virtual base::Status set_tray_tooltip(std::string text) = 0;

  // The region tags the submenu shows now, in submenu order, under their own lock. Only the
  // tray refresh takes this lock, and it holds it while it replaces the submenu.
  struct RegionTags {
    std::mutex mutex;
    std::vector<std::string> tags;
  };
  RegionTags& region_tags() { return region_tags_; }

  // ---- The main thread ----
  virtual bool is_main_thread() = 0;
  // Runs `fn` on the main thread later.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` on the main thread and waits until it has run; runs it at once when called on
  // the main thread. Used by the tray refresh from runtime threads.
  virtual void post_and_wait(std::function<void()> fn) = 0;

  // Ends the event loop and the process with this exit code.
  virtual void exit_app(int code) = 0;

 private:
  RegionTags region_tags_;
};

}  // namespace platform
