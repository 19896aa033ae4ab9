#include "platform/net/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace platform::net {

namespace asio = boost::asio;

namespace {

asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

void put_address(const asio::ip::address& a, __be32 (&out)[4]) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), b.size());
  } else {
    const auto b = a.to_v6().to_bytes();
    std::memcpy(out, b.data(), b.size());
  }
}

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// The request for `ends`; none when its two ends are of different families (no socket has that).
std::optional<Request> request_for(SocketKind kind, const SocketEnds& ends, std::uint32_t seq) {
  const auto own = plain(ends.own), other = plain(ends.other);
  if (own.is_v4() != other.is_v4()) return std::nullopt;
  Request r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST;  // no NLM_F_DUMP: the one socket that matches exactly
  r.header.nlmsg_seq = seq;
  r.body.sdiag_family = own.is_v4() ? AF_INET : AF_INET6;
  r.body.sdiag_protocol = kind == SocketKind::tcp ? IPPROTO_TCP : IPPROTO_UDP;
  r.body.idiag_states = ~0u;
  r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // TCP's lookup reads the request as the socket holds it (source = its own end). UDP's reads
  // it as a datagram coming in: source = the sender's other side, destination = its own end.
  const bool as_held = kind == SocketKind::tcp;
  const auto& src = as_held ? own : other;
  const auto& dst = as_held ? other : own;
  r.body.id.idiag_sport = htons(as_held ? ends.own_port : ends.other_port);
  r.body.id.idiag_dport = htons(as_held ? ends.other_port : ends.own_port);
  put_address(src, r.body.id.idiag_src);
  put_address(dst, r.body.id.idiag_dst);
  return r;
}

// What the kernel found, when it is the live socket asked for: a closed connection's remains
// and a half-open one have no inode, and a listener is no connection (nor a connection a
// listener).
std::optional<SocketOwner> owner_in(const inet_diag_msg& m, SocketKind kind, std::uint16_t own_port, bool listening) {
  if (m.idiag_inode == 0 || ntohs(m.id.idiag_sport) != own_port) return std::nullopt;
  const bool listener = m.idiag_state == TCP_LISTEN || m.id.idiag_dport == 0;
  if (kind == SocketKind::tcp && listener != listening) return std::nullopt;
  return SocketOwner{static_cast<uid_t>(m.idiag_uid), m.idiag_inode};
}

std::uint64_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

sockaddr_in loopback_v4(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

base::Result<SocketDiag> SocketDiag::open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return base::error("no socket diagnostics: " + fs::system_message(errno));
  return SocketDiag(fs::UniqueFd(fd));
}

base::Result<std::optional<SocketOwner>> SocketDiag::owner(SocketKind kind, const SocketEnds& ends) {
  return ask(kind, ends, false);
}

base::Result<std::optional<SocketOwner>> SocketDiag::listener(const SocketEnds& ends) {
  // Port 0 on the other side: no connection has it, so the kernel's lookup falls through to
  // the listener that would take a new connection.
  SocketEnds asked = ends;
  asked.other_port = 0;
  return ask(SocketKind::tcp, asked, true);
}

base::Result<std::optional<SocketOwner>> SocketDiag::ask(SocketKind kind, const SocketEnds& ends, bool listening) {
  const std::uint32_t seq = ++seq_;
  const auto request = request_for(kind, ends, seq);
  if (!request) return std::optional<SocketOwner>();
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_.get(), &*request, sizeof *request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return base::error("socket diagnostics: " + fs::system_message(errno));
  alignas(nlmsghdr) std::array<char, 8192> buf;
  for (;;) {
    // The kernel has queued its answer by the time sendto returns; an empty socket means none
    // is coming.
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::error("socket diagnostics: no answer: " + fs::system_message(errno));
    auto len = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;  // the answer to an earlier question
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) return base::error("socket diagnostics: short error report");
        if (e->error == -ENOENT) return std::optional<SocketOwner>();
        return base::error("socket diagnostics: " + fs::system_message(-e->error));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return base::error("socket diagnostics: an answer of the wrong kind");
      inet_diag_msg m;
      std::memcpy(&m, NLMSG_DATA(h), sizeof m);
      return owner_in(m, kind, ends.own_port, listening);
    }
  }
}

bool SocketDiag::able(SocketKind kind) {
  const bool tcp = kind == SocketKind::tcp;
  const fs::UniqueFd probe(::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
  sockaddr_in self = loopback_v4(0);
  if (!probe || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) return false;
  const auto loopback = asio::ip::address_v4::loopback();
  SocketEnds ends{loopback, port_of(probe.get()), loopback, 9};
  fs::UniqueFd listener;
  if (tcp) {
    // A connection to a listener of our own: the probe is its connecting end.
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at = loopback_v4(0);
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener.get(), 1) != 0)
      return false;
    at.sin_port = htons(port_of(listener.get()));
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
    ends.other_port = ntohs(at.sin_port);
  }
  const auto found = owner(kind, ends);
  return found && *found && (*found)->inode == inode_of(probe.get());
}

}  // namespace platform::net
