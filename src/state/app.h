// The application handle: what every entry point and task is given. Copyable and cheap; spawned
// tasks take it by value, so what it reaches stays alive for as long as they run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/frame/frame.h"
#include "platform/runtime/runtime.h"

namespace tarnwick {

struct Launcher;

class App {
 public:
  App(std::shared_ptr<platform::Frame> frame, platform::Executor executor);

  // Setup hands the record over once; a second hand-over is discarded (false).
  bool set_launcher(std::shared_ptr<Launcher> launcher) const;
  // None until setup has handed it over.
  std::shared_ptr<Launcher> find_launcher() const;
  // The record; only for code that runs after setup (it asserts).
  Launcher& launcher() const;

  platform::Frame& frame() const { return *shared_->frame; }
  platform::Executor executor() const { return shared_->executor; }

  // What follows every change of what the tray shows (the tray's refresh, once the tray is
  // built). Called without the state lock; it must not wait for the main thread.
  using TrayRefresh = std::function<void(const App&)>;
  void set_tray_refresh(TrayRefresh refresh) const;
  void refresh_tray() const;

 private:
  struct Shared {
    std::shared_ptr<platform::Frame> frame;
    platform::Executor executor;
    mutable std::mutex mutex;
    std::shared_ptr<Launcher> launcher;
    TrayRefresh tray_refresh;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick
