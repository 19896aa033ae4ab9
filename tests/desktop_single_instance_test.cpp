// One instance per user: the hand-over between two real processes, a socket left behind by a
// start that died, and the pieces of the protocol.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>

#include "base/json.h"
#include "platform/single_instance/single_instance.h"
#include "tests/desktop/child.h"
#include "tests/test_common.h"

namespace {

namespace si = platform::single_instance;
namespace fs = std::filesystem;

#ifndef TW_SINGLE_INSTANCE_PROBE
#error "the probe program's path is given by the build"
#endif

// A client of the socket that speaks for itself; -1 when it cannot connect.
int connect_to(const fs::path& sock) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A first start listening in a fresh folder, counting the hand-overs it hears.
struct Listening {
  test_common::TempDir dir;
  fs::path sock = dir.path() / "app.sock";
  std::atomic<int> calls{0};  // before the listener, which uses it until it stops
  base::Result<si::Acquired> first = si::acquire(sock, {});

  Listening() {
    if (first.ok() && first->primary()) first->listener->start([this](si::Handover) { ++calls; });
  }
  bool listening() const { return first.ok() && first->primary(); }
};

TEST(SingleInstance, ASecondProcessHandsOverAndEnds) {
  test_common::TempDir dir;
  const fs::path sock = dir.path() / "com.tarnwick.app.sock";
  fs::create_directories(dir.path() / "second place");

  desktop_test::Child first({TW_SINGLE_INSTANCE_PROBE, sock.string()}, dir.path());
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.wait_for("primary")) << "the first start did not come up";

  desktop_test::Child second({TW_SINGLE_INSTANCE_PROBE, sock.string(), "--flag", "two words", "ünï"},
                             dir.path() / "second place");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.line(), "handed over");
  EXPECT_EQ(second.wait(), 0);

  ASSERT_TRUE(first.wait_for("got ")) << "the first start heard nothing";
  const std::string line = first.seen().back().substr(4);
  auto handover = si::parse_handover(line);
  ASSERT_TRUE(handover) << line;
  EXPECT_EQ(handover->args, (std::vector<std::string>{"--flag", "two words", "ünï"}));
  EXPECT_EQ(fs::path(handover->cwd), fs::canonical(dir.path() / "second place"));
  EXPECT_EQ(first.wait(), 0);
  // The first start removed its socket when it ended.
  EXPECT_FALSE(fs::exists(sock));
}

TEST(SingleInstance, ASocketLeftByADeadStartIsTakenOver) {
  test_common::TempDir dir;
  const fs::path sock = dir.path() / "app.sock";
  // A bound socket whose process is gone: the file stays, nobody listens.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(sock));
  auto acquired = si::acquire(sock, {});
  ASSERT_TRUE(acquired.ok()) << acquired.message();
  EXPECT_TRUE(acquired->primary());
  // Owner only.
  EXPECT_EQ(fs::status(sock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write |
                                                                   fs::perms::owner_exec);
}

TEST(SingleInstance, InOneProcessTheHandOverReachesTheCallback) {
  test_common::TempDir dir;
  const fs::path sock = dir.path() / "app.sock";
  auto first = si::acquire(sock, {});
  ASSERT_TRUE(first.ok() && first->primary());
  std::mutex m;
  std::vector<si::Handover> got;
  first->listener->start([&](si::Handover h) {
    std::lock_guard lock(m);
    got.push_back(std::move(h));
  });

  for (int i = 0; i < 3; ++i) {
    auto later = si::acquire(sock, {{"n" + std::to_string(i)}, "/w"});
    ASSERT_TRUE(later.ok()) << later.message();
    EXPECT_FALSE(later->primary());
  }
  std::lock_guard lock(m);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], (si::Handover{{"n2"}, "/w"}));
}

TEST(SingleInstance, ForeignLinesAreIgnored) {
  Listening l;
  ASSERT_TRUE(l.listening());
  for (const char* junk : {"hello\n", "{\"args\":[1],\"cwd\":\"/\"}\n", "\n"}) {
    const int fd = connect_to(l.sock);
    ASSERT_GE(fd, 0);
    ASSERT_GT(::send(fd, junk, std::strlen(junk), 0), 0);
    ::shutdown(fd, SHUT_WR);
    char b[8];
    EXPECT_EQ(::recv(fd, b, sizeof b, 0), 0) << junk;  // closed without an answer
    ::close(fd);
  }
  // A good line still works afterwards.
  auto later = si::acquire(l.sock, {{"x"}, "/"});
  ASSERT_TRUE(later.ok());
  EXPECT_FALSE(later->primary());
  EXPECT_TRUE(test_common::wait_until([&] { return l.calls == 1; }));
}

// A shared runtime folder: another user listens at the socket. This start hands it nothing
// and becomes the instance itself, as when none ran.
TEST(SingleInstance, AListenerOfAnotherUserIsNoInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a listener as another user needs root";
  test_common::TempDir dir;
  const fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path sock = shared / "app.sock";

  desktop_test::Child other({TW_SINGLE_INSTANCE_PROBE, "--as-uid", "65534", sock.string()}, shared);
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(other.wait_for("primary")) << "the other user's listener did not come up";

  auto mine = si::acquire(sock, {{"--private-argument"}, "/home/me/private"});
  ASSERT_TRUE(mine.ok()) << mine.message();
  ASSERT_TRUE(mine->primary()) << "handed over to another user";
  std::atomic<int> heard{0};
  mine->listener->start([&](si::Handover) { ++heard; });
  // This user's next start now reaches this instance.
  auto later = si::acquire(sock, {{"x"}, "/"});
  ASSERT_TRUE(later.ok()) << later.message();
  EXPECT_FALSE(later->primary());
  EXPECT_TRUE(test_common::wait_until([&] { return heard == 1; }));

  // The other user's listener never heard a line.
  other.signal(SIGKILL);
  (void)other.wait();
  while (auto line = other.line(std::chrono::seconds(5))) EXPECT_NE(line->rfind("got ", 0), 0u) << *line;
  for (const auto& line : other.seen()) EXPECT_NE(line.rfind("got ", 0), 0u) << line;
}

// Peers that connect and stay silent are heard beside a real hand-over, which goes through at
// once, and are closed after a short while.
TEST(SingleInstance, SilentPeersDelayNoHandOver) {
  Listening l;
  ASSERT_TRUE(l.listening());
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(connect_to(l.sock));
    ASSERT_GE(silent.back(), 0);
  }
  // Each of them used to hold the listener for its whole read limit, one after the other.
  auto later = si::acquire(l.sock, {{"x"}, "/"});
  ASSERT_TRUE(later.ok()) << later.message();
  EXPECT_FALSE(later->primary());
  EXPECT_TRUE(test_common::wait_until([&] { return l.calls == 1; }, std::chrono::seconds(15)));

  for (int fd : silent) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30000), 1);
    char b;
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << "a silent peer is closed";
    ::close(fd);
  }
}

TEST(SingleInstance, Pieces) {
  EXPECT_EQ(si::socket_path("com.tarnwick.app", "/run/user/1000", "/home/u/.local/share/com.tarnwick.app"),
            fs::path("/run/user/1000/com.tarnwick.app.sock"));
  EXPECT_EQ(si::socket_path("com.tarnwick.app", std::nullopt, "/base"), fs::path("/base/com.tarnwick.app.sock"));
  EXPECT_EQ(si::socket_path("com.tarnwick.app", "", "/base"), fs::path("/base/com.tarnwick.app.sock"));
  EXPECT_EQ(si::socket_path("com.tarnwick.app", "relative", "/base"), fs::path("/base/com.tarnwick.app.sock"));

  const si::Handover h{{"a", "b c", "\"q\""}, "/x y"};
  const std::string line = si::handover_line(h);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(si::parse_handover(line), h);
  EXPECT_EQ(si::parse_handover(R"({"args":[],"cwd":""})"), (si::Handover{{}, ""}));
  for (const char* bad : {"", "[]", R"({"args":[]})", R"({"cwd":"/"})", R"({"args":"a","cwd":"/"})",
                          R"({"args":[null],"cwd":"/"})"})
    EXPECT_EQ(si::parse_handover(bad), std::nullopt) << bad;

  // A line nested too deep is no hand-over.
  const std::string deep = std::string(70000, '[') + std::string(70000, ']');
  EXPECT_EQ(si::parse_handover(R"({"args":[],"cwd":"/","x":)" + deep + "}"), std::nullopt);

  // A path too long for a Unix socket is an error, not a crash.
  EXPECT_FALSE(si::acquire(fs::path("/tmp") / std::string(200, 'x'), {}).ok());
}

}  // namespace
