// The opener: the target reaches the desktop's opener as its one argument, untouched, and the
// call does not wait for it.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/opener/opener.h"
#include "src/lib/commands.h"
#include "tests/launcher_support.h"

namespace {

// A stand-in opener on PATH that lingers after it has written its arguments.
class FakeOpener : public ::testing::Test {
 protected:
  launcher_test::OpenerStandIn opener{std::chrono::seconds(30)};

  // The argument lines of the one start.
  std::optional<std::string> args() {
    const auto opened = opener.opened(1);
    if (opened.size() != 1) return std::nullopt;
    return opened[0];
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
