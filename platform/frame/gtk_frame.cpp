#include "platform/frame/gtk_frame.h"

// AppIndicator still uses GTK interfaces that newer GTK 3 releases mark deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop
#include <glib/gstdio.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>

#include "platform/frame/gtk_frame_dispatch.h"
#include "platform/fs/file.h"

namespace platform {

// ---------------------------------------------------------------------------------------------
// Version workarounds. Each GTK, WebKitGTK or AppIndicator limit we work around lives here, with
// its reason and what would let it go.
// ---------------------------------------------------------------------------------------------
namespace quirks {

// WebKitGTK's script messages do not say which frame posted them (as of 2.50). The bridge is
// injected into the main frame only and every navigation of every frame passes the navigation
// filter, so the sender is taken to be the document the window shows. Can go once WebKitGTK
// hands the posting frame's address to the handler.
std::string message_sender(WebKitWebView* view) {
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  return uri != nullptr ? uri : "";
}

// AppIndicator reports no clicks on its icon: the menu opens on any click, and the secondary
// activation (a middle click) activates a menu item of our choice. That item must be a shown,
// sensitive item of the menu, so the "open" item itself is the target: its action is the one
// a left click has. Can go if the indicator ever reports primary activation.
void set_secondary_target(AppIndicator* indicator, GtkWidget* item) {
  if (item != nullptr) app_indicator_set_secondary_activate_target(indicator, item);
}

// AppIndicator has no tooltip; its title is what tray hosts (and its GtkStatusIcon fallback
// for desktops without a StatusNotifier host) show on hover.
void set_tooltip(AppIndicator* indicator, const std::string& text) {
  app_indicator_set_title(indicator, text.c_str());
}

// AppIndicator takes icons by name or by file path, never as image data: the drawn icon is
// written to a file in a folder of our own. Its full path is the icon's name, and no icon
// theme path is set: with one set, the GtkStatusIcon fallback of libayatana-appindicator
// 0.5.90 reads one entry past the end of GTK's search-path array (seen as a crash under
// AddressSanitizer). Can go once the fallback bounds that loop.
std::string icon_file(const std::string& app_id) {
  const auto folder = std::filesystem::path(g_get_user_runtime_dir()) / (app_id + "-tray");
  g_mkdir_with_parents(folder.c_str(), 0700);
  return (folder / "tarnwick-tray.png").string();
}

}  // namespace quirks

namespace {

// A script value as JSON text; "null" for a value JSON cannot carry.
std::string value_json(JSCValue* value) {
  std::string json = "null";
  if (char* text = jsc_value_to_json(value, 0)) {
    json = text;
    g_free(text);
  }
  return json;
}

constexpr const char* kIdKey = "tarnwick-item-id";
constexpr auto kEvaluateWait = std::chrono::seconds(60);

// The application's icon: a honey tile with the product's initial, drawn at start so the
// program needs no image file beside it.
GdkPixbuf* draw_icon(const std::string& product_name) {
  constexpr int size = 64;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double r = 14;
  cairo_new_sub_path(cr);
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
  cairo_move_to(cr, (size - ext.width) / 2 - ext.x_bearing, (size - ext.height) / 2 - ext.y_bearing);
  cairo_set_source_rgb(cr, 0x24 / 255.0, 0x17 / 255.0, 0x00 / 255.0);
  cairo_show_text(cr, initial.c_str());
  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

// A folder of the owner's only: made so, or made so again when it was not. Another user's
// folder (or link) there is refused: the engine keeps the page's storage in it.
base::Status make_private_dir(const std::string& dir) {
  return platform::fs::claim_folder(dir, platform::fs::FolderAccess::OwnerOnly);
}

// What the engine stored in its own default folder (the application-data folder named after
// the program) moves once into the folder given now, so that pages keep their settings.
void adopt_default_website_data(const std::string& data_dir) {
  const char* name = g_get_prgname();
  if (name == nullptr) return;
  const std::filesystem::path old_dir = std::filesystem::path(g_get_user_data_dir()) / name;
  std::error_code ec;
  for (const char* entry : {"localstorage", "storage", "databases"}) {
    const auto from = old_dir / entry;
    const auto to = std::filesystem::path(data_dir) / entry;
    if (from == to || !std::filesystem::exists(from, ec) || std::filesystem::exists(to, ec)) continue;
    std::filesystem::rename(from, to, ec);
  }
}

base::Result<WebKitWebContext*> new_web_context(const GtkFrameOptions& o) {
  if (o.website_data_dir.empty() || o.website_cache_dir.empty()) return webkit_web_context_new();
  if (auto mine = make_private_dir(o.website_data_dir); !mine) return mine.error();
  adopt_default_website_data(o.website_data_dir);
  if (auto mine = make_private_dir(o.website_cache_dir); !mine) return mine.error();
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", o.website_data_dir.c_str(), "base-cache-directory",
                                      o.website_cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);  // the context keeps it
  return context;
}

}  // namespace

struct GtkFrame::Impl : WindowHandle {
  GtkFrameOptions options;
  gtk::MainThreadDispatcher dispatcher;
  PageMessageHandler on_message;
  WindowEventHandler on_window_event;

  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  MainWindowOptions window_options;
  std::atomic<bool> window_built{false};

  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* region_menu = nullptr;  // the region item's submenu
  std::map<std::string, GtkWidget*, std::less<>> by_id;
  TrayOptions tray_options;
  std::string tooltip;
  std::atomic<bool> tray_built{false};

  GdkPixbuf* icon = nullptr;
  GMainLoop* loop = nullptr;
  std::atomic<int> exit_code{0};
  std::atomic<bool> quit_requested{false};

  explicit Impl(GtkFrameOptions o) : options(std::move(o)) {}

  ~Impl() override {
    dispatcher.close();
    // GTK objects belong to the main thread; elsewhere they are left to the process's end.
    if (!dispatcher.is_main_thread()) return;
    if (window != nullptr) gtk_widget_destroy(window);
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    if (context != nullptr) g_object_unref(context);
    if (icon != nullptr) g_object_unref(icon);
    if (loop != nullptr) g_main_loop_unref(loop);
  }

  // ---- WindowHandle ----
  base::Status hide() override {
    if (!window_built) return base::error("no main window");
    return dispatcher.run<gtk::Dispatch::NowOrQueue>([this] {
      if (window != nullptr) gtk_widget_hide(window);
    });
  }

  GtkWidget* item(std::string_view id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  }

  GtkWidget* make_menu_item(const std::string& id, const std::string& text, bool enabled);
};

// ---- Signal handlers (main thread) ----

static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<GtkFrame::Impl*>(data);
  WindowEvent event{WindowEvent::Kind::CloseRequested, false};
  if (impl->on_window_event) impl->on_window_event(*impl, event);
  return event.prevent_default ? TRUE : FALSE;
}

static void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* impl = static_cast<GtkFrame::Impl*>(data);
  impl->window_built = false;
  impl->window = nullptr;
  impl->view = nullptr;
}

static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* impl = static_cast<GtkFrame::Impl*>(data);
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri != nullptr ? uri : "";
  const auto& allow = impl->window_options.allow_navigation;
  if (!allow || !allow(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
  auto* impl = static_cast<GtkFrame::Impl*>(data);
  const std::string sender = quirks::message_sender(impl->view);
  const auto& accept = impl->window_options.accept_messages_from;
  if (!accept || !accept(sender)) {
    webkit_script_message_reply_return_error_message(reply, "messages are not taken from this page");
    return TRUE;
  }
  std::string json = value_json(value);
  if (!impl->on_message) {
    webkit_script_message_reply_return_error_message(reply, "no handler");
    return TRUE;
  }
  auto answer = impl->on_message(json, sender);
  if (!answer) {
    webkit_script_message_reply_return_error_message(reply, answer.message().c_str());
    return TRUE;
  }
  JSCValue* result = jsc_value_new_from_json(jsc_value_get_context(value), answer->c_str());
  if (result == nullptr) result = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkFrame::Impl*>(data);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, &error);
  std::optional<EmbeddedFile> file;
  if (uri != nullptr) {
    const char* host = g_uri_get_host(uri);
    if (host != nullptr && impl->options.asset_host == host && impl->options.find_asset)
      file = impl->options.find_asset(g_uri_get_path(uri));
    g_uri_unref(uri);
  } else {
    g_error_free(error);
  }
  if (!file) {
    GError* missing = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, missing);
    g_error_free(missing);
    return;
  }
  // The bytes live for the whole program: the stream reads them in place.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(),
                                                             static_cast<gssize>(file->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  const std::string mime(file->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

static void on_menu_item_activate(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<GtkFrame::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (id != nullptr && impl->tray_options.on_menu_event) impl->tray_options.on_menu_event(id);
}

GtkWidget* GtkFrame::Impl::make_menu_item(const std::string& id, const std::string& text, bool enabled) {
  // A plain label: no mnemonic, so an "_" in a region's name stays as it is.
  GtkWidget* w = gtk_menu_item_new_with_label(text.c_str());
  g_object_set_data_full(G_OBJECT(w), kIdKey, g_strdup(id.c_str()), g_free);
  gtk_widget_set_sensitive(w, enabled ? TRUE : FALSE);
  g_signal_connect(w, "activate", G_CALLBACK(on_menu_item_activate), this);
  return w;
}

// ---- GtkFrame ----

GtkFrame::GtkFrame(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GtkFrame::~GtkFrame() = default;

base::Result<std::shared_ptr<GtkFrame>> GtkFrame::create(GtkFrameOptions options) {
  if (!options.app_id.empty()) g_set_prgname(options.app_id.c_str());
  // Nothing here draws with GL. GTK opens GLX when it opens the display, to pick its visuals;
  // WebKitGTK 2.4x-2.50 brings up GL for its DMA-BUF renderer and its compositing even with
  // the acceleration policy at "never" (see the view's settings). Each switch is that
  // library's own, read from the environment, which the web process inherits; a user's own
  // choice stays. Set before GTK starts and before this process has other threads.
  // What stays: WebKitGTK 2.50 creates an EGL display in this process and in the web process
  // when the first page loads, and aborts without one ("Could not create default EGL
  // display"), so Mesa's EGL driver is loaded in both. On Debian 12 every Mesa driver is one
  // file that links LLVM, and LLVM's own start-up (its relocations and static constructors)
  // leaves some 43 MB of it resident in each process whichever driver runs (softpipe in place
  // of llvmpipe: 42 MB) and whatever the engine paints with (its CPU renderer: no change).
  // No GL context is made, so no rasteriser threads start. Without the display this process
  // would still hold about 102 MB, nearly all of it the web engine's and GTK's libraries
  // (our own code and heap: 11 MB). Of the rest, GTK's GLX driver is what these switches
  // keep out of this process.
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return base::error("cannot open the display");
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->icon = draw_icon(impl->options.product_name);
  if (impl->icon != nullptr) gtk_window_set_default_icon(impl->icon);
  return std::shared_ptr<GtkFrame>(new GtkFrame(std::move(impl)));
}

void GtkFrame::set_page_message_handler(PageMessageHandler handler) { impl_->on_message = std::move(handler); }
void GtkFrame::set_window_event_handler(WindowEventHandler handler) { impl_->on_window_event = std::move(handler); }

void GtkFrame::release_handlers() {
  auto& d = *impl_;
  d.on_message = nullptr;
  d.on_window_event = nullptr;
  d.window_options.allow_navigation = nullptr;
  d.window_options.accept_messages_from = nullptr;
  d.tray_options.on_menu_event = nullptr;
  d.options.find_asset = nullptr;
}

base::Status GtkFrame::build_main_window(MainWindowOptions options) {
  auto& d = *impl_;
  if (!d.dispatcher.is_main_thread()) return base::error("the window is built on the main thread");
  if (d.window != nullptr) return base::error("the main window exists already");
  d.window_options = std::move(options);
  const auto& o = d.window_options;

  if (d.context == nullptr) {
    auto context = new_web_context(d.options);
    if (!context) return context.error();
    d.context = *context;
    webkit_web_context_register_uri_scheme(d.context, d.options.asset_scheme.c_str(), on_asset_request, &d, nullptr);
    // The page's own scheme is as trustworthy as https: a secure context, and allowed to
    // fetch its font.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(d.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, d.options.asset_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, d.options.asset_scheme.c_str());
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(o.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string signal = "script-message-with-reply-received::" + o.message_handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), &d);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, o.message_handler.c_str(),
                                                                              nullptr)) {
    g_object_unref(content);
    return base::error("the page's message handler cannot be registered");
  }

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", d.context, "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view keeps it
  // One small page: drawn without GL compositing, it paints sooner and no GL renderer starts
  // (with software GL, a thread per core).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &d);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
  GdkGeometry geometry{};
  geometry.min_width = o.min_width;
  geometry.min_height = o.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (d.icon != nullptr) gtk_window_set_icon(GTK_WINDOW(window), d.icon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &d);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), &d);

  d.window = window;
  d.view = view;
  webkit_web_view_load_uri(view, o.url.c_str());
  gtk_widget_show_all(window);
  d.window_built = true;
  return {};
}

base::Status GtkFrame::build_tray(TrayOptions options) {
  auto& d = *impl_;
  if (!d.dispatcher.is_main_thread()) return base::error("the tray is built on the main thread");
  if (d.indicator != nullptr) return base::error("the tray exists already");
  d.tray_options = std::move(options);

  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  auto drop_menu = [menu] {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  };
  for (const auto& entry : d.tray_options.menu) {
    GtkWidget* w = nullptr;
    switch (entry.kind) {
      case TrayEntry::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case TrayEntry::Kind::Item:
        w = d.make_menu_item(entry.id, entry.text, entry.enabled);
        break;
      case TrayEntry::Kind::Submenu: {
        w = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_widget_set_sensitive(w, entry.enabled ? TRUE : FALSE);
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        d.region_menu = sub;
        break;
      }
    }
    if (w == nullptr) {
      drop_menu();
      return base::error("the tray menu item \"" + entry.id + "\" cannot be made");
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    if (!entry.id.empty()) d.by_id[entry.id] = w;
  }
  gtk_widget_show_all(menu);

  // The icon file is made once per start; without it the host shows a generic icon.
  const std::string icon = quirks::icon_file(d.options.app_id);
  if (d.icon != nullptr) gdk_pixbuf_save(d.icon, icon.c_str(), "png", nullptr, nullptr);
  AppIndicator* indicator =
      app_indicator_new(d.options.app_id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) {
    drop_menu();
    return base::error("the tray icon cannot be made");
  }
  app_indicator_set_icon_full(indicator, icon.c_str(), d.options.product_name.c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  quirks::set_secondary_target(indicator, d.item(d.tray_options.secondary_target));
  d.tooltip = d.tray_options.tooltip;
  quirks::set_tooltip(indicator, d.tooltip);
  d.menu = menu;
  d.indicator = indicator;
  d.tray_built = true;
  return {};
}

base::Result<int> GtkFrame::run(const std::function<base::Status()>& setup) {
  auto& d = *impl_;
  if (!d.dispatcher.is_main_thread()) return base::error("the frame runs on the main thread");
  if (setup) {
    auto st = setup();
    if (!st) {
      d.dispatcher.close();
      return st.error();
    }
  }
  if (!d.quit_requested) {
    d.loop = g_main_loop_new(nullptr, FALSE);
    if (!d.quit_requested) g_main_loop_run(d.loop);
  }
  d.dispatcher.close();
  return d.exit_code.load();
}

bool GtkFrame::has_main_window() { return impl_->window_built; }

base::Status GtkFrame::eval_main(std::string script) {
  auto* d = impl_.get();
  if (!d->window_built) return base::error("no main window");
  return d->dispatcher.run<gtk::Dispatch::Queue>([d, script = std::move(script)] {
    if (d->view != nullptr)
      webkit_web_view_evaluate_javascript(d->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  });
}

std::optional<std::string> GtkFrame::main_url() {
  auto* d = impl_.get();
  if (!d->window_built) return std::nullopt;
  auto url = d->dispatcher.run([d]() -> std::optional<std::string> {
    const char* uri = d->view != nullptr ? webkit_web_view_get_uri(d->view) : nullptr;
    if (uri == nullptr) return std::nullopt;
    return std::string(uri);
  });
  return url.value_or(std::nullopt);
}

base::Status GtkFrame::navigate_main(std::string url) {
  auto* d = impl_.get();
  if (!d->window_built) return base::error("no main window");
  return d->dispatcher.run<gtk::Dispatch::Queue>([d, url = std::move(url)] {
    if (d->view != nullptr) webkit_web_view_load_uri(d->view, url.c_str());
  });
}

void GtkFrame::show_main() {
  auto* d = impl_.get();
  if (!d->window_built) return;
  (void)d->dispatcher.run<gtk::Dispatch::NowOrQueue>([d] {
    if (d->window == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(d->window));
    gtk_widget_show(d->window);
    gtk_window_present(GTK_WINDOW(d->window));
  });
}

bool GtkFrame::has_tray() { return impl_->tray_built; }

base::Status GtkFrame::set_tray_item_text(std::string_view id, std::string text) {
  auto* d = impl_.get();
  return d->dispatcher.run([&]() -> base::Status {
    GtkWidget* w = d->item(id);
    if (w == nullptr) return base::error("no tray item " + std::string(id));
    gtk_menu_item_set_label(GTK_MENU_ITEM(w), text.c_str());
    return {};
  });
}

base::Status GtkFrame::set_tray_item_enabled(std::string_view id, bool enabled) {
  auto* d = impl_.get();
  return d->dispatcher.run([&]() -> base::Status {
    GtkWidget* w = d->item(id);
    if (w == nullptr) return base::error("no tray item " + std::string(id));
    gtk_widget_set_sensitive(w, enabled ? TRUE : FALSE);
    return {};
  });
}

base::Status GtkFrame::set_region_items(std::vector<TrayMenuItem> items) {
  auto* d = impl_.get();
  return d->dispatcher.run([&]() -> base::Status {
    GtkWidget* sub = d->region_menu;
    if (sub == nullptr) return base::error("no region submenu");
    GList* children = gtk_container_get_children(GTK_CONTAINER(sub));
    for (GList* c = children; c != nullptr; c = c->next) {
      if (const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), kIdKey)))
        d->by_id.erase(std::string(id));
      gtk_widget_destroy(GTK_WIDGET(c->data));
    }
    g_list_free(children);
    for (const auto& it : items) {
      GtkWidget* w = d->make_menu_item(it.id, it.text, true);
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), w);
      gtk_widget_show(w);
      d->by_id[it.id] = w;
    }
    return {};
  });
}

base::Status GtkFrame::set_tray_tooltip(std::string text) {
  auto* d = impl_.get();
  return d->dispatcher.run([&]() -> base::Status {
    if (d->indicator == nullptr) return base::error("no tray icon");
    d->tooltip = text;
    quirks::set_tooltip(d->indicator, d->tooltip);
    return {};
  });
}

bool GtkFrame::is_main_thread() { return impl_->dispatcher.is_main_thread(); }

void GtkFrame::post(std::function<void()> fn) { (void)impl_->dispatcher.run<gtk::Dispatch::Queue>(std::move(fn)); }

void GtkFrame::post_and_wait(std::function<void()> fn) { (void)impl_->dispatcher.run(std::move(fn)); }

void GtkFrame::exit_app(int code) {
  auto* d = impl_.get();
  d->exit_code = code;
  d->quit_requested = true;
  (void)d->dispatcher.run<gtk::Dispatch::NowOrQueue>([d] {
    if (d->loop != nullptr) g_main_loop_quit(d->loop);
  });
}

base::Status GtkFrame::hide_main() { return impl_->hide(); }

base::Status GtkFrame::request_close_main() {
  auto* d = impl_.get();
  if (!d->window_built) return base::error("no main window");
  return d->dispatcher.run<gtk::Dispatch::Queue>([d] {
    if (d->window != nullptr) gtk_window_close(GTK_WINDOW(d->window));
  });
}

std::optional<bool> GtkFrame::main_visible() {
  auto* d = impl_.get();
  auto r = d->dispatcher.run([d]() -> std::optional<bool> {
    if (d->window == nullptr) return std::nullopt;
    return gtk_widget_get_visible(d->window) != FALSE;
  });
  return r.value_or(std::nullopt);
}

namespace {
struct Evaluation {
  std::promise<base::Result<std::string>> done;
};
}  // namespace

static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluation> e(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    e->done.set_value(base::error(error != nullptr ? error->message : "the script failed"));
    if (error != nullptr) g_error_free(error);
    return;
  }
  std::string json = value_json(value);
  g_object_unref(value);
  e->done.set_value(std::move(json));
}

base::Result<std::string> GtkFrame::evaluate_main(std::string script) {
  auto* d = impl_.get();
  if (d->dispatcher.is_main_thread()) return base::error("evaluate_main waits for the main thread");
  if (!d->window_built) return base::error("no main window");
  auto* e = new Evaluation;
  auto future = e->done.get_future();
  auto queued = d->dispatcher.run<gtk::Dispatch::Queue>([d, e, script = std::move(script)] {
    if (d->view == nullptr) {
      e->done.set_value(base::error("no main window"));
      delete e;
      return;
    }
    webkit_web_view_evaluate_javascript(d->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_evaluated, e);
  });
  if (!queued) {
    delete e;
    return queued.error();
  }
  if (future.wait_for(kEvaluateWait) != std::future_status::ready) return base::error("the script did not finish");
  return future.get();
}

std::optional<std::string> GtkFrame::tray_item_text(std::string_view id) {
  auto* d = impl_.get();
  auto r = d->dispatcher.run([&]() -> std::optional<std::string> {
    GtkWidget* w = d->item(id);
    if (w == nullptr) return std::nullopt;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    return std::string(label != nullptr ? label : "");
  });
  return r.value_or(std::nullopt);
}

std::optional<bool> GtkFrame::tray_item_enabled(std::string_view id) {
  auto* d = impl_.get();
  auto r = d->dispatcher.run([&]() -> std::optional<bool> {
    GtkWidget* w = d->item(id);
    if (w == nullptr) return std::nullopt;
    return gtk_widget_get_sensitive(w) != FALSE;
  });
  return r.value_or(std::nullopt);
}

std::vector<std::string> GtkFrame::region_item_texts() {
  auto* d = impl_.get();
  auto r = d->dispatcher.run([d] {
    std::vector<std::string> out;
    if (d->region_menu == nullptr) return out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(d->region_menu));
    for (GList* c = children; c != nullptr; c = c->next) {
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
      out.emplace_back(label != nullptr ? label : "");
    }
    g_list_free(children);
    return out;
  });
  return r.value_or({});
}

std::optional<std::string> GtkFrame::tray_tooltip() {
  auto* d = impl_.get();
  auto r = d->dispatcher.run([d]() -> std::optional<std::string> {
    if (d->indicator == nullptr) return std::nullopt;
    return d->tooltip;
  });
  return r.value_or(std::nullopt);
}

base::Status GtkFrame::activate_tray_item(std::string_view id) {
  auto* d = impl_.get();
  return d->dispatcher.run([&]() -> base::Status {
    GtkWidget* w = d->item(id);
    if (w == nullptr) return base::error("no tray item " + std::string(id));
    gtk_menu_item_activate(GTK_MENU_ITEM(w));
    return {};
  });
}

base::Status GtkFrame::secondary_activate_tray() {
  auto* d = impl_.get();
  return d->dispatcher.run([&]() -> base::Status {
    if (d->indicator == nullptr) return base::error("no tray icon");
    GtkWidget* target = app_indicator_get_secondary_activate_target(d->indicator);
    if (target == nullptr) return base::error("no secondary activation target");
    gtk_menu_item_activate(GTK_MENU_ITEM(target));
    return {};
  });
}

}  // namespace platform
