// What a GtkFrame is made of, for the desktop frame's own files and its test probe: the main
// thread's dispatcher, the window, the tray, the application's icon and the event loop.
#pragma once

#include <atomic>

#include "platform/frame/gtk_frame.h"
#include "platform/frame/gtk_frame_dispatch.h"
#include "platform/frame/gtk_headers.h"
#include "platform/frame/gtk_tray.h"
#include "platform/frame/gtk_window.h"

namespace platform {

struct GtkFrame::Impl {
  explicit Impl(GtkFrameOptions o) : options(std::move(o)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  GtkFrameOptions options;
  gtk::MainThreadDispatcher dispatcher;
  gtk::MainWindow window{options, dispatcher};
  gtk::Tray tray{options, dispatcher};
  GdkPixbuf* icon = nullptr;
  GMainLoop* loop = nullptr;
  std::atomic<int> exit_code{0};
  std::atomic<bool> quit_requested{false};
};

}  // namespace platform
