// Who owns a local TCP socket, from the kernel's exact lookup, against real sockets of this
// process and of a second user.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "platform/net/socket_owner.h"
#include "tests/other_user.h"

namespace {

namespace ip = boost::asio::ip;
namespace net = platform::net;
using platform::fs::UniqueFd;

// A loopback address of this test's own, so that runs side by side never meet.
std::string some_loopback() {
  std::random_device rd;
  std::uniform_int_distribution<int> part(1, 254);
  return "127." + std::to_string(part(rd)) + "." + std::to_string(part(rd)) + "." + std::to_string(part(rd));
}

std::uint64_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

net::SocketEnd end_at(const std::string& ip, std::uint16_t port) { return {ip::make_address(ip), port}; }

// A listener of ours on [::]:0 or [::1]:0 (`v6only` as given); empty without IPv6.
UniqueFd v6_listener(const char* ip, bool v6only) {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const int flag = v6only ? 1 : 0;
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  const auto bytes = ip::make_address_v6(ip).to_bytes();
  std::memcpy(&at.sin6_addr, bytes.data(), bytes.size());
  if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd.get(), 8) != 0)
    return UniqueFd();
  return fd;
}

std::uint16_t v6_port(int fd) {
  sockaddr_in6 at{};
  socklen_t len = sizeof at;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0 ? ntohs(at.sin6_port) : 0;
}

TEST(SocketOwner, TheListenerThatTakesAConnectionIsNamed) {
  const std::string host = some_loopback();
  auto listener = other_user::listener_at(host, 0, true);
  ASSERT_TRUE(listener);
  const auto at = end_at(host, other_user::port_of(listener.get()));

  auto found = net::tcp_server_owner(at, std::chrono::seconds(1));
  ASSERT_TRUE(found.ok()) << found.message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->uid, ::geteuid());
  EXPECT_EQ((*found)->inode, inode_of(listener.get()));
  EXPECT_EQ(net::process_holds_socket(::getpid(), (*found)->inode), net::Holding::Holds);
  // Another process holds none of our sockets; nor does one that has gone.
  EXPECT_EQ(net::process_holds_socket(::getppid(), (*found)->inode), net::Holding::DoesNotHold);
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  EXPECT_EQ(net::process_holds_socket(gone, (*found)->inode), net::Holding::DoesNotHold);

  listener.reset();
  found = net::tcp_server_owner(at, std::chrono::seconds(1));
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_FALSE(*found);
}

// The 4-tuple names one connection: each end is found as itself.
TEST(SocketOwner, AConnectionIsFoundByItsOwnFourTuple) {
  const std::string host = some_loopback();
  auto listener = other_user::listener_at(host, 0, true);
  ASSERT_TRUE(listener);
  const std::uint16_t port = other_user::port_of(listener.get());
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(ip::make_address_v4(host).to_uint());
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const UniqueFd served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(served);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
  const net::SocketEnd ours{ip::make_address_v4(ntohl(mine.sin_addr.s_addr)), ntohs(mine.sin_port)};
  const net::SocketEnd theirs = end_at(host, port);

  auto client_side = net::tcp_socket_owner(ours, theirs);
  ASSERT_TRUE(client_side.ok()) << client_side.message();
  ASSERT_TRUE(*client_side);
  EXPECT_EQ((*client_side)->inode, inode_of(client.get()));
  auto server_side = net::tcp_socket_owner(theirs, ours);
  ASSERT_TRUE(server_side.ok());
  ASSERT_TRUE(*server_side);
  EXPECT_EQ((*server_side)->inode, inode_of(served.get()));
}

TEST(SocketOwner, AnotherUsersListenerIsTheirs) {
  if (!other_user::can_become_another_user()) GTEST_SKIP() << "another user needs root";
  const std::string host = some_loopback();
  auto listener = other_user::listener_at(host, 0);
  ASSERT_TRUE(listener);
  auto found = net::tcp_server_owner(end_at(host, other_user::port_of(listener.get())), std::chrono::seconds(1));
  ASSERT_TRUE(found.ok()) << found.message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->uid, other_user::NOBODY);
  EXPECT_EQ((*found)->inode, inode_of(listener.get()));

  // And to that user, our descriptors are not for reading.
  const pid_t me = ::getpid();
  const std::uint64_t inode = (*found)->inode;
  EXPECT_TRUE(other_user::as_nobody([me, inode] {
    return net::process_holds_socket(me, inode) == net::Holding::Unreadable ? 0 : 1;
  }));
}

// IPv6: a listener on [::1] is found by its own address; a dual-stack one on [::] takes an
// IPv4 connection, and is found from it.
TEST(SocketOwner, IPv6AndDualStackListeners) {
  for (const bool dual : {false, true}) {
    SCOPED_TRACE(dual ? "[::] dual-stack" : "[::1]");
    const UniqueFd listener = v6_listener(dual ? "::" : "::1", !dual);
    if (!listener) GTEST_SKIP() << "no IPv6 here";
    const std::uint16_t port = v6_port(listener.get());
    auto found = net::tcp_server_owner(dual ? end_at("127.0.0.1", port) : end_at("::1", port), std::chrono::seconds(1));
    ASSERT_TRUE(found.ok()) << found.message();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->inode, inode_of(listener.get()));
  }
}

}  // namespace
