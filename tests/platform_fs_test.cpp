// Files: a small file read whole, and a file replaced in one step, at once or once committed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/file.h"
#include "tests/test_common.h"

namespace {

namespace fs = std::filesystem;
using platform::fs::Access;
using platform::fs::read_file;
using platform::fs::write_file_atomic;
using test_common::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReadFile, RegularFilesOnly) {
  TempDir dir;
  test_common::write_file(dir.path() / "text", std::string("a\0b\n", 4));
  test_common::write_file(dir.path() / "empty", "");
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);

  EXPECT_EQ(read_file(dir.path() / "text"), std::string("a\0b\n", 4));
  EXPECT_EQ(read_file(dir.path() / "empty"), "");
  EXPECT_EQ(read_file(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(read_file(dir.path() / "folder"), std::nullopt);
  // A pipe nobody writes to reads as missing rather than blocking.
  EXPECT_EQ(read_file(dir.path() / "pipe"), std::nullopt);
}

TEST(ReadFile, StopsAtTheLimit) {
  TempDir dir;
  test_common::write_file(dir.path() / "big", std::string(40000, 'x'));
  EXPECT_EQ(read_file(dir.path() / "big", 5), "xxxxx");
  EXPECT_EQ(read_file(dir.path() / "big", 40000)->size(), 40000u);
  EXPECT_EQ(read_file(dir.path() / "big")->size(), 40000u);
}

TEST(WriteFileAtomic, ReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  const auto file = dir.path() / "state";
  ASSERT_TRUE(write_file_atomic(file, "first").ok());
  EXPECT_EQ(read_file(file), "first");
  ASSERT_TRUE(write_file_atomic(file, "").ok());
  EXPECT_EQ(read_file(file), "");
  ASSERT_TRUE(write_file_atomic(file, "second").ok());
  EXPECT_EQ(read_file(file), "second");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteFileAtomic, OwnerOnlyAlsoOverALooserFile) {
  TempDir dir;
  const auto file = dir.path() / "secret";
  test_common::write_file(file, "old");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(write_file_atomic(file, "new", Access::OwnerOnly).ok());
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);

  const mode_t mask = ::umask(022);
  ASSERT_TRUE(write_file_atomic(dir.path() / "plain", "x").ok());
  ::umask(mask);
  EXPECT_EQ(mode_of(dir.path() / "plain"), 0644u);
}

TEST(WriteFileAtomic, FailureNamesTheSystemErrorAndKeepsTheOldFile) {
  TempDir dir;
  EXPECT_EQ(write_file_atomic(dir.path() / "missing" / "file", "x").message(), "No such file or directory");

  // A folder in the file's place cannot be replaced by a file.
  fs::create_directories(dir.path() / "taken" / "inside");
  const auto failed = write_file_atomic(dir.path() / "taken", "x");
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary is left beside it
}

TEST(StagedFile, ReplacesTheFileOnlyWhenCommitted) {
  TempDir dir;
  const auto file = dir.path() / "run";
  test_common::write_file(file, "old");
  {
    auto dropped = platform::fs::StagedFile::stage(file, "never", Access::OwnerOnly);
    ASSERT_TRUE(dropped.ok()) << dropped.message();
    EXPECT_EQ(read_file(file), "old");
  }
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(entries(dir.path()), 1u);  // the uncommitted temporary went with it

  auto staged = platform::fs::StagedFile::stage(file, "new", Access::OwnerOnly);
  ASSERT_TRUE(staged.ok()) << staged.message();
  auto moved = std::move(*staged);  // the temporary goes with the move, not twice
  EXPECT_EQ(read_file(file), "old");
  ASSERT_TRUE(moved.commit().ok());
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(moved.commit().ok());  // once only
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(entries(dir.path()), 1u);
}

// What a writer killed between staging and committing leaves is known by its name, and nothing
// else is taken for it.
TEST(StagedFile, NamesOfItsTemporaries) {
  TempDir dir;
  const auto file = dir.path() / "run-config.json";
  {
    auto staged = platform::fs::StagedFile::stage(file, "x");
    ASSERT_TRUE(staged.ok()) << staged.message();
    const auto temporary = fs::directory_iterator(dir.path())->path().filename().string();
    EXPECT_TRUE(platform::fs::is_staged_name(temporary, "run-config.json")) << temporary;
    EXPECT_FALSE(platform::fs::is_staged_name(temporary, "config.json")) << temporary;
  }
  struct Case {
    std::string name;
    bool staged;
  };
  const std::vector<Case> cases = {
      {".run-config.json.4242.0.tmp", true},   {".run-config.json.1.17.tmp", true},
      {"run-config.json", false},              {".run-config.json.tmp", false},
      {".run-config.json.4242.tmp", false},    {".run-config.json.42a.0.tmp", false},
      {".run-config.json..0.tmp", false},      {".run-config.json.1.2.3.tmp", false},
      {".run-config.json.1.0.tmp.bak", false}, {".profile.json.1.0.tmp", false},
      {".run-config.jsonx.1.0.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::fs::is_staged_name(c.name, "run-config.json"), c.staged) << c.name;
}

}  // namespace
