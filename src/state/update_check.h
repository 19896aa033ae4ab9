// The update check as the boost start, the start-up task, the page and the tray reach it: an
// interface the program fills with the signed-manifest check (src/lib/updates.h), and a fake
// beside it for tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "platform/runtime/runtime.h"
#include "src/state/app.h"

namespace tarnwick {

class UpdateCheck {
 public:
  virtual ~UpdateCheck() = default;
  // One check; its outcome lands in the state. Checks may overlap (the update phase lets one
  // work at a time).
  virtual platform::Task<void> check(App app) = 0;
};

// The launcher's update check; without one, the update status is pushed again.
platform::Task<void> check_for_updates(App app);

// For tests: counts the checks, each lasting `takes` and then doing `effect` (both set before
// the first check).
class FakeUpdateCheck final : public UpdateCheck {
 public:
  std::chrono::milliseconds takes{0};
  std::function<void(const App&)> effect;

  int started() const { return started_; }
  int finished() const { return finished_; }

  platform::Task<void> check(App app) override {
    ++started_;
    if (takes.count() > 0) co_await platform::sleep_for(takes);
    if (effect) effect(app);
    ++finished_;
  }

 private:
  std::atomic<int> started_{0};
  std::atomic<int> finished_{0};
};

}  // namespace tarnwick
