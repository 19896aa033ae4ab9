#include "src/channel/controller.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/url.h"

namespace tarnwick {
namespace {

namespace ip = boost::asio::ip;
namespace net = platform::net;

// Every address the host names, in the resolver's order (as the HTTP client will try them).
base::Result<std::vector<net::SocketEnd>> resolve(std::string_view controller) {
  const auto origin = base::url_origin(controller);
  if (!origin || !origin->port || origin->host.empty())
    return base::error("the controller address " + std::string(controller) + " does not parse");
  std::string host = origin->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = static_cast<std::uint16_t>(*origin->port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
    return base::error("the controller host " + host + " does not resolve: " + ::gai_strerror(rc));
  std::vector<net::SocketEnd> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    net::SocketEnd end;
    if (a->ai_family == AF_INET) {
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, b.size());
      end = {ip::address_v4(b), port};
    } else if (a->ai_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s->sin6_addr, b.size());
      end = {ip::address_v6(b, s->sin6_scope_id), port};
    } else {
      continue;
    }
    bool seen = false;
    for (const auto& e : out) seen = seen || e.address == end.address;
    if (!seen) out.push_back(end);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

ControllerHolder judge_listener(const net::SocketOwner& listener, net::Holding child_holds, uid_t own_uid) {
  switch (child_holds) {
    case net::Holding::Holds: return ControllerHolder::Child;
    case net::Holding::Unreadable: return listener.uid == own_uid ? ControllerHolder::Child : ControllerHolder::Other;
    case net::Holding::DoesNotHold: return ControllerHolder::Other;
  }
  return ControllerHolder::Other;
}

base::Result<ControllerHolder> controller_holder(std::string_view controller, std::optional<pid_t> child,
                                                 std::chrono::milliseconds timeout) {
  auto addresses = resolve(controller);
  if (!addresses) return addresses.error();
  ControllerHolder verdict = ControllerHolder::Nobody;
  for (const auto& address : *addresses) {
    auto listener = net::tcp_server_owner(address, timeout);
    if (!listener) return listener.error();
    if (!*listener) continue;
    const net::Holding holds = child ? net::process_holds_socket(*child, (*listener)->inode) : net::Holding::DoesNotHold;
    if (judge_listener(**listener, holds, ::geteuid()) == ControllerHolder::Other) return ControllerHolder::Other;
    verdict = ControllerHolder::Child;
  }
  return verdict;
}

std::string controller_address_text(std::string_view controller) {
  constexpr std::string_view scheme = "http://";
  if (controller.substr(0, scheme.size()) == scheme) controller.remove_prefix(scheme.size());
  return std::string(controller);
}

}  // namespace tarnwick
