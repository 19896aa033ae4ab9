// Test support for the launcher: an application over the recording frame, actions that record
// what the page and the tray started, and the pieces every test uses (tests/test_common.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/frame/fake_frame.h"
#include "platform/runtime/runtime.h"
#include "src/singbox/singbox.h"
#include "src/state/actions.h"
#include "src/state/app.h"
#include "src/state/launcher.h"
#include "src/state/state.h"
#include "tests/test_common.h"

namespace launcher_test {

using test_common::TempDir;
using test_common::wait_until;

// Records every call, then does what the defaults do.
class RecordingActions : public tarnwick::Actions {
 public:
  struct Call {
    std::string name;
    std::string email, password;
    bool remember = false;
    // For the tray refresh: whether the state lock was free when it ran.
    bool state_lock_free = false;
  };

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.name);
    return out;
  }
  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.name == name;
    return n;
  }
  // Names without the tray refreshes, which come with every push.
  std::vector<std::string> work() const {
    auto all = names();
    std::vector<std::string> out;
    for (auto& n : all)
      if (n != "refresh_tray" && n != "send_apps") out.push_back(n);
    return out;
  }

  void refresh_tray(const tarnwick::App& app) const override {
    // Another thread tries the lock: the calling thread may not.
    bool free = false;
    std::thread([&] {
      auto& m = app.launcher().inner.mutex();
      free = m.try_lock();
      if (free) m.unlock();
    }).join();
    record({.name = "refresh_tray", .state_lock_free = free});
  }
  platform::Task<void> login_task(tarnwick::App app, std::string email, std::string password,
                                  bool remember) const override {
    record({.name = "login_task", .email = email, .password = password, .remember = remember});
    co_await Actions::login_task(app, email, password, remember);
  }
  platform::Task<void> check_updates(tarnwick::App app) const override {
    record({.name = "check_updates"});
    co_await Actions::check_updates(app);
  }
  // Dispatch tests watch the call, not the boost itself: only its flag and status word.
  platform::Task<void> start_boost(tarnwick::App app) const override {
    record({.name = "start_boost"});
    const bool already = app.launcher().inner.with([](tarnwick::LauncherState& s) {
      const bool was = s.boost_wanted;
      s.boost_wanted = true;
      return was;
    });
    if (!already) tarnwick::set_state(app, tarnwick::StatusWord::Starting, "");
    co_return;
  }
  void stop_boost(const tarnwick::App& app) const override {
    record({.name = "stop_boost"});
    Actions::stop_boost(app);
  }
  platform::Task<void> ready_task(tarnwick::App) const override {
    record({.name = "ready_task"});
    co_return;
  }
  void send_apps(const tarnwick::App& app) const override {
    record({.name = "send_apps"});
    Actions::send_apps(app);
  }
  void delete_saved_login(const tarnwick::App&) const override { record({.name = "delete_saved_login"}); }
  void install_update(const tarnwick::App&) const override { record({.name = "install_update"}); }
  void open_account_page(const tarnwick::App&) const override { record({.name = "open_account_page"}); }
  void open_log(const tarnwick::App&) const override { record({.name = "open_log"}); }

 private:
  void record(Call c) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
};

// An application over the fake frame with actions of type `A` and a launcher whose folders lie
// in a temporary one.
template <class A>
class AppFixtureOf : public ::testing::Test {
 protected:
  platform::Runtime rt{2};
  TempDir dir;
  std::shared_ptr<platform::FakeFrame> frame = std::make_shared<platform::FakeFrame>();
  std::shared_ptr<A> actions = std::make_shared<A>();
  tarnwick::App app{frame, rt.executor(), actions};
  std::shared_ptr<tarnwick::Launcher> launcher = std::make_shared<tarnwick::Launcher>();
  static constexpr const char* kSecret = "s3cr3t-s3cr3t-s3cr3t-s3c";

  AppFixtureOf() {
    launcher->base_dir = dir.path();
    launcher->data_dir = dir.path() / "data";
    launcher->ui_dir = dir.path() / "ui";
    launcher->ui_secret = kSecret;
    app.set_launcher(launcher);
  }

  template <class F>
  auto with_state(F&& f) {
    return launcher->inner.with(std::forward<F>(f));
  }

  // The messages the page received, parsed.
  std::vector<base::Json> delivered() const {
    std::vector<base::Json> out;
    for (const auto& text : frame->delivered()) {
      auto j = base::parse_json(text);
      EXPECT_TRUE(j.ok()) << text;
      if (j) out.push_back(*j);
    }
    return out;
  }
  std::vector<std::string> delivered_types() const {
    std::vector<std::string> out;
    for (const auto& m : delivered()) out.push_back(m.value("type", ""));
    return out;
  }
  // The messages of one type, in order.
  std::vector<base::Json> delivered_of(std::string_view type) const {
    std::vector<base::Json> out;
    for (auto& m : delivered())
      if (m.value("type", "") == type) out.push_back(std::move(m));
    return out;
  }
  // The texts of the launcher's events, which are taken.
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : tarnwick::take_events(launcher->singbox)) out.push_back(e.text);
    return out;
  }
};

using AppFixture = AppFixtureOf<RecordingActions>;

}  // namespace launcher_test
