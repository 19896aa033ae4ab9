/*
 * Lets tests read and drive the real GTK window and tray through the frame's Impl. All GTK access
 * is handed to the main thread by the dispatcher. Reads use the waiting run and give nullopt or an
 * empty list when the loop has ended, while request_close_main and evaluate_main only queue their
 * work. evaluate_main waits twice, first for the queued call and then for WebKit's asynchronous
 * result, which on_evaluated passes back through a promise; so it cannot be called on the main
 * thread.
 */
#include "platform/frame/gtk_probe.h"

#include <chrono>
#include <future>
#include <memory>

#include "platform/frame/gtk_frame_impl.h"

namespace platform {

namespace {

// A page that hangs must not hang the test with it.
constexpr auto kEvaluateWait = std::chrono::seconds(60);

// Made on the heap; the queued work or on_evaluated deletes it once the promise is settled.
struct Evaluation {
  std::promise<base::Result<std::string>> done;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  // The unique_ptr takes ownership, so the Evaluation is freed on every path out of the callback.
  std::unique_ptr<Evaluation> e(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    // A null value means the script failed; the message is copied into the error before the GError
    // is freed.
    e->done.set_value(base::error(error != nullptr ? error->message : "the script failed"));
    if (error != nullptr) g_error_free(error);
    return;
  }
  std::string json = gtk::value_json(value);
  g_object_unref(value);
  e->done.set_value(std::move(json));
}

}  // namespace

// ---- The main window ----

base::Status GtkProbe::hide_main() { return frame_.impl_->window.hide(); }

base::Status GtkProbe::request_close_main() {
  auto& window = frame_.impl_->window;
  if (!window.built()) return base::error("no main window");
  // The caller does not wait; the widget is checked again on the main thread because the window
  // may have no widget by then.
  return frame_.impl_->dispatcher.run<gtk::Dispatch::Queue>([&window] {
    if (window.widget() != nullptr) gtk_window_close(GTK_WINDOW(window.widget()));
  });
}

std::optional<bool> GtkProbe::main_visible() {
  auto& window = frame_.impl_->window;
  auto r = frame_.impl_->dispatcher.run([&window]() -> std::optional<bool> {
    if (window.widget() == nullptr) return std::nullopt;
    return gtk_widget_get_visible(window.widget()) != FALSE;
  });
  // nullopt both when there is no widget and when the loop has ended.
  return r.value_or(std::nullopt);
}

base::Result<std::string> GtkProbe::evaluate_main(std::string script) {
  auto& d = *frame_.impl_;
  // On the main thread the future would wait for work only that same thread could run, so the call
  // is refused.
  if (d.dispatcher.is_main_thread()) return base::error("evaluate_main waits for the main thread");
  if (!d.window.built()) return base::error("no main window");
  auto* e = new Evaluation;
  auto future = e->done.get_future();
  // The script is moved into the work, so it outlives this call's stack; window lives in the Impl.
  auto queued = d.dispatcher.run<gtk::Dispatch::Queue>([&window = d.window, e, script = std::move(script)] {
    if (window.view() == nullptr) {
      e->done.set_value(base::error("no main window"));
      delete e;
      return;
    }
    webkit_web_view_evaluate_javascript(window.view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_evaluated, e);
  });
  // When queuing is refused the work never runs, so e is still owned here and is deleted.
  if (!queued) {
    delete e;
    return queued.error();
  }
  // A result that never arrives gives an error after kEvaluateWait instead of blocking the test.
  if (future.wait_for(kEvaluateWait) != std::future_status::ready) return base::error("the script did not finish");
  return future.get();
}

// ---- The tray ----

std::optional<std::string> GtkProbe::tray_item_text(std::string_view id) {
  auto& tray = frame_.impl_->tray;
  auto r = frame_.impl_->dispatcher.run([&]() -> std::optional<std::string> {
    GtkWidget* w = tray.item(id);
    if (w == nullptr) return std::nullopt;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    return std::string(label != nullptr ? label : "");
  });
  return r.value_or(std::nullopt);
}

std::optional<bool> GtkProbe::tray_item_enabled(std::string_view id) {
  auto& tray = frame_.impl_->tray;
  auto r = frame_.impl_->dispatcher.run([&]() -> std::optional<bool> {
    GtkWidget* w = tray.item(id);
    if (w == nullptr) return std::nullopt;
    return gtk_widget_get_sensitive(w) != FALSE;
  });
  return r.value_or(std::nullopt);
}

std::vector<std::string> GtkProbe::region_item_texts() {
  auto& tray = frame_.impl_->tray;
  auto r = frame_.impl_->dispatcher.run([&tray] {
    std::vector<std::string> out;
    // No region submenu gives an empty list; a null label becomes an empty string.
    if (tray.region_menu() == nullptr) return out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(tray.region_menu()));
    for (GList* c = children; c != nullptr; c = c->next) {
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
      out.emplace_back(label != nullptr ? label : "");
    }
    g_list_free(children);
    return out;
  });
  // An ended loop also gives an empty list, the same as an empty submenu.
  return r.value_or({});
}

std::optional<std::string> GtkProbe::tray_tooltip() {
  auto& tray = frame_.impl_->tray;
  auto r = frame_.impl_->dispatcher.run([&tray]() -> std::optional<std::string> {
    if (tray.indicator() == nullptr) return std::nullopt;
    return tray.tooltip();
  });
  return r.value_or(std::nullopt);
}

base::Status GtkProbe::activate_tray_item(std::string_view id) {
  auto& tray = frame_.impl_->tray;
  return frame_.impl_->dispatcher.run([&]() -> base::Status {
    GtkWidget* w = tray.item(id);
    if (w == nullptr) return base::error("no tray item " + std::string(id));
    // Emits the item's activate signal on the main thread, as a user's choice would.
    gtk_menu_item_activate(GTK_MENU_ITEM(w));
    return {};
  });
}

base::Status GtkProbe::secondary_activate_tray() {
  auto& tray = frame_.impl_->tray;
  return frame_.impl_->dispatcher.run([&tray]() -> base::Status {
    if (tray.indicator() == nullptr) return base::error("no tray icon");
    // Mimics the middle click: it activates whichever item the indicator holds as its secondary
    // target.
    GtkWidget* target = app_indicator_get_secondary_activate_target(tray.indicator());
    if (target == nullptr) return base::error("no secondary activation target");
    gtk_menu_item_activate(GTK_MENU_ITEM(target));
    return {};
  });
}

}  // namespace platform
