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

// What an older start left world-readable (the base folder, and the web engine's local storage
// in it, which holds the dashboard secret) becomes the user's own; the web engine's data and
// cache get folders of their own, readable by the user only.
TEST_F(ProgramTest, WhatTheProgramKeepsIsItsOwnersOnly) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run through tests/desktop/xvfb_run.sh)";
  const fs::path old_storage = base() / "localstorage" / "http_127.0.0.1_9090.localstorage";
  fs::create_directories(old_storage.parent_path());
  std::ofstream(old_storage) << "kestrel.secret";
  const auto open_to_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(base(), open_to_all);

  desktop_test::Child program({TW_PROGRAM}, dir.path(), true);
  ASSERT_TRUE(program.started());
  const auto set_up = [&] { return fs::exists(base() / "ui-secret") && fs::exists(base() / "webkit-cache"); };
  ASSERT_TRUE(test_common::wait_until(set_up, std::chrono::seconds(60)));
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  };
  EXPECT_EQ(mode(base()), 0700u);
  EXPECT_EQ(mode(base() / "webkit"), 0700u);
  EXPECT_EQ(mode(base() / "webkit-cache"), 0700u);
  // The stored page data moved with the engine.
  EXPECT_TRUE(fs::exists(base() / "webkit" / "localstorage" / "http_127.0.0.1_9090.localstorage"));
  EXPECT_FALSE(fs::exists(base() / "localstorage"));
  program.signal(SIGTERM);
  EXPECT_TRUE(program.wait().has_value());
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
