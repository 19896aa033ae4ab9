#include "platform/net/socket_owner.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fs/file.h"

namespace platform::net {
namespace {

namespace ip = boost::asio::ip;
using platform::fs::system_message;
using platform::fs::UniqueFd;

// The IPv4 end of a mixed pair as the kernel reads it in an IPv6 request.
ip::address as_v6(const ip::address& a) {
  return a.is_v4() ? ip::address(ip::make_address_v6(ip::v4_mapped, a.to_v4())) : a;
}

void put_address(const ip::address& a, __be32 (&out)[4]) {
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    const auto bytes = a.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

DiagRequest diag_request(SocketEnd local, SocketEnd remote) {
  if (local.address.is_v6() != remote.address.is_v6()) {
    local.address = as_v6(local.address);
    remote.address = as_v6(remote.address);
  }
  DiagRequest r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: an exact lookup of one socket, not a walk of the tables.
  r.header.nlmsg_flags = NLM_F_REQUEST;
  r.header.nlmsg_seq = 1;
  const bool v6 = local.address.is_v6();
  r.body.sdiag_family = v6 ? AF_INET6 : AF_INET;
  r.body.sdiag_protocol = IPPROTO_TCP;
  r.body.idiag_states = ~0U;
  r.body.id.idiag_sport = htons(local.port);
  r.body.id.idiag_dport = htons(remote.port);
  put_address(local.address, r.body.id.idiag_src);
  put_address(remote.address, r.body.id.idiag_dst);
  r.body.id.idiag_if = v6 ? static_cast<__u32>(local.address.to_v6().scope_id()) : 0;
  r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

base::Error kernel_failure(int err) {
  return base::error("the kernel cannot tell who owns a socket: " + system_message(err));
}

// The one answer to the request: the socket, none for "no such socket", or an error.
base::Result<std::optional<SocketOwner>> read_answer(int fd) {
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kernel_failure(errno);
    if (from.nl_pid != 0) continue;  // only the kernel answers
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return kernel_failure(EPROTO);
        const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == ENOENT) return std::optional<SocketOwner>();
        return kernel_failure(err);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      return std::optional<SocketOwner>(SocketOwner{m->idiag_uid, m->idiag_inode});
    }
  }
}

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
  const UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return kernel_failure(errno);
  // The kernel answers at once; the bound only keeps a broken answer from hanging the caller.
  const timeval limit{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const DiagRequest request = diag_request(local, remote);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = 0;
  do {
    sent = ::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return kernel_failure(sent < 0 ? errno : EIO);
  return read_answer(fd.get());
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
  // The address as connected (a connection to 0.0.0.0 reaches 127.0.0.1), from our end with
  // port 0: no connection matches that, so the kernel names the listener.
  auto listener = tcp_socket_owner(served, SocketEnd{ours.address, 0});
  if (!listener || *listener) return listener;
  // Something took the connection that the lookup does not find: a kernel without TCP's
  // inet_diag answers "none" to every question, even about our own end.
  auto own = tcp_socket_owner(ours, served);
  if (!own) return own.error();
  if (!*own) return kernel_failure(ENOENT);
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
