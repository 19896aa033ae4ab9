// The sing-box child and the launcher log, against the stand-in process (and, where a test
// needs output the stand-in does not make, a small shell script in its place).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "src/singbox/output.h"
#include "tests/engine_start_support.h"

namespace {

using namespace engine_test;
namespace fs = std::filesystem;

// A child of ours that has ended and can be reaped; it is left waitable.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Digits as "9", the sign of a UTC offset as "+": the shape of a time text.
std::string shape(std::string text) {
  for (char& c : text) {
    if (c >= '0' && c <= '9') c = '9';
    if (c == '-' && &c == &text.front()) c = '+';
  }
  return text;
}

bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

class SingBoxChild : public ::testing::Test {
 protected:
  TempDir dir;
  tarnwick::SingBox singbox;
  // One boost run's sing-box.
  tarnwick::SingBoxChild child{singbox};
  fs::path config = dir.path() / "run-config.json";
  fs::path record = dir.path() / "runs.jsonl";

  SingBoxChild() {
    singbox.exe = stand_in_path();
    singbox.dir = dir.path() / "base" / "nested";  // made by the start
    singbox.log_path = singbox.dir / "sing-box.log";
    write_file(config, base::dump_json(
                           {{"experimental", {{"clash_api", {{"external_controller", random_loopback() + ":9090"}}}}}}));
    script({});
  }

  void script(base::Json s) {
    s["record"] = record.string();
    StandInScript::get().write(s);
  }
  std::size_t run_count() const {
    const std::string text = read_file(record).value_or("");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::string log() const { return read_file(singbox.log_path).value_or(""); }
  pid_t child_pid() { return child.pid().value_or(-1); }
  std::optional<std::int32_t> wait_for_exit() {
    std::optional<std::int32_t> code;
    wait_until([&] { return (code = child.exit_code()).has_value(); });
    return code;
  }
  // A shell script in place of sing-box.
  void use_script(const std::string& body) {
    const fs::path exe = dir.path() / "fake-sing-box";
    write_file(exe, "#!/bin/sh\n" + body);
    fs::permissions(exe, fs::perms::owner_all);
    singbox.exe = exe;
  }
};

TEST_F(SingBoxChild, SecondStartWhileRunningTouchesNothing) {
  ASSERT_TRUE(child.start(config).ok());
  ASSERT_TRUE(wait_until([&] { return log().find("sing-box started") != std::string::npos; }));
  child.log_line("kept");
  const std::string before = log();
  const pid_t pid = child_pid();

  ASSERT_TRUE(child.start(config).ok());
  EXPECT_EQ(run_count(), 1u);
  EXPECT_EQ(child_pid(), pid);
  EXPECT_EQ(log(), before);
}

// The stand-in's record of a run holds the configuration and its secrets, whatever the mask.
TEST_F(SingBoxChild, TheRunRecordIsTheOwnersAloneUnderAnOpenMask) {
  const mode_t old_mask = ::umask(0);
  const bool started = child.start(config).ok();
  ::umask(old_mask);
  ASSERT_TRUE(started);
  ASSERT_TRUE(wait_until([&] { return run_count() == 1; }));
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SingBoxChild, StartAfterTheChildEndedStartsAnewOnAnEmptyLog) {
  script({{"exitCode", 4}, {"exitAfterMs", 100}});
  ASSERT_TRUE(child.start(config).ok());
  const pid_t first = child_pid();
  ASSERT_TRUE(wait_until([&] { return has_exited(first); }));
  child.log_line("from the first run");
  ASSERT_NE(log().find("from the first run"), std::string::npos);

  script({});
  ASSERT_TRUE(child.start(config).ok());
  EXPECT_TRUE(wait_until([&] { return run_count() == 2; }));
  EXPECT_NE(child_pid(), first);
  EXPECT_EQ(log().find("from the first run"), std::string::npos);
}

// sing-box's output never lands in a file that a planted name points at (a link, or a
// second name of a file of root's): the name gets a log of its own, and the file stays.
TEST_F(SingBoxChild, TheLogIsAFileOfItsOwnWhateverItsNameWasBefore) {
  const fs::path precious = dir.path() / "precious";
  const struct {
    const char* name;
    void (*plant)(const fs::path& target, const fs::path& name);
  } cases[] = {
      {"symbolic link", [](const fs::path& t, const fs::path& n) { fs::create_symlink(t, n); }},
      {"hard link", [](const fs::path& t, const fs::path& n) { fs::create_hard_link(t, n); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    child.stop();
    fs::remove_all(singbox.dir);
    fs::create_directories(singbox.dir);
    write_file(precious, "keep me\n");
    c.plant(precious, singbox.log_path);

    ASSERT_TRUE(child.start(config).ok());
    ASSERT_TRUE(wait_until([&] { return log().find("sing-box started") != std::string::npos; }));
    child.log_line("a line of ours");
    EXPECT_EQ(read_file(precious), "keep me\n");
    struct stat st {};
    ASSERT_EQ(::lstat(singbox.log_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_NE(log().find("a line of ours"), std::string::npos);
  }
}

TEST_F(SingBoxChild, ExitCodeIsGivenOnceThenNone) {
  struct Case {
    std::string name;
    base::Json script;
    bool kill_it;
    std::int32_t code;
  };
  for (const Case& c : std::vector<Case>{{"own exit", {{"exitCode", 7}}, false, 7},
                                          {"killed by a signal", base::Json::object(), true, 128 + SIGKILL}}) {
    SCOPED_TRACE(c.name);
    script(c.script);
    ASSERT_TRUE(child.start(config).ok());
    if (c.kill_it) {
      ASSERT_EQ(child.exit_code(), std::nullopt);  // running
      ::kill(child_pid(), SIGKILL);
    }
    EXPECT_EQ(wait_for_exit(), c.code);
    EXPECT_EQ(child.exit_code(), std::nullopt);
    EXPECT_EQ(child_pid(), -1);
  }
}

TEST_F(SingBoxChild, ExitCodeComesWhileTheReadersStillDrainAndTheTailIsCompleteAfterThem) {
  // Something the child started holds its output open after the child has ended, until the test
  // lets it write its line and go.
  const fs::path gate = dir.path() / "gate";
  use_script("echo first\n"
             "(i=0; while [ ! -e '" + gate.string() + "' ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done\n"
             " echo 'helper: last words') &\n"
             "exit 5\n");
  ASSERT_TRUE(child.start(config).ok());
  std::optional<tarnwick::SingBoxExit> exit;
  ASSERT_TRUE(wait_until([&] { return (exit = child.take_exit()).has_value(); }));
  EXPECT_EQ(exit->code, 5);
  EXPECT_EQ(child_pid(), -1);
  // The query did not wait for the readers: they are still copying.
  EXPECT_FALSE(exit->output_done());
  EXPECT_EQ(log().find("helper"), std::string::npos);

  write_file(gate, "");
  ASSERT_TRUE(exit->wait_for_output(std::chrono::seconds(20)));
  EXPECT_TRUE(exit->output_done());
  EXPECT_EQ(tarnwick::log_tail(singbox.log_path), "first\nhelper: last words");
}

// Each boost run has a child object of its own. An older run that ends leaves its open log in the
// record, a newer run takes it over; the ended one starts nothing more, and neither its stop nor
// its exit query touches the newer run's child or log.
TEST_F(SingBoxChild, AChildServesOnlyTheStartItWasStartedFor) {
  ASSERT_TRUE(child.start(config).ok());
  ASSERT_TRUE(wait_until([&] { return log().find("sing-box started") != std::string::npos; }));
  const pid_t first = child_pid();
  // Its own start again: kept as it is.
  EXPECT_TRUE(child.start(config).ok());
  EXPECT_EQ(child_pid(), first);

  // The newer run: the open log is its own now, the older run's child is ended (reaped, not a
  // zombie) and its lines no longer reach the file.
  tarnwick::SingBoxChild newer(singbox);
  child.leave_log_open();
  newer.take_over_log();
  child.end();
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first)));
  EXPECT_EQ(child_pid(), -1);
  newer.log_line("taken over");
  child.log_line("from the ended run");
  EXPECT_NE(log().find(" Tarnwick: taken over\n"), std::string::npos);
  EXPECT_EQ(log().find("from the ended run"), std::string::npos);

  // The newer run's own child.
  ASSERT_TRUE(newer.start(config).ok());
  EXPECT_TRUE(wait_until([&] { return run_count() == 2; }));
  const pid_t second = newer.pid().value_or(-1);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  // The ended run neither starts another nor stops it, and leaves its log open.
  EXPECT_FALSE(child.start(config).ok());
  child.stop();
  EXPECT_EQ(newer.pid(), second);
  newer.log_line("still open");
  EXPECT_NE(log().find(" Tarnwick: still open\n"), std::string::npos);
  EXPECT_EQ(run_count(), 2u);

  // Once that child has ended, its exit is its own run's to take, and the ended run neither
  // starts another nor closes the log its last lines go to.
  ::kill(second, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return has_exited(second); }));
  EXPECT_EQ(child.take_exit(), std::nullopt);
  ASSERT_EQ(newer.pid(), second);
  const auto exit = newer.take_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 128 + SIGKILL);
  EXPECT_FALSE(child.start(config).ok());
  child.stop();
  newer.log_line("the newer log");
  EXPECT_NE(log().find(" Tarnwick: the newer log\n"), std::string::npos);
  newer.stop();
  EXPECT_EQ(newer.pid(), std::nullopt);
  newer.log_line("closed");
  EXPECT_EQ(log().find(" Tarnwick: closed\n"), std::string::npos);
  EXPECT_EQ(run_count(), 2u);
}

TEST_F(SingBoxChild, OutputReachesTheLogWithoutColoursAndWithTheLastUnendedLine) {
  script({{"lines", {{{"stream", "stdout"}, {"text", "\x1b[1;32mgreen\x1b[0m out"}},
                     {{"stream", "stderr"}, {"text", "err\r"}}}},
          {"exitCode", 0},
          {"exitAfterMs", 200},
          {"finalText", "last words\r"}});
  ASSERT_TRUE(child.start(config).ok());
  ASSERT_EQ(wait_for_exit(), 0);
  const std::string text = log();
  EXPECT_TRUE(has_line(text, "green out")) << text;
  EXPECT_TRUE(has_line(text, "err")) << text;
  EXPECT_TRUE(has_line(text, "INFO[0000] router: updated default interface")) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // Without its "\n" the last line keeps its "\r".
  EXPECT_TRUE(has_line(text, "last words\r")) << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(SingBoxChild, StopKillsTheChildWaitsForItAndClosesTheLog) {
  ASSERT_TRUE(child.start(config).ok());
  const pid_t pid = child_pid();
  child.stop();
  EXPECT_EQ(child_pid(), -1);
  // Reaped: the process is gone, not a zombie.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_EQ(child.exit_code(), std::nullopt);
  const std::string before = log();
  child.log_line("not in the file");
  EXPECT_EQ(log(), before);
}

TEST_F(SingBoxChild, StopWithoutAChildStillClosesTheLog) {
  script({{"exitCode", 0}, {"exitAfterMs", 50}});
  ASSERT_TRUE(child.start(config).ok());
  ASSERT_EQ(wait_for_exit(), 0);
  // Ended by itself: the log stays open.
  child.log_line("still open");
  EXPECT_NE(log().find(" Tarnwick: still open\n"), std::string::npos);
  child.stop();
  child.log_line("closed now");
  EXPECT_EQ(log().find("closed now"), std::string::npos);
}

TEST_F(SingBoxChild, StartFailuresNameTheReason) {
  singbox.exe = dir.path() / "missing" / "sing-box";
  auto missing = child.start(config);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "could not start " + singbox.exe.string() + ": No such file or directory");

  write_file(dir.path() / "a-file", "");
  singbox.exe = stand_in_path();
  singbox.dir = dir.path() / "a-file" / "below";
  auto no_dir = child.start(config);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.message(), "Not a directory");
  EXPECT_EQ(child_pid(), -1);
}

TEST_F(SingBoxChild, AnUnreadableLineEndsLoggingButNotTheChild) {
  // Without anyone reading its output pipe after the bad line, the shell would die of SIGPIPE
  // (or block) on the lines that follow it: they are far more than a pipe holds.
  use_script(
      "printf 'good\\n'\n"
      "printf '\\377bad\\n'\n"
      "i=0; while [ $i -lt 20000 ]; do echo \"after $i\"; i=$((i+1)); done\n"
      "echo err-line >&2\n"
      "touch looped\n"
      "sleep 60\n");
  ASSERT_TRUE(child.start(config).ok());
  ASSERT_TRUE(wait_until([&] { return fs::exists(singbox.dir / "looped"); }));
  EXPECT_EQ(child.exit_code(), std::nullopt);
  ASSERT_TRUE(wait_until([&] { return log().find("err-line") != std::string::npos; }));
  EXPECT_TRUE(wait_until([&] { return log().find("good\n") != std::string::npos; }));
  EXPECT_EQ(log().find("after"), std::string::npos);
}

class LauncherLog : public ::testing::Test {
 protected:
  TempDir dir;
  tarnwick::SingBox singbox;
  tarnwick::SingBoxChild child{singbox};
  LauncherLog() {
    singbox.dir = dir.path();
    singbox.log_path = dir.path() / "sing-box.log";
  }
};

TEST_F(LauncherLog, LineWithoutSingBoxGoesOnlyToTheEventList) {
  child.log_line("only in memory");
  EXPECT_FALSE(fs::exists(singbox.log_path));
  const auto events = tarnwick::take_events(singbox);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "only in memory");
  EXPECT_EQ(shape(events[0].at), "9999-99-99T99:99:99Z");
}

TEST_F(LauncherLog, LineInTheFileCarriesTheLocalTime) {
  // A program that prints nothing, started as sing-box is: the start opens the log.
  singbox.exe = "true";
  ASSERT_TRUE(child.start(dir.path() / "run-config.json").ok());
  child.log_line("hello: world");
  EXPECT_EQ(shape(read_file(singbox.log_path).value_or("")), "+9999 9999-99-99 99:99:99 Tarnwick: hello: world\n");
}

TEST_F(LauncherLog, EventListKeepsTheNewestFiftyAndIsTakenWhole) {
  for (int i = 1; i <= 51; ++i) child.log_line("line " + std::to_string(i));
  const auto events = tarnwick::take_events(singbox);
  ASSERT_EQ(events.size(), 50u);
  EXPECT_EQ(events.front().text, "line 2");
  EXPECT_EQ(events.back().text, "line 51");
  EXPECT_TRUE(tarnwick::take_events(singbox).empty());
}

TEST_F(LauncherLog, TailHoldsTheLastSixLinesWithText) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ""},
      {"empty", "", ""},
      {"three lines", "a\nb\nc\n", "a\nb\nc"},
      {"last line without a line end", "a\nb", "a\nb"},
      {"eight lines", "1\n2\n3\n4\n5\n6\n7\n8\n", "3\n4\n5\n6\n7\n8"},
      {"blank lines skipped", "1\n2\n3\n4\n5\n6\n7\n\n   \n\t\n\xC2\xA0\n", "2\n3\n4\n5\n6\n7"},
      {"lines kept untrimmed", "  a  \n\tb\n", "  a  \n\tb"},
      {"windows line ends", "a\r\nb\r\n\r\n", "a\nb"},
      {"not UTF-8", "a\n\xFF\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / ("log-" + std::to_string(&c - cases.data()));
    if (c.file) write_file(path, *c.file);
    EXPECT_EQ(tarnwick::log_tail(path), c.tail);
  }
}

TEST(ColourSequences, AreRemoved) {
  const std::string esc = "\x1b";
  struct Case {
    std::string line;
    std::string out;
  };
  const std::vector<Case> cases = {
      {esc + "[1;32mINFO" + esc + "[0m started", "INFO started"},
      {"plain text", "plain text"},
      {"a " + esc + "x b", "a " + esc + "x b"},             // ESC without "[" is kept
      {"end " + esc, "end " + esc},                         // ESC as the last character
      {esc + esc + "[31mred", esc + "red"},                 // the second ESC starts a sequence
      {"x" + esc + "[1~y" + esc + "[2;3Hz", "xz"},          // "~" is no final letter: runs on to "H"
      {"cut " + esc + "[12;34", "cut "},                    // no letter before the end
      {"\xE1\x80\x80 " + esc + "[0m\xE1\x80\x81", "\xE1\x80\x80 \xE1\x80\x81"},  // Burmese kept
      // A lone ESC kept before a removed sequence never joins the "[" after it into a new one.
      {esc + esc + "[36m[36mI", "I"},
      {esc + esc + esc + "[1m[2m[3mX", "X"},
      {esc + esc + "[0m[", ""},
      {"a" + esc + esc + "[0m" + esc + "[1m[2mb", "ab"},
  };
  for (const auto& c : cases) {
    const std::string out = tarnwick::strip_colour_sequences(c.line);
    EXPECT_EQ(out, c.out);
    // Nothing is left to remove.
    EXPECT_EQ(out.find(esc + "["), std::string::npos) << out;
    EXPECT_EQ(tarnwick::strip_colour_sequences(out), out);
  }
}

}  // namespace
