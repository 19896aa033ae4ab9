/*
 * Builds and updates the tray: an AppIndicator whose GTK menu is made from the options' entries,
 * with each item's id stored on its widget and also indexed in by_id_ so that later calls can find
 * it. build and destroy run on the main thread. The setters may be called from any thread: they
 * hand their work to the dispatcher, which runs it on the main thread and returns once it is
 * applied. Activating an item reads its stored id and passes it to on_menu_event. The tray holds
 * the menu and the indicator until destroy drops them.
 */
#include "platform/frame/gtk_tray.h"

#include "platform/frame/gtk_quirks.h"

namespace platform::gtk {

namespace {
// Where a menu item keeps its id, for the activation handler and the region submenu's refill.
constexpr const char* kIdKey = "tarnwick-item-id";
}  // namespace

// Draws a 64-pixel tile with corners of radius 14 and centres the name's first byte on it; the
// cairo surface is only scratch, and the pixbuf made from it is the caller's.
GdkPixbuf* draw_app_icon(const std::string& product_name) {
  constexpr int size = 64;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double r = 14;
  cairo_new_sub_path(cr);
  // Four quarter arcs, going clockwise from the top-right corner, join into the rounded outline.
  // Each is centred 14 pixels in from two edges.
  cairo_arc(cr, size - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, size - r, size - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, size - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0xEB / 255.0, 0xAA / 255.0, 0x2E / 255.0);
  cairo_fill(cr);
  const std::string initial = product_name.empty() ? std::string("T") : product_name.substr(0, 1);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 44);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, initial.c_str(), &ext);
  // Centres the ink box rather than the advance. With width 30 and x_bearing 2, the pen starts at
  // x 15; with height 32 and y_bearing -32, the baseline sits at y 48.
  cairo_move_to(cr, (size - ext.width) / 2 - ext.x_bearing, (size - ext.height) / 2 - ext.y_bearing);
  cairo_set_source_rgb(cr, 0x24 / 255.0, 0x17 / 255.0, 0x00 / 255.0);
  cairo_show_text(cr, initial.c_str());
  cairo_destroy(cr);
  // A null here is what the caller gets when the icon cannot be drawn.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

// ---- The menu (main thread) ----

void Tray::on_item_activate(GtkMenuItem* item, gpointer data) {
  // Items that carry no stored id, such as the submenu's own header, send no event. Nothing is
  // sent either once release_handlers has cleared the handler.
  auto* self = static_cast<Tray*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (id != nullptr && self->options_.on_menu_event) self->options_.on_menu_event(id);
}

GtkWidget* Tray::make_item(const std::string& id, const std::string& text, bool enabled) {
  // A plain label: no mnemonic, so an "_" in a region's name stays as it is.
  GtkWidget* w = gtk_menu_item_new_with_label(text.c_str());
  // The copy of the id is freed when the widget is, so it lasts as long as the item that
  // on_item_activate reads it from.
  g_object_set_data_full(G_OBJECT(w), kIdKey, g_strdup(id.c_str()), g_free);
  gtk_widget_set_sensitive(w, enabled ? TRUE : FALSE);
  // The tray is passed as plain data, so it must outlive every item it makes; destroy tears the
  // menu down for that.
  g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), this);
  return w;
}

// Separators and the submenu header get no id data, so only Item entries raise menu events.
GtkWidget* Tray::make_entry(const TrayEntry& entry) {
  switch (entry.kind) {
    case TrayEntry::Kind::Separator:
      return gtk_separator_menu_item_new();
    case TrayEntry::Kind::Item:
      return make_item(entry.id, entry.text, entry.enabled);
    case TrayEntry::Kind::Submenu: {
      GtkWidget* w = gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(w, entry.enabled ? TRUE : FALSE);
      GtkWidget* sub = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      // Each Submenu entry becomes the region submenu. With more than one, the last one made is
      // the one that set_region_items refills.
      region_menu_ = sub;
      return w;
    }
  }
  // Reached only for a kind outside the enum; make_menu treats the null as a failure.
  return nullptr;
}

base::Status Tray::make_menu() {
  GtkWidget* menu = gtk_menu_new();
  // Sinks the floating reference so the tray owns the menu before it has a parent. Both the
  // failure path and destroy destroy the menu and then drop this reference.
  g_object_ref_sink(menu);
  for (const auto& entry : options_.menu) {
    GtkWidget* w = make_entry(entry);
    if (w == nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      // Entries appended before the failure were indexed and may have set the region submenu, so
      // both are reset along with the menu.
      by_id_.clear();
      region_menu_ = nullptr;
      return base::error("the tray menu item \"" + entry.id + "\" cannot be made");
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    // Entries with an empty id, such as separators, are not indexed. When an id repeats, the later
    // widget is the one kept.
    if (!entry.id.empty()) by_id_[entry.id] = w;
  }
  // Shows every item now; region items added later have to be shown one by one.
  gtk_widget_show_all(menu);
  menu_ = menu;
  return {};
}

base::Status Tray::build(TrayOptions options, GdkPixbuf* icon) {
  if (!dispatcher_.is_main_thread()) return base::error("the tray is built on the main thread");
  if (indicator_ != nullptr) return base::error("the tray exists already");
  options_ = std::move(options);
  // make_menu reads options_.menu, which is why the options are stored first.
  if (auto made = make_menu(); !made) return made;

  // The icon file is made once per start; without it the host shows a generic icon.
  const std::string icon_path = quirks::icon_file(frame_options_.app_id);
  // The save's result is not checked; the indicator is made from this path either way.
  if (icon != nullptr) gdk_pixbuf_save(icon, icon_path.c_str(), "png", nullptr, nullptr);
  AppIndicator* indicator =
      app_indicator_new(frame_options_.app_id.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) {
    // destroy drops the menu made above and leaves the tray unbuilt, so build may be called again.
    destroy();
    return base::error("the tray icon cannot be made");
  }
  app_indicator_set_icon_full(indicator, icon_path.c_str(), frame_options_.product_name.c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator, GTK_MENU(menu_));
  // An unknown or empty target id finds no item, and then no secondary target is set.
  quirks::set_secondary_target(indicator, item(options_.secondary_target));
  tooltip_ = options_.tooltip;
  quirks::set_tooltip(indicator, tooltip_);
  indicator_ = indicator;
  // Set last, so that built() read on another thread turns true only once the indicator, the menu
  // and the tooltip are in place.
  built_ = true;
  return {};
}

void Tray::destroy() {
  // Cleared first, so that other threads read false from built() while the pieces are being taken
  // down.
  built_ = false;
  if (indicator_ != nullptr) g_object_unref(indicator_);
  indicator_ = nullptr;
  if (menu_ != nullptr) {
    // Destroying the menu takes its items and the region submenu with it; the unref then drops the
    // reference sunk in make_menu.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  menu_ = nullptr;
  region_menu_ = nullptr;
  by_id_.clear();
}

GtkWidget* Tray::item(std::string_view id) const {
  // by_id_ compares with std::less<>, so a string_view can be looked up without building a string.
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

// ---- Any thread ----

base::Status Tray::set_item_text(std::string_view id, std::string text) {
  // The lambda captures by reference. That holds because run returns only once the work has been
  // applied on the main thread.
  return dispatcher_.run([&]() -> base::Status {
    GtkWidget* w = item(id);
    if (w == nullptr) return base::error("no tray item " + std::string(id));
    gtk_menu_item_set_label(GTK_MENU_ITEM(w), text.c_str());
    return {};
  });
}

base::Status Tray::set_item_enabled(std::string_view id, bool enabled) {
  return dispatcher_.run([&]() -> base::Status {
    GtkWidget* w = item(id);
    if (w == nullptr) return base::error("no tray item " + std::string(id));
    gtk_widget_set_sensitive(w, enabled ? TRUE : FALSE);
    return {};
  });
}

base::Status Tray::set_region_items(std::vector<TrayMenuItem> items) {
  return dispatcher_.run([&]() -> base::Status {
    if (region_menu_ == nullptr) return base::error("no region submenu");
    // Each old child's id is removed from by_id_ before the child is destroyed, so no later lookup
    // finds a destroyed widget.
    GList* children = gtk_container_get_children(GTK_CONTAINER(region_menu_));
    for (GList* c = children; c != nullptr; c = c->next) {
      if (const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), kIdKey)))
        by_id_.erase(std::string(id));
      gtk_widget_destroy(GTK_WIDGET(c->data));
    }
    g_list_free(children);
    for (const auto& it : items) {
      // Region items are always enabled. An id that repeats, in this list or elsewhere in the
      // menu, now finds the widget made last.
      GtkWidget* w = make_item(it.id, it.text, true);
      gtk_menu_shell_append(GTK_MENU_SHELL(region_menu_), w);
      // The menu was shown with show_all at build time, so each new child has to be shown on its
      // own.
      gtk_widget_show(w);
      by_id_[it.id] = w;
    }
    return {};
  });
}

base::Status Tray::set_tooltip(std::string text) {
  return dispatcher_.run([&]() -> base::Status {
    if (indicator_ == nullptr) return base::error("no tray icon");
    // Kept for tooltip(), which the probe reads back.
    tooltip_ = std::move(text);
    quirks::set_tooltip(indicator_, tooltip_);
    return {};
  });
}

}  // namespace platform::gtk
