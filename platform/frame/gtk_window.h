// The main window: a GTK window holding one WebKitGTK web view, with the bridge script, the
// page's script message handler, the navigation filter and the window's close request. Part of
// the desktop frame; GTK and WebKit are touched on the main thread only.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/frame/gtk_frame.h"
#include "platform/frame/gtk_frame_dispatch.h"
#include "platform/frame/gtk_headers.h"

namespace platform::gtk {

// A script value as JSON text; "null" for a value JSON cannot carry.
std::string value_json(JSCValue* value);

class MainWindow final : public WindowHandle {
 public:
  // Both outlive the window: the frame owns all three.
  MainWindow(const GtkFrameOptions& frame_options, MainThreadDispatcher& dispatcher)
      : frame_options_(frame_options), dispatcher_(dispatcher) {}
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Set before the window is built; called on the main thread.
  void set_message_handler(PageMessageHandler handler) { on_message_ = std::move(handler); }
  void set_event_handler(WindowEventHandler handler) { on_event_ = std::move(handler); }
  // Drops the handlers and the predicates, so whatever they hold is released with its owner.
  void release_handlers();

  // Main thread (setup). A second build fails. `icon` may be null.
  base::Status build(MainWindowOptions options, GdkPixbuf* icon);
  // Main thread, when the frame goes: the window, its view and the web context.
  void destroy();

  // ---- Any thread ----
  // Set once built; cleared when GTK destroys the window.
  bool built() const { return built_; }
  // Queued behind earlier work; the script's own outcome is not awaited.
  base::Status eval(std::string script);
  // Waits for the main thread.
  std::optional<std::string> url();
  // Queued; returns before the page loads.
  base::Status navigate(std::string url);
  // Un-minimises, shows and focuses it; never waits.
  void show();
  // ---- WindowHandle ----
  base::Status hide() override;

  // ---- Main thread only (the test probe) ----
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }

 private:
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroyed(GtkWidget*, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  base::Result<std::string> answer(JSCValue* value);
  base::Result<WebKitUserContentManager*> make_content_manager();

  const GtkFrameOptions& frame_options_;
  MainThreadDispatcher& dispatcher_;
  PageMessageHandler on_message_;
  WindowEventHandler on_event_;
  MainWindowOptions options_;

  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> built_{false};
};

}  // namespace platform::gtk
