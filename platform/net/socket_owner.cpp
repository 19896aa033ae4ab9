#include "platform/net/socket_owner.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "platform/fs/file.h"
#include "platform/net/sock_diag.h"

namespace platform::net {
namespace {

namespace ip = boost::asio::ip;
using platform::fs::UniqueFd;

// One end of `fd` (its own with getsockname, the other with getpeername), as asio reads it.
template <class Get>
std::optional<ip::tcp::endpoint> end_of(int fd, Get get) {
  ip::tcp::endpoint end;
  socklen_t len = static_cast<socklen_t>(end.capacity());
  if (get(fd, end.data(), &len) != 0) return std::nullopt;
  end.resize(len);
  return end;
}

// A connection to `address` within `timeout`; an empty descriptor when none was made.
UniqueFd connect_within(const SocketEnd& address, std::chrono::milliseconds timeout) {
  const ip::tcp::endpoint to(address.address, address.port);
  UniqueFd fd(::socket(to.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (::connect(fd.get(), to.data(), static_cast<socklen_t>(to.size())) == 0) return fd;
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
  const auto mine = end_of(fd.get(), ::getsockname);
  const auto peer = end_of(fd.get(), ::getpeername);
  if (!mine || !peer) return std::optional<SocketOwner>();  // the connection went again at once: nothing serves it
  auto diag = SocketDiag::open();
  if (!diag) return diag.error();
  // The address as connected (a connection to 0.0.0.0 reaches 127.0.0.1).
  auto listener = diag->listener(SocketEnds{peer->address(), peer->port(), mine->address(), mine->port()});
  if (!listener || *listener) return listener;
  // Something took the connection that the lookup does not find: a kernel without TCP's
  // socket diagnostics answers "none" to every question.
  if (!diag->able(SocketKind::tcp)) return base::error("the kernel cannot tell who owns a socket");
  return base::error("the kernel does not name the listener that took a connection to " +
                     peer->address().to_string() + ":" + std::to_string(peer->port()));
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
