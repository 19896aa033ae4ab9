/*
 * Connects GtkFrame to its Impl. create initialises GTK on the calling thread and builds the Impl,
 * whose dispatcher takes that thread as the main one; run executes setup and then the GLib main
 * loop; each Frame method forwards to the window, the tray or the dispatcher. exit_app and run
 * share quit_requested and exit_code, so an exit asked for during setup, before any loop exists,
 * still ends run without entering a loop. The dispatcher is closed on every way out of run, so
 * later work is refused rather than queued.
 */
#include "platform/frame/gtk_frame.h"

#include "platform/frame/gtk_frame_impl.h"
#include "platform/frame/gtk_quirks.h"

namespace platform {

// Closing first releases waiters on work that has not started and refuses new work before the
// objects are destroyed.
GtkFrame::Impl::~Impl() {
  dispatcher.close();
  // GTK objects belong to the main thread; elsewhere they are left to the process's end.
  if (!dispatcher.is_main_thread()) return;
  window.destroy();
  tray.destroy();
  if (icon != nullptr) g_object_unref(icon);
  if (loop != nullptr) g_main_loop_unref(loop);
}

GtkFrame::GtkFrame(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GtkFrame::~GtkFrame() = default;

base::Result<std::shared_ptr<GtkFrame>> GtkFrame::create(GtkFrameOptions options) {
  if (!options.app_id.empty()) g_set_prgname(options.app_id.c_str());
  quirks::keep_gl_out();
  if (!gtk_init_check(nullptr, nullptr)) return base::error("cannot open the display");
  auto impl = std::make_unique<Impl>(std::move(options));
  // The icon may be null; then no default icon is set and the destructor skips the unref.
  impl->icon = gtk::draw_app_icon(impl->options.product_name);
  if (impl->icon != nullptr) gtk_window_set_default_icon(impl->icon);
  return std::shared_ptr<GtkFrame>(new GtkFrame(std::move(impl)));
}

void GtkFrame::set_page_message_handler(PageMessageHandler handler) {
  impl_->window.set_message_handler(std::move(handler));
}
void GtkFrame::set_window_event_handler(WindowEventHandler handler) {
  impl_->window.set_event_handler(std::move(handler));
}

void GtkFrame::release_handlers() {
  impl_->window.release_handlers();
  impl_->tray.release_handlers();
  impl_->options.find_asset = nullptr;
}

base::Status GtkFrame::build_main_window(MainWindowOptions options) {
  return impl_->window.build(std::move(options), impl_->icon);
}

base::Status GtkFrame::build_tray(TrayOptions options) { return impl_->tray.build(std::move(options), impl_->icon); }

base::Result<int> GtkFrame::run(const std::function<base::Status()>& setup) {
  auto& d = *impl_;
  // The main thread is the one that made the Impl in create; from any other thread run fails
  // before setup runs.
  if (!d.dispatcher.is_main_thread()) return base::error("the frame runs on the main thread");
  if (setup) {
    auto st = setup();
    if (!st) {
      // On a setup error the loop is never made, so loop stays null, and closing refuses work
      // posted from other threads.
      d.dispatcher.close();
      return st.error();
    }
  }
  // exit_app called on the main thread during setup runs its quit at once while loop is still
  // null, so nothing quits; this flag is what stops the loop from being made or run in that case.
  if (!d.quit_requested) {
    d.loop = g_main_loop_new(nullptr, FALSE);
    if (!d.quit_requested) g_main_loop_run(d.loop);
  }
  d.dispatcher.close();
  // 0 unless exit_app set a code.
  return d.exit_code.load();
}

// ---- Frame ----

bool GtkFrame::has_main_window() { return impl_->window.built(); }
base::Status GtkFrame::eval_main(std::string script) { return impl_->window.eval(std::move(script)); }
std::optional<std::string> GtkFrame::main_url() { return impl_->window.url(); }
base::Status GtkFrame::navigate_main(std::string url) { return impl_->window.navigate(std::move(url)); }
void GtkFrame::show_main() { impl_->window.show(); }

bool GtkFrame::has_tray() { return impl_->tray.built(); }
base::Status GtkFrame::set_tray_item_text(std::string_view id, std::string text) {
  return impl_->tray.set_item_text(id, std::move(text));
}
base::Status GtkFrame::set_tray_item_enabled(std::string_view id, bool enabled) {
  return impl_->tray.set_item_enabled(id, enabled);
}
base::Status GtkFrame::set_region_items(std::vector<TrayMenuItem> items) {
  return impl_->tray.set_region_items(std::move(items));
}
base::Status GtkFrame::set_tray_tooltip(std::string text) { return impl_->tray.set_tooltip(std::move(text)); }

bool GtkFrame::is_main_thread() { return impl_->dispatcher.is_main_thread(); }
// Queue posts even from the main thread, so the work runs after the current main-thread work; the
// ended() error is dropped, and work after close simply does not run.
void GtkFrame::post(std::function<void()> fn) { (void)impl_->dispatcher.run<gtk::Dispatch::Queue>(std::move(fn)); }
void GtkFrame::post_and_wait(std::function<void()> fn) { (void)impl_->dispatcher.run(std::move(fn)); }

void GtkFrame::exit_app(int code) {
  auto* d = impl_.get();
  // The flag and code are stored before dispatching, so run sees a request made before the loop
  // exists.
  d->exit_code = code;
  d->quit_requested = true;
  (void)d->dispatcher.run<gtk::Dispatch::NowOrQueue>([d] {
    if (d->loop != nullptr) g_main_loop_quit(d->loop);
  });
}

}  // namespace platform
