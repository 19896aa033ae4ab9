// The opener: the target reaches the desktop's opener as its one argument, untouched, and the
// call does not wait for it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "platform/opener/opener.h"
#include "src/tray/tray.h"
#include "tests/test_common.h"

namespace {

namespace fs = std::filesystem;

// A stand-in opener on PATH that writes each argument on a line of its own, then lingers.
class FakeOpener : public ::testing::Test {
 protected:
  test_common::TempDir dir;
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  FakeOpener() {
    const fs::path script = dir.path() / "xdg-open";
    // It lets go of the test's output at once, so nothing waits for its sleep.
    std::ofstream(script) << "#!/bin/sh\n"
                             "exec >/dev/null 2>&1\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                 (dir.path() / "args.part").string() + "\"\n"
                             "mv \"" + (dir.path() / "args.part").string() + "\" \"" +
                                 (dir.path() / "args").string() + "\"\n"
                             "sleep 30\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  }
  ~FakeOpener() override { ::setenv("PATH", old_path.c_str(), 1); }

  std::optional<std::string> args() {
    if (!test_common::wait_until([&] { return fs::exists(dir.path() / "args"); })) return std::nullopt;
    return test_common::read_file(dir.path() / "args");
  }
};

TEST_F(FakeOpener, TargetIsOneUntouchedArgument) {
  const std::string target = "/tmp/a b; echo $(id) `id` 'q' \"d\" | x > y";
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::opener::open_detached(target).ok());
  // The opener sleeps; the call did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(args(), target + "\n");
}

TEST_F(FakeOpener, OpenWithExplorer) {
  tarnwick::open_with_explorer("https://tarnwick.app/account");
  EXPECT_EQ(args(), "https://tarnwick.app/account\n");
}

TEST(Opener, RefusesWhatItCannotOpenSafely) {
  EXPECT_FALSE(platform::opener::open_detached("").ok());
  EXPECT_FALSE(platform::opener::open_detached("--help").ok());
  EXPECT_FALSE(platform::opener::open_detached("/tmp/x", "no-such-opener-program").ok());
}

}  // namespace
