// The running-game scan: which wanted executables run, from which process, and their icons;
// over a made-up process list and over real child processes read from /proc.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/procscan/procscan.h"
#include "src/apps/scan.h"
#include "tests/apps_support.h"
#include "tests/launcher_support.h"

extern char** environ;

namespace {

using platform::FakeProcessSource;
using platform::ProcessImage;

void write_file(const std::filesystem::path& path, const base::Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(AppsScanTest, LowerCaseIsFullUnicode) {
  EXPECT_EQ(tarnwick::lower_text("Game.EXE"), "game.exe");
  // Full mappings: a word-final capital sigma, and one character that becomes two.
  EXPECT_EQ(tarnwick::lower_text("ÄÖÜ-ΣΑΣ-Жук.exe"), "äöü-σας-жук.exe");
  EXPECT_EQ(tarnwick::lower_text("\u0130stanbul.EXE"), "i\u0307stanbul.exe");
  EXPECT_EQ(tarnwick::lower_text("bad\xFFname"), "bad\xEF\xBF\xBDname");  // U+FFFD
}

TEST(AppsScanTest, PickRunningTakesTheFirstUserCopyOfEachWantedName) {
  FakeProcessSource src(/*own_pid=*/50);
  src.add(10, "/usr/lib/steam/game.exe");       // system folders, whatever follows
  src.add(11, "/usr/lib64/game.exe");           // a plain prefix: /usr/lib64 is /usr/lib...
  src.add(12, "/libfoo/game.exe");              // ... and /libfoo is /lib...
  src.add(13, "/USR/SBIN/game.exe");            // compared lower-cased
  src.add(14, "/sbin/game.exe");
  src.add(15, "/usr/libexec/game.exe");
  src.add(30, "C:\\windows\\system32\\explorer.exe", /*wine=*/true);  // Wine's own, any case
  src.add(31, "c:\\Windows\\System32\\Game.exe", true);
  src.add(32, "C:\\WindowsApps\\racer.exe", true);  // a plain prefix here too
  src.add(20, "/home/u/Games/GAME.EXE");        // the first user copy
  src.add(21, "/home/u/other/game.exe");        // a second copy loses
  src.add(50, "/home/u/tarnwick/launcher.exe");  // the program itself
  src.add(60, "C:\\Games\\Racer.exe", /*wine=*/true);
  src.add(61, "/opt/dir\\racer.exe");            // not Wine: a backslash is part of the name
  src.add(62, "Z:/home/u/Shooter.exe", true);
  src.add(63, "C:\\Games\\", true);              // no file name
  src.add(64, "/home/u/unwanted.exe");

  const std::set<std::string> wanted = {"game.exe", "launcher.exe", "racer.exe",     "shooter.exe",
                                        "",         "dir\\racer.exe", "explorer.exe"};
  const auto picked = tarnwick::pick_running(wanted, src.snapshot(), src.own_pid());
  std::map<std::string, int> pids;
  for (const auto& [name, p] : picked) pids[name] = p.pid;
  EXPECT_EQ(pids, (std::map<std::string, int>{{"game.exe", 20}, {"racer.exe", 60}, {"shooter.exe", 62},
                                               {"dir\\racer.exe", 61}}));
  EXPECT_EQ(picked.at("game.exe").image, "/home/u/Games/GAME.EXE");
}

TEST(AppsScanTest, ExecutablePathOfNativeAndWineProcesses) {
  const ProcessImage native{1, "/opt/game/Game.exe", false};
  const ProcessImage wine{2, "C:\\Games\\Game.exe", true};
  const ProcessImage wine_unix{3, "/home/u/.wine/drive_c/Game.exe", true};
  const std::vector<std::string> maps = {"/usr/lib/wine/x86_64-unix/ntdll.so", "/home/u/.wine/drive_c/Games/GAME.exe",
                                         "/home/u/.wine/drive_c/Games/game.exe"};
  EXPECT_EQ(tarnwick::executable_path(native, {}), "/opt/game/Game.exe");
  EXPECT_EQ(tarnwick::executable_path(wine, maps), "/home/u/.wine/drive_c/Games/GAME.exe");
  EXPECT_EQ(tarnwick::executable_path(wine, {}), std::nullopt);
  EXPECT_EQ(tarnwick::executable_path(wine_unix, {}), "/home/u/.wine/drive_c/Game.exe");
}

TEST(AppsScanTest, ScanGivesIconsOfWantedProcessesThatHaveThem) {
  launcher_test::TempDir dir;
  const auto game = dir.path() / "drive_c" / "Game.exe";
  write_file(game, apps_test::simple_icon_pe());
  const auto elf = std::filesystem::read_symlink("/proc/self/exe").string();

  FakeProcessSource src(1);
  src.add(5, "/opt/tool", false);
  src.add(6, "C:\\Game.exe", true, {game.string()});
  src.add(7, elf, false);                           // wanted, but no icon
  src.add(8, "C:\\Other.exe", true, {game.string()});  // not wanted
  const std::string elf_name = tarnwick::lower_text(std::filesystem::path(elf).filename().string());

  auto found = tarnwick::scan_running_apps({"game.exe", elf_name, "missing.exe"}, src);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "game.exe");
  EXPECT_EQ(found[0].icon, tarnwick::exe_icon_data_url(game).value());
  // Mappings are read only for the Wine process that was picked.
  EXPECT_EQ(src.mappings_asked(), std::vector<int>{6});

  // Nothing wanted: the process list is not even read.
  FakeProcessSource idle(1);
  EXPECT_TRUE(tarnwick::scan_running_apps({}, idle).empty());
  EXPECT_EQ(idle.snapshots(), 0);
}

// ---- Real processes ----

// A copy of the stand-in game running with the given first argument (and arguments), ended
// when the test ends.
class Child {
 public:
  Child(const std::filesystem::path& exe, std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = 0;
    // A copy just written may still be open for writing in a process forked meanwhile.
    for (int attempt = 0; attempt < 50; ++attempt) {
      rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
      if (rc != ETXTBSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << exe;
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) pid_ = -1;
  }
  ~Child() {
    ::close(stdin_);
    ::close(stdout_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Waits (generously) for its "ready".
  bool ready() {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[16];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got == "ready\n";
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

std::filesystem::path copy_sleeper(const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(APPS_SLEEPER, to);
  std::filesystem::permissions(to, std::filesystem::perms::owner_all);
  return to;
}

// Names are made unique to this test process: other test processes may scan at the same time.
std::string unique(std::string_view stem) { return std::string(stem) + "-" + std::to_string(::getpid()); }

TEST(AppsProcTest, FindsRunningCopiesByLowerCaseFileName) {
  launcher_test::TempDir dir;
  const std::string file = unique("Game") + ".EXE";
  const auto a = copy_sleeper(dir.path() / "a" / file);
  const auto b = copy_sleeper(dir.path() / "b" / file);
  Child first(a, {a.string()});
  Child second(b, {b.string()});
  ASSERT_TRUE(first.ready());
  ASSERT_TRUE(second.ready());

  const auto source = platform::linux_process_source();
  const auto snapshot = source->snapshot();
  ASSERT_TRUE(std::is_sorted(snapshot.begin(), snapshot.end(),
                             [](const ProcessImage& x, const ProcessImage& y) { return x.pid < y.pid; }));
  auto find = [&](pid_t pid) -> const ProcessImage* {
    for (const auto& p : snapshot)
      if (p.pid == pid) return &p;
    return nullptr;
  };
  ASSERT_NE(find(first.pid()), nullptr);
  EXPECT_EQ(find(first.pid())->image, a.string());
  EXPECT_FALSE(find(first.pid())->wine);
  ASSERT_NE(find(second.pid()), nullptr);
  EXPECT_EQ(source->own_pid(), ::getpid());
  ASSERT_NE(find(::getpid()), nullptr);

  // This test program is wanted too, but its own process never counts. (Other test programs
  // of the same name may run beside this one: only this one and its children are looked at.)
  std::vector<ProcessImage> ours;
  for (pid_t pid : {::getpid(), first.pid(), second.pid()}) ours.push_back(*find(pid));
  std::sort(ours.begin(), ours.end(), [](const ProcessImage& x, const ProcessImage& y) { return x.pid < y.pid; });
  const auto own_name = tarnwick::lower_text(std::filesystem::read_symlink("/proc/self/exe").filename().string());
  const std::string wanted = tarnwick::lower_text(file);
  const auto picked = tarnwick::pick_running({wanted, own_name}, ours, source->own_pid());
  ASSERT_EQ(picked.size(), 1u);
  // The copy listed first (the lower id) wins.
  const pid_t winner = std::min(first.pid(), second.pid());
  EXPECT_EQ(picked.at(wanted).pid, winner);
  EXPECT_EQ(picked.at(wanted).image, (winner == first.pid() ? a : b).string());

  // Native executables here are ELF files: running, but without an icon.
  EXPECT_TRUE(tarnwick::scan_running_apps({wanted}, *source).empty());
}

TEST(AppsProcTest, WineProcessIsNamedByItsFirstArgumentAndReadFromItsMapping) {
  launcher_test::TempDir dir;
  const std::string name = unique("Tarn Game");
  const auto loader = copy_sleeper(dir.path() / "wine" / "bin" / "wine64-preloader");
  const auto program = dir.path() / "prefix" / "drive_c" / "Games" / (tarnwick::lower_text(name) + ".EXE");
  write_file(program, apps_test::simple_icon_pe({1, 2, 3, 255}));
  const std::string first_arg = "C:\\Games\\" + name + ".exe";
  Child game(loader, {first_arg, program.string()});
  ASSERT_TRUE(game.ready());

  const auto source = platform::linux_process_source();
  bool listed = false;
  for (const auto& p : source->snapshot()) {
    if (p.pid != game.pid()) continue;
    listed = true;
    EXPECT_EQ(p.image, first_arg);
    EXPECT_TRUE(p.wine);
  }
  EXPECT_TRUE(listed);

  const std::string wanted = tarnwick::lower_text(name + ".exe");
  const auto found = tarnwick::scan_running_apps({wanted, "absent.exe"}, *source);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, wanted);
  EXPECT_EQ(found[0].icon, tarnwick::exe_icon_data_url(program).value());
}

TEST(AppsProcTest, WineLoaderNames) {
  for (const char* p : {"/usr/lib/wine/wine64", "/usr/bin/wine", "/opt/proton/files/bin/wine-preloader", "wine64-preloader"})
    EXPECT_TRUE(platform::is_wine_loader(p)) << p;
  for (const char* p : {"/usr/bin/winecfg", "/usr/bin/wine64/game", "/opt/wine64x", ""})
    EXPECT_FALSE(platform::is_wine_loader(p)) << p;
}

TEST(AppsProcTest, MappedFilesOfAProcess) {
  const auto source = platform::linux_process_source();
  const auto own = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto files = source->mapped_files(::getpid());
  EXPECT_NE(std::find(files.begin(), files.end(), own), files.end());
  for (const auto& f : files) EXPECT_TRUE(f.starts_with('/')) << f;
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), files.size());
  EXPECT_TRUE(source->mapped_files(-1).empty());
}

}  // namespace
