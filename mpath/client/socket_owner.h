// Who owns the local UDP socket a datagram came from, as the kernel's socket tables say
// (/proc/net/udp and /proc/net/udp6). The SOCKS front takes an association's first datagram
// only from a socket of the program's own user, so that another user of the machine cannot
// take an association over by sending to its port first.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace mpath::client {

// One row of a kernel UDP socket table: the socket's local address and port and its owner.
struct UdpSocketRow {
  boost::asio::ip::address local;
  std::uint16_t port = 0;
  uid_t uid = 0;
};

// The rows of the text of /proc/net/udp (v6 false) or /proc/net/udp6 (v6 true); lines that do
// not read as a row are skipped.
std::vector<UdpSocketRow> parse_udp_table(std::string_view text, bool v6);

// Whether a datagram from `source` was sent from a socket of `uid`: at least one row can be
// that socket (the port matches, and the address is the source's, its IPv4-mapped form, or a
// wildcard) and every row that can be it belongs to `uid`.
bool sent_by(const std::vector<UdpSocketRow>& rows, const boost::asio::ip::udp::endpoint& source, uid_t uid);

// Both tables as they are now; empty where a table cannot be read.
std::vector<UdpSocketRow> read_udp_tables();

// sent_by over the tables now, for the program's own (effective) user. Reads two files: kept
// for datagrams from a source not yet accepted, never for the steady traffic.
bool sent_by_this_user(const boost::asio::ip::udp::endpoint& source);

}  // namespace mpath::client
