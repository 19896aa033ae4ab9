/*
 * Builds the main window, a GTK toplevel that holds a WebKit view, and carries the page's traffic
 * in both directions. The view's context is made on the first build and kept until destroy.
 * Messages the page posts reach answer, which checks the current page's address with
 * accept_messages_from, passes the JSON to on_message_ and replies with that handler's JSON. Every
 * navigation and new window goes through allow_navigation first. The any-thread methods check
 * built_ and then hand their work to the dispatcher: eval and navigate are queued, show and hide
 * run at once on the main thread and are queued from other threads, and url waits for its answer.
 * When GTK destroys the window, on_destroyed clears window_, view_ and built_, so work that is
 * still queued finds nothing to act on.
 */
#include "platform/frame/gtk_window.h"

#include "platform/frame/gtk_quirks.h"
#include "platform/frame/gtk_web_context.h"

namespace platform::gtk {

// Turns a page value into compact JSON. When the conversion gives no text, the result is "null",
// so the handler gets parseable text either way.
std::string value_json(JSCValue* value) {
  std::string json = "null";
  if (char* text = jsc_value_to_json(value, 0)) {
    json = text;
    g_free(text);
  }
  return json;
}

void MainWindow::release_handlers() {
  // Clearing these frees whatever they captured. Afterwards a close goes ahead, every navigation
  // is ignored and every message is refused.
  on_message_ = nullptr;
  on_event_ = nullptr;
  options_.allow_navigation = nullptr;
  options_.accept_messages_from = nullptr;
}

// ---- Signal handlers (main thread) ----

gboolean MainWindow::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // prevent_default starts out false, so unless a handler sets it, GTK goes on to destroy the
  // window.
  WindowEvent event{WindowEvent::Kind::CloseRequested, false};
  if (self->on_event_) self->on_event_(*self, event);
  return event.prevent_default ? TRUE : FALSE;
}

void MainWindow::on_destroyed(GtkWidget*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // GTK is destroying the widgets, so every pointer to them is cleared; context_ is kept for a
  // later build.
  self->built_ = false;
  self->window_ = nullptr;
  self->view_ = nullptr;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  // Response decisions and any other kinds keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* self = static_cast<MainWindow*>(data);
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri != nullptr ? uri : "";
  const auto& allow = self->options_.allow_navigation;
  // With no filter set, every navigation and every new window is ignored. TRUE tells WebKit the
  // decision has been taken; FALSE leaves it to the default.
  if (!allow || !allow(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// What settles the page's promise: the handler's JSON answer, or the error that rejects it.
base::Result<std::string> MainWindow::answer(JSCValue* value) {
  // The sender is the address the view shows now, or empty when there is no view. It is checked
  // before anything else, so a page that is refused never reaches the handler.
  const std::string sender = quirks::message_sender(view_);
  const auto& accept = options_.accept_messages_from;
  if (!accept || !accept(sender)) return base::error("messages are not taken from this page");
  std::string json = value_json(value);
  if (!on_message_) return base::error("no handler");
  // An error from the handler becomes the promise's rejection; a value it returns must be JSON
  // text.
  return on_message_(json, sender);
}

gboolean MainWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer data) {
  auto answer = static_cast<MainWindow*>(data)->answer(value);
  if (!answer) {
    webkit_script_message_reply_return_error_message(reply, answer.message().c_str());
    return TRUE;
  }
  // The answer is parsed back into a value in the page's own context. Text that does not parse
  // answers null instead of failing the reply.
  JSCValue* result = jsc_value_new_from_json(jsc_value_get_context(value), answer->c_str());
  if (result == nullptr) result = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

// ---- Building (main thread) ----

// The bridge for the main frame only, and the page's one message handler.
base::Result<WebKitUserContentManager*> MainWindow::make_content_manager() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start into the top frame only, so the bridge is in place before the
  // page's own scripts run and no subframe gets it.
  WebKitUserScript* script =
      webkit_user_script_new(options_.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string signal = "script-message-with-reply-received::" + options_.message_handler;
  // The handler's name is the signal detail, so only that handler's messages arrive here.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, options_.message_handler.c_str(), nullptr)) {
    // Dropping the manager also drops the connection made above, which pointed at this window.
    g_object_unref(content);
    return base::error("the page's message handler cannot be registered");
  }
  return content;
}

base::Status MainWindow::build(MainWindowOptions options, GdkPixbuf* icon) {
  if (!dispatcher_.is_main_thread()) return base::error("the window is built on the main thread");
  if (window_ != nullptr) return base::error("the main window exists already");
  options_ = std::move(options);
  const auto& o = options_;

  // A context left over from an earlier window is reused, so the storage folders are set up and
  // the asset scheme is registered only once.
  if (context_ == nullptr) {
    auto context = make_web_context(frame_options_);
    if (!context) return context.error();
    context_ = *context;
  }
  auto content = make_content_manager();
  if (!content) return content.error();
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", *content, nullptr));
  g_object_unref(*content);  // the view keeps it
  // One small page: drawn without GL compositing, it paints sooner and no GL renderer starts
  // (with software GL, a thread per core).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
  GdkGeometry geometry{};
  geometry.min_width = o.min_width;
  geometry.min_height = o.min_height;
  // Only the minimum size is hinted; the default size is just the window's first size.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (icon != nullptr) gtk_window_set_icon(GTK_WINDOW(window), icon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Both handlers get this window as their data, so it must outlive the GTK window; destroy()
  // destroys that window first.
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroyed), this);

  // Stored before the load starts and before the window shows, since the handlers and any queued
  // work read them.
  window_ = window;
  view_ = view;
  webkit_web_view_load_uri(view, o.url.c_str());
  gtk_widget_show_all(window);
  // Set last, so that other threads see built_ as true only once the view and the window exist.
  built_ = true;
  return {};
}

void MainWindow::destroy() {
  // Destroying the window runs on_destroyed, which clears window_, view_ and built_. The context
  // is released after that.
  if (window_ != nullptr) gtk_widget_destroy(window_);
  if (context_ != nullptr) g_object_unref(context_);
  context_ = nullptr;
}

// ---- Any thread ----

base::Status MainWindow::eval(std::string script) {
  // built_ is checked on the calling thread. The lambda checks view_ again, because the window may
  // be gone by the time the queued work runs.
  if (!built_) return base::error("no main window");
  // Queued and not waited for; the script's value and any error it raises are dropped.
  return dispatcher_.run<Dispatch::Queue>([this, script = std::move(script)] {
    if (view_ != nullptr)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  });
}

std::optional<std::string> MainWindow::url() {
  if (!built_) return std::nullopt;
  auto url = dispatcher_.run([this]() -> std::optional<std::string> {
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    if (uri == nullptr) return std::nullopt;
    return std::string(uri);
  });
  // Gives none both when the view has no address and when the dispatch itself gives no result.
  return url.value_or(std::nullopt);
}

base::Status MainWindow::navigate(std::string url) {
  if (!built_) return base::error("no main window");
  return dispatcher_.run<Dispatch::Queue>([this, url = std::move(url)] {
    if (view_ != nullptr) webkit_web_view_load_uri(view_, url.c_str());
  });
}

void MainWindow::show() {
  if (!built_) return;
  (void)dispatcher_.run<Dispatch::NowOrQueue>([this] {
    if (window_ == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  });
}

base::Status MainWindow::hide() {
  if (!built_) return base::error("no main window");
  // On the main thread the window hides at once; from any other thread the hide is queued.
  return dispatcher_.run<Dispatch::NowOrQueue>([this] {
    if (window_ != nullptr) gtk_widget_hide(window_);
  });
}

}  // namespace platform::gtk
