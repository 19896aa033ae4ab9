// Test support for the launcher: an application over the recording frame, with the fakes of
// what the program works with outside itself (the update check, the credential store, the
// installer's starter, the icon scan), the tray refreshes it saw, a stand-in for the desktop's
// opener, and the pieces every test uses (tests/test_common.h).
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/credentials/credential_store.h"
#include "platform/frame/fake_frame.h"
#include "platform/process/launch.h"
#include "platform/runtime/runtime.h"
#include "src/constants.h"
#include "src/singbox/singbox.h"
#include "src/state/app.h"
#include "src/state/boost.h"
#include "src/state/launcher.h"
#include "src/state/state.h"
#include "src/state/update_check.h"
#include "tests/test_common.h"

namespace launcher_test {

using test_common::TempDir;
using test_common::wait_until;

// The tray refreshes an application made, and whether the state lock was free for each.
class TrayRefreshes {
 public:
  void record(const tarnwick::App& app) {
    // Another thread tries the lock: the calling thread may not.
    bool free = false;
    std::thread([&] {
      auto& m = app.launcher().inner.mutex();
      free = m.try_lock();
      if (free) m.unlock();
    }).join();
    std::lock_guard lock(mutex_);
    lock_free_.push_back(free);
  }
  std::vector<bool> lock_free() const {
    std::lock_guard lock(mutex_);
    return lock_free_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return lock_free_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> lock_free_;
};

// An icon scan the test controls: what it finds, and the names each scan was asked for.
class FakeIconScan {
 public:
  std::function<std::vector<tarnwick::RunningApp>(const std::set<std::string>&)> finds = [](const auto&) {
    return std::vector<tarnwick::RunningApp>{};
  };

  tarnwick::ScanJob job() {
    return [this](const std::set<std::string>& wanted) {
      {
        std::lock_guard lock(mutex_);
        asked_.push_back(wanted);
      }
      std::vector<tarnwick::RunningApp> found;
      try {
        found = finds(wanted);
      } catch (...) {
        returned(0);
        throw;
      }
      returned(found.size());
      return found;
    };
  }
  std::vector<std::set<std::string>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::size_t scans() const {
    std::lock_guard lock(mutex_);
    return asked_.size();
  }
  // The scans that have returned (or thrown); a test waits for them before it ends, as the
  // scan runs on the blocking pool with this object.
  std::size_t returned() const {
    std::lock_guard lock(mutex_);
    return found_.size();
  }
  // How many icons each returned scan found (none for one that threw), in order.
  std::vector<std::size_t> found() const {
    std::lock_guard lock(mutex_);
    return found_;
  }

 private:
  void returned(std::size_t found) {
    std::lock_guard lock(mutex_);
    found_.push_back(found);
  }
  mutable std::mutex mutex_;
  std::vector<std::set<std::string>> asked_;
  std::vector<std::size_t> found_;
};

// A stand-in for the desktop's opener ("xdg-open") first on PATH while it lives: each start
// leaves its arguments, one a line, in a file of its own, then lingers for `linger` (it lets go
// of the caller's output at once, so nothing waits for that) and ends.
class OpenerStandIn {
 public:
  explicit OpenerStandIn(std::chrono::seconds linger = std::chrono::seconds(0)) {
    const std::filesystem::path script = dir_.path() / "xdg-open";
    const std::string out = (dir_.path() / "opened").string();
    std::filesystem::create_directories(out);
    // Written aside and moved into place, so that a file is read only once it is whole.
    test_common::write_file(script, "#!/bin/sh\n"
                                    "exec >/dev/null 2>&1\n"
                                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + out + "/.$$\"\n"
                                    "mv \"" + out + "/.$$\" \"" + out + "/$$\"\n"
                                    "sleep " + std::to_string(linger.count()) + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~OpenerStandIn() { ::setenv("PATH", old_path_.c_str(), 1); }
  OpenerStandIn(const OpenerStandIn&) = delete;
  OpenerStandIn& operator=(const OpenerStandIn&) = delete;

  // The argument lines of every start so far, sorted (the starts run side by side).
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "opened", ec))
      if (e.path().filename().string().front() != '.') out.push_back(test_common::read_file(e.path()).value_or(""));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits until `count` starts have left their arguments; then opened().
  std::vector<std::string> opened(std::size_t count) const {
    EXPECT_TRUE(test_common::wait_until([&] { return opened().size() >= count; })) << count << " openings";
    return opened();
  }

 private:
  TempDir dir_;
  std::string old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
};

// An application over the fake frame and a launcher whose folders lie in a temporary one, with
// fakes for its collaborators.
class AppFixture : public ::testing::Test {
 protected:
  platform::Runtime rt{2};
  TempDir dir;
  std::shared_ptr<platform::FakeFrame> frame = std::make_shared<platform::FakeFrame>();
  tarnwick::App app{frame, rt.executor()};
  std::shared_ptr<tarnwick::Launcher> launcher = std::make_shared<tarnwick::Launcher>();
  std::shared_ptr<tarnwick::FakeUpdateCheck> updates = std::make_shared<tarnwick::FakeUpdateCheck>();
  std::shared_ptr<platform::credentials::MemoryCredentialStore> credentials =
      std::make_shared<platform::credentials::MemoryCredentialStore>();
  std::shared_ptr<platform::process::RecordingProcessStarter> starter =
      std::make_shared<platform::process::RecordingProcessStarter>();
  FakeIconScan icon_scan;
  TrayRefreshes tray_refreshes;
  static constexpr const char* kSecret = "s3cr3t-s3cr3t-s3cr3t-s3c";

  AppFixture() {
    launcher->base_dir = dir.path();
    launcher->data_dir = dir.path() / "data";
    launcher->ui_dir = dir.path() / "ui";
    launcher->ui_secret = kSecret;
    launcher->updates = updates;
    launcher->credentials = credentials;
    launcher->installer_starter = starter;
    launcher->scan_apps = icon_scan.job();
    app.set_launcher(launcher);
    app.set_tray_refresh([this](const tarnwick::App& a) { tray_refreshes.record(a); });
  }
  // The runtime's tasks end first: they reach the fakes above, which go before the runtime.
  // A run left in the state holds the application, which holds the launcher that holds the
  // run; it is ended and let go, so that nothing it made outlives the test.
  ~AppFixture() override {
    rt.stop();
    std::shared_ptr<tarnwick::BoostRun> run = launcher->inner.with([](tarnwick::LauncherState& s) {
      s.boost_wanted = false;
      return std::exchange(s.run, nullptr);
    });
    if (run) run->end();
  }

  template <class F>
  auto with_state(F&& f) {
    return launcher->inner.with(std::forward<F>(f));
  }

  // The credential text the store holds for the sign-in, if any.
  std::optional<std::string> stored_credential() const {
    return credentials->secret(std::string(tarnwick::CREDENTIAL_SERVICE), std::string(tarnwick::CREDENTIAL_USER));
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
  // The status words the page was sent, in order.
  std::vector<std::string> pushed_states() const {
    std::vector<std::string> out;
    for (const auto& m : delivered_of("state")) out.push_back(m.value("state", ""));
    return out;
  }
  // The texts of the launcher's events, which are taken.
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : tarnwick::take_events(launcher->singbox)) out.push_back(e.text);
    return out;
  }
};

}  // namespace launcher_test
