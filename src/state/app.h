// The application handle: what every entry point and task is given. Copyable and cheap; spawned
// tasks take it by value, so what it reaches stays alive for as long as they run.
#pragma once

#include <memory>
#include <mutex>

#include "platform/frame/frame.h"
#include "platform/runtime/runtime.h"

namespace tarnwick {

struct Launcher;
class Actions;

class App {
 public:
  // Without `actions`, the defaults (answers from the state alone) are used.
  App(std::shared_ptr<platform::Frame> frame, platform::Executor executor,
      std::shared_ptr<const Actions> actions = nullptr);

  // Setup hands the record over once; a second hand-over is discarded (false).
  bool set_launcher(std::shared_ptr<Launcher> launcher) const;
  // None until setup has handed it over.
  std::shared_ptr<Launcher> find_launcher() const;
  // The record; only for code that runs after setup (it asserts).
  Launcher& launcher() const;

  platform::Frame& frame() const { return *shared_->frame; }
  platform::Executor executor() const { return shared_->executor; }
  // The work that later parts of the program provide (sign-in, update check, boost, ...).
  const Actions& actions() const { return *shared_->actions; }

 private:
  struct Shared {
    std::shared_ptr<platform::Frame> frame;
    platform::Executor executor;
    std::shared_ptr<const Actions> actions;
    mutable std::mutex mutex;
    std::shared_ptr<Launcher> launcher;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick
