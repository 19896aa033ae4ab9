// Child processes: exit codes, pipes, working folder, process group, kill, and that a child
// ends with the program that started it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/process/child.h"
#include "tests/engine_start_support.h"

namespace {

using engine_test::read_file;
using engine_test::TempDir;
using engine_test::wait_until;
using platform::process::Child;
using platform::process::Output;
using platform::process::SpawnOptions;
using platform::fs::UniqueFd;
namespace fs = std::filesystem;

std::string read_all(UniqueFd fd) {
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Child shell(const std::string& script, fs::path dir = {}) {
  auto child = Child::spawn({.program = "/bin/sh", .args = {"-c", script}, .dir = std::move(dir)});
  EXPECT_TRUE(child.ok()) << child.message();
  return std::move(child).value();
}

// Gone, or ended and waiting for a parent that no longer reaps.
bool ended(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(ChildProcess, ExitCodes) {
  struct Case {
    std::string script;
    int code;
  };
  for (const Case& c : std::vector<Case>{{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM},
                                          {"kill -KILL $$", 128 + SIGKILL}}) {
    SCOPED_TRACE(c.script);
    Child child = shell(c.script);
    auto code = child.wait();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, c.code);
    // The code stays known.
    auto again = child.try_wait();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, c.code);
  }
}

TEST(ChildProcess, OutputPipesInputFromNullAndWorkingFolder) {
  TempDir dir;
  // "cat" meets the end of its input at once: standard input is /dev/null.
  Child child = shell("cat; echo out; echo err >&2; pwd", dir.path());
  const std::string out = read_all(child.take_stdout());
  const std::string err = read_all(child.take_stderr());
  EXPECT_EQ(out, "out\n" + fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(err, "err\n");
  EXPECT_EQ(*child.wait(), 0);
}

TEST(ChildProcess, DiscardedOutputAndProgramsFoundInPath) {
  auto child = Child::spawn({.program = "sh",
                             .args = {"-c", "echo hidden"},
                             .stdout_mode = Output::Discard,
                             .stderr_mode = Output::Discard});
  ASSERT_TRUE(child.ok()) << child.message();
  EXPECT_FALSE(child->take_stdout());
  EXPECT_EQ(*child->wait(), 0);
}

TEST(ChildProcess, StartFailuresCarryTheSystemMessage) {
  TempDir dir;
  auto missing = Child::spawn({.program = dir.path() / "nothing-here"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "No such file or directory");
  auto not_in_path = Child::spawn({.program = "tarnwick-no-such-program"});
  ASSERT_FALSE(not_in_path.ok());
  EXPECT_EQ(not_in_path.message(), "No such file or directory");
  auto no_folder = Child::spawn({.program = "/bin/sh", .args = {"-c", "exit 0"}, .dir = dir.path() / "gone"});
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.message(), "No such file or directory");
}

TEST(ChildProcess, KillEndsTheWholeGroup) {
  Child child = shell("sleep 60 & echo $!; wait");
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  auto out = child.take_stdout();
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const pid_t grandchild = std::stoi(line);

  auto running = child.try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child.kill().ok());
  EXPECT_EQ(*child.wait(), 128 + SIGKILL);
  EXPECT_TRUE(wait_until([&] { return ended(grandchild); }));
  // Killing an ended child is no error.
  EXPECT_TRUE(child.kill().ok());
}

TEST(ChildProcess, NoDescriptorOfTheProgramLeaksIntoTheChild) {
  TempDir dir;
  const int fd = ::open((dir.path() / "open-file").c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC
  ASSERT_GE(fd, 3);
  Child child = shell("[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo leaked || echo clean");
  EXPECT_EQ(read_all(child.take_stdout()), "clean\n");
  ::close(fd);
}

TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
  std::optional<Child> child;
  std::thread([&] { child = shell("sleep 60"); }).join();
  // A death signal bound to that thread would have ended it by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto state = child->try_wait();
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->has_value());
}

TEST(ChildProcess, EndsWithTheProgramThatStartedIt) {
  auto helper = Child::spawn({.program = TW_SPAWN_HELPER});
  ASSERT_TRUE(helper.ok()) << helper.message();
  const std::string out = read_all(helper->take_stdout());
  ASSERT_EQ(*helper->wait(), 0);
  const pid_t orphan = std::stoi(out);
  EXPECT_TRUE(wait_until([&] { return ended(orphan); }));
}

TEST(ChildProcess, DroppingARunningChildKillsIt) {
  pid_t pid = -1;
  {
    Child child = shell("sleep 60");
    pid = child.pid();
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

}  // namespace
