// The program itself, as a user starts it (under tests/desktop/xvfb_run.sh): the first start
// sets up and keeps running; a second start hands over and ends with 0; without a display the
// program ends with "error while running Tarnwick"; a broken settings file stops it early.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "tests/desktop/child.h"
#include "tests/test_common.h"

#ifndef TW_PROGRAM
#error "the program's path is given by the build"
#endif

namespace {

namespace fs = std::filesystem;

class ProgramTest : public ::testing::Test {
 protected:
  test_common::TempDir dir;
  fs::path settings = dir.path() / "settings.json";

  ProgramTest() {
    // Every service address is a closed loopback port.
    std::ofstream(settings) << R"({"apiBases":["http://127.0.0.1:9","http://127.0.0.1:9"],)"
                               R"("updateBase":"http://127.0.0.1:9/update/"})";
    ::setenv("TARNWICK_SETTINGS", settings.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data-home").c_str(), 1);
  }

  fs::path base() const { return dir.path() / "data-home" / "com.tarnwick.app"; }
};

TEST_F(ProgramTest, ASecondStartHandsOverAndEnds) {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("XDG_RUNTIME_DIR") == nullptr)
    GTEST_SKIP() << "needs a display (run through tests/desktop/xvfb_run.sh)";
  const fs::path sock = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "com.tarnwick.app.sock";

  desktop_test::Child first({TW_PROGRAM}, dir.path(), true);
  ASSERT_TRUE(first.started());
  // Setup has run once the dashboard secret is there.
  ASSERT_TRUE(test_common::wait_until([&] { return fs::exists(base() / "ui-secret") && fs::exists(sock); },
                                        std::chrono::seconds(60)));
  struct stat st {};
  ASSERT_EQ(::stat((base() / "ui-secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int i = 0; i < 2; ++i) {
    desktop_test::Child second({TW_PROGRAM, "--some", "argument"}, dir.path(), true);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait(), 0);
  }
  // The first start is still there.
  EXPECT_EQ(first.wait(std::chrono::seconds(1)), std::nullopt);
  first.signal(SIGTERM);
  EXPECT_TRUE(first.wait().has_value());
}

TEST_F(ProgramTest, WithoutARuntimeFolderTheSocketLiesInTheNewBaseFolder) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run through tests/desktop/xvfb_run.sh)";
  // A relative runtime folder is not used, and the base folder does not exist yet.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved = runtime ? std::optional<std::string>(runtime) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", "run", 1);
  ASSERT_FALSE(fs::exists(base()));
  desktop_test::Child first({TW_PROGRAM}, dir.path(), true);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(test_common::wait_until([&] { return fs::exists(base() / "com.tarnwick.app.sock"); },
                                        std::chrono::seconds(60)));
  desktop_test::Child second({TW_PROGRAM}, dir.path(), true);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(), 0);
  first.signal(SIGTERM);
  EXPECT_TRUE(first.wait().has_value());
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
}

TEST_F(ProgramTest, WithoutADisplayTheFrameFails) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
  fs::create_directories(dir.path() / "run");
  desktop_test::Child program({TW_PROGRAM}, dir.path(), true);
  ASSERT_TRUE(program.started());
  EXPECT_TRUE(program.wait_for("error while running Tarnwick"));
  EXPECT_EQ(program.wait(), 1);
}

TEST_F(ProgramTest, ABrokenSettingsFileStopsTheStart) {
  std::ofstream(settings, std::ios::trunc) << R"({"apiBase":"typo"})";
  desktop_test::Child program({TW_PROGRAM}, dir.path(), true);
  ASSERT_TRUE(program.started());
  EXPECT_TRUE(program.wait_for("unknown key"));
  EXPECT_EQ(program.wait(), 1);
  EXPECT_FALSE(fs::exists(base()));
}

}  // namespace
