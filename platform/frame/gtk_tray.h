// The tray: an Ayatana AppIndicator with a GTK menu (items, the region submenu, the tooltip),
// and the application's icon it shows. Part of the desktop frame; GTK is touched on the main
// thread only.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/frame/frame.h"
#include "platform/frame/gtk_frame.h"
#include "platform/frame/gtk_frame_dispatch.h"
#include "platform/frame/gtk_headers.h"

namespace platform::gtk {

// The application's icon: a honey tile with the product's initial, drawn at start so the
// program needs no image file beside it. The caller owns the reference; null when it cannot be
// drawn.
GdkPixbuf* draw_app_icon(const std::string& product_name);

class Tray {
 public:
  // Both outlive the tray: the frame owns all three.
  Tray(const GtkFrameOptions& frame_options, MainThreadDispatcher& dispatcher)
      : frame_options_(frame_options), dispatcher_(dispatcher) {}
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Main thread (setup). A second build fails. Without `icon` the host shows a generic one.
  base::Status build(TrayOptions options, GdkPixbuf* icon);
  // Drops the menu-event handler, so whatever it holds is released with its owner.
  void release_handlers() { options_.on_menu_event = nullptr; }
  // Main thread, when the frame goes.
  void destroy();

  // ---- Any thread: applied on the main thread, and returned once applied (at once there) ----
  bool built() const { return built_; }
  base::Status set_item_text(std::string_view id, std::string text);
  base::Status set_item_enabled(std::string_view id, bool enabled);
  base::Status set_region_items(std::vector<TrayMenuItem> items);
  base::Status set_tooltip(std::string text);

  // ---- Main thread only (the test probe) ----
  GtkWidget* item(std::string_view id) const;
  GtkWidget* region_menu() const { return region_menu_; }
  AppIndicator* indicator() const { return indicator_; }
  const std::string& tooltip() const { return tooltip_; }

 private:
  static void on_item_activate(GtkMenuItem* item, gpointer data);
  GtkWidget* make_item(const std::string& id, const std::string& text, bool enabled);
  GtkWidget* make_entry(const TrayEntry& entry);
  base::Status make_menu();

  const GtkFrameOptions& frame_options_;
  MainThreadDispatcher& dispatcher_;
  TrayOptions options_;

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;         // owned: a floating reference taken
  GtkWidget* region_menu_ = nullptr;  // the region item's submenu
  std::map<std::string, GtkWidget*, std::less<>> by_id_;
  std::string tooltip_;
  std::atomic<bool> built_{false};
};

}  // namespace platform::gtk
