/*
 * Every copy of App shares one Shared block, so frame, executor, launcher and tray refresh are the
 * same through any copy; its mutex guards the launcher and the refresh.
 */
#include "src/state/app.h"

#include <cassert>

#include "src/state/launcher.h"

namespace tarnwick {

App::App(std::shared_ptr<platform::Frame> frame, platform::Executor executor) : shared_(std::make_shared<Shared>()) {
  shared_->frame = std::move(frame);
  shared_->executor = std::move(executor);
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

// The reference outlives the lock safely because set_launcher never replaces a launcher once set.
Launcher& App::launcher() const {
  std::lock_guard lock(shared_->mutex);
  assert(shared_->launcher);
  return *shared_->launcher;
}

void App::set_tray_refresh(TrayRefresh refresh) const {
  std::lock_guard lock(shared_->mutex);
  shared_->tray_refresh = std::move(refresh);
}

void App::refresh_tray() const {
  // Copied under the lock and called outside it, so a refresh that sets or reads this handle does
  // not deadlock.
  TrayRefresh refresh;
  {
    std::lock_guard lock(shared_->mutex);
    refresh = shared_->tray_refresh;
  }
  if (refresh) refresh(*this);
}

}  // namespace tarnwick
