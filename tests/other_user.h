// A second local user for the tests: "nobody" (uid 65534), reached by a forked child that gives
// up root. Its sockets are its own (the kernel records the creator), so a listener it makes and
// hands over stays another user's in this process. Only root can become another user: tests
// that need one skip without it. And a squatter: a listener that answers every request with
// 200 and keeps everything it was sent, the program a local attacker would run.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <type_traits>

#include "platform/fs/file.h"

namespace other_user {

inline constexpr uid_t NOBODY = 65534;

inline bool can_become_another_user() { return ::geteuid() == 0; }

// Runs `act` (system calls only: the child of a threaded process) as nobody; whether it gave 0.
template <class Act>
bool as_nobody(Act act) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::syscall(SYS_setgid, NOBODY) != 0 || ::syscall(SYS_setuid, NOBODY) != 0) ::_exit(2);
    ::_exit(act());
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A forked child that becomes "nobody", does `act` (system calls only: it is the child of a
// threaded process), then runs `keep` over and over (none: it waits) until released, holding
// what it opened, so that the parent can judge its sockets while they exist.
class AsNobody {
 public:
  static constexpr uid_t UID = NOBODY;
  // `act` gives 0 when it did its part.
  template <class Act, class Keep = std::nullptr_t>
  explicit AsNobody(Act act, Keep keep = nullptr) {
    if (::pipe(done_) != 0 || ::pipe(release_) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      if (::syscall(SYS_setgid, UID) != 0 || ::syscall(SYS_setuid, UID) != 0) ::_exit(2);
      if (const int failed = act()) ::_exit(failed);
      char c = 1;
      if (::write(done_[1], &c, 1) != 1) ::_exit(3);
      pollfd released{release_[0], POLLIN, 0};
      if constexpr (std::is_same_v<Keep, std::nullptr_t>) {
        (void)::poll(&released, 1, -1);
      } else {
        while (::poll(&released, 1, 0) == 0) keep();
      }
      ::_exit(0);
    }
    // The child's ends: a child that fails ends the parent's wait.
    ::close(done_[1]);
    ::close(release_[0]);
  }
  ~AsNobody() { release(); }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;

  // Waits until the child has done its part; false when it failed.
  bool acted() {
    char c = 0;
    return child_ > 0 && ::read(done_[0], &c, 1) == 1;
  }
  // Lets the child end; its exit status (0 when all went as planned).
  int release() {
    if (child_ <= 0) return -1;
    char c = 1;
    (void)::write(release_[1], &c, 1);
    int status = 0;
    ::waitpid(std::exchange(child_, 0), &status, 0);
    ::close(done_[0]);
    ::close(release_[1]);
    return status;
  }

 private:
  pid_t child_ = -1;
  int done_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

// The port a socket is bound to; 0 when it has none.
inline std::uint16_t port_of(int fd) {
  sockaddr_in at{};
  socklen_t len = sizeof at;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0 ? ntohs(at.sin_port) : 0;
}

// A one-byte message with room for one descriptor, as a socket pair hands one over.
struct OneDescriptor {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  OneDescriptor() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  OneDescriptor(const OneDescriptor&) = delete;
  OneDescriptor& operator=(const OneDescriptor&) = delete;
};

// A TCP listener on `ip`:`port` (0: any free port) made by nobody, or by this process itself
// with `as_self`, and held by this process; empty when it could not be made.
inline platform::fs::UniqueFd listener_at(const std::string& ip, std::uint16_t port, bool as_self = false) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &at.sin_addr) != 1) return {};
  auto make = [&at]() -> int {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 64) != 0) return -1;
    return fd;
  };
  if (as_self) return platform::fs::UniqueFd(make());

  // Made by the child, handed over through a socket pair.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  const platform::fs::UniqueFd mine(pair[0]), theirs(pair[1]);
  const bool sent = as_nobody([&]() -> int {
    const int fd = make();
    if (fd < 0) return 3;
    OneDescriptor out;
    cmsghdr* c = CMSG_FIRSTHDR(&out.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(theirs.get(), &out.msg, 0) == 1 ? 0 : 4;
  });
  if (!sent) return {};
  OneDescriptor in;
  if (::recvmsg(mine.get(), &in.msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1) return {};
  const cmsghdr* c = CMSG_FIRSTHDR(&in.msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return {};
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return platform::fs::UniqueFd(fd);
}

// Serves a listener on a thread of its own: every connection's bytes are kept, and each
// request gets "200 {}" (so a client that trusts any answer goes on to its next request).
class Squatter {
 public:
  explicit Squatter(platform::fs::UniqueFd listener) : listener_(std::move(listener)) {
    if (listener_) thread_ = std::thread([this] { serve(); });
  }
  ~Squatter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return static_cast<bool>(listener_); }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const platform::fs::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      ++connections_;
      std::string got;
      char buf[4096];
      // A request's head has come once a blank line has; a connection that sends nothing
      // (a check of who listens) ends or goes quiet.
      for (;;) {
        pollfd q{conn.get(), POLLIN, 0};
        if (::poll(&q, 1, 300) != 1) break;
        const ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (got.find("\r\n\r\n") != std::string::npos) {
          static constexpr std::string_view answer =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
          (void)platform::fs::write_all(conn.get(), answer);
          break;
        }
      }
      std::lock_guard lock(mutex_);
      received_ += got;
    }
  }

  platform::fs::UniqueFd listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::string received_;
};

}  // namespace other_user
