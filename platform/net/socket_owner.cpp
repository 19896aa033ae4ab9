#include "platform/net/socket_owner.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fs/file.h"
#include "platform/net/sock_diag.h"

namespace platform::net {
namespace {

namespace ip = boost::asio::ip;
using platform::fs::UniqueFd;

SocketEnd socket_end(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &a.sin6_addr, bytes.size());
    return {ip::address_v6(bytes, a.sin6_scope_id), ntohs(a.sin6_port)};
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(s);
  ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), &a.sin_addr, bytes.size());
  return {ip::address_v4(bytes), ntohs(a.sin_port)};
}

sockaddr_storage socket_address(const SocketEnd& end, socklen_t& len) {
  sockaddr_storage s{};
  if (end.address.is_v6()) {
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(end.port);
    const auto bytes = end.address.to_v6().to_bytes();
    std::memcpy(&a.sin6_addr, bytes.data(), bytes.size());
    a.sin6_scope_id = static_cast<std::uint32_t>(end.address.to_v6().scope_id());
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    a.sin_port = htons(end.port);
    const auto bytes = end.address.to_v4().to_bytes();
    std::memcpy(&a.sin_addr, bytes.data(), bytes.size());
    len = sizeof a;
  }
  return s;
}

// A connection to `address` within `timeout`; an empty descriptor when none was made.
UniqueFd connect_within(const SocketEnd& address, std::chrono::milliseconds timeout) {
  socklen_t len = 0;
  const sockaddr_storage to = socket_address(address, len);
  UniqueFd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), len) == 0) return fd;
  if (errno != EINPROGRESS) return UniqueFd();
  pollfd p{fd.get(), POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  int err = 0;
  socklen_t err_len = sizeof err;
  if (ready != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) return UniqueFd();
  return fd;
}

}  // namespace

base::Result<std::optional<SocketOwner>> tcp_socket_owner(const SocketEnd& local, const SocketEnd& remote) {
  auto diag = SocketDiag::open();
  if (!diag) return diag.error();
  return diag->owner(SocketKind::tcp, SocketEnds{local.address, local.port, remote.address, remote.port});
}

base::Result<std::optional<SocketOwner>> tcp_server_owner(const SocketEnd& address, std::chrono::milliseconds timeout) {
  const UniqueFd fd = connect_within(address, timeout);
  if (!fd) return std::optional<SocketOwner>();
  sockaddr_storage mine{}, peer{};
  socklen_t mine_len = sizeof mine, peer_len = sizeof peer;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
      ::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return std::optional<SocketOwner>();  // the connection went again at once: nothing serves it
  const SocketEnd ours = socket_end(mine);
  const SocketEnd served = socket_end(peer);
  auto diag = SocketDiag::open();
  if (!diag) return diag.error();
  // The address as connected (a connection to 0.0.0.0 reaches 127.0.0.1).
  auto listener = diag->listener(SocketEnds{served.address, served.port, ours.address, ours.port});
  if (!listener || *listener) return listener;
  // Something took the connection that the lookup does not find: a kernel without TCP's
  // socket diagnostics answers "none" to every question.
  if (!diag->able(SocketKind::tcp)) return base::error("the kernel cannot tell who owns a socket");
  return base::error("the kernel does not name the listener that took a connection to " +
                     served.address.to_string() + ":" + std::to_string(served.port));
}

Holding process_holds_socket(pid_t pid, std::uint64_t inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno == EACCES || errno == EPERM ? Holding::Unreadable : Holding::DoesNotHold;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  Holding out = Holding::DoesNotHold;
  char target[64];
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
    if (n < 0) {
      if (errno == EACCES || errno == EPERM) out = Holding::Unreadable;
      continue;
    }
    if (static_cast<std::size_t>(n) == wanted.size() && std::memcmp(target, wanted.data(), wanted.size()) == 0) {
      out = Holding::Holds;
      break;
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace platform::net
