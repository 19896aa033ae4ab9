#include "src/state/app.h"

#include <cassert>

#include "src/state/actions.h"
#include "src/state/launcher.h"

namespace tarnwick {

App::App(std::shared_ptr<platform::Frame> frame, platform::Executor executor,
         std::shared_ptr<const Actions> actions)
    : shared_(std::make_shared<Shared>()) {
  shared_->frame = std::move(frame);
  shared_->executor = std::move(executor);
  shared_->actions = actions ? std::move(actions) : std::make_shared<const Actions>();
}

bool App::set_launcher(std::shared_ptr<Launcher> launcher) const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->launcher) return false;
  shared_->launcher = std::move(launcher);
  return true;
}

std::shared_ptr<Launcher> App::find_launcher() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->launcher;
}

Launcher& App::launcher() const {
  std::lock_guard lock(shared_->mutex);
  assert(shared_->launcher);
  return *shared_->launcher;
}

}  // namespace tarnwick
