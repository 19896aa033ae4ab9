// The bytes of the local SOCKS5 front (RFC 1928 with RFC 1929 login), as pure functions: the
// UDP datagram header in both directions and the control-stream handshake.
//
// UDP header:  RSV(2) | FRAG(1) = 0 | ATYP(1): 1 = IPv4, 4 = IPv6 | address (4|16) | port(2) | payload
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mpath/proto/wire.h"

namespace mpath::client {

struct SocksUdpDatagram {
  proto::SocketAddr dest;
  base::ByteView payload;  // points into the parsed datagram
};
// None for a fragment, a domain name or any other address type, or a short datagram.
std::optional<SocksUdpDatagram> parse_socks_udp_header(base::ByteView datagram);

// 10 bytes (IPv4) or 22 bytes (IPv6).
base::Bytes encode_socks_udp_header(const proto::SocketAddr& addr);
// Writes the header into `out` (at least 22 bytes) and gives its length.
std::size_t encode_socks_udp_header_into(const proto::SocketAddr& addr, std::uint8_t* out);

// A length byte, then that many bytes, read at `pos` (advanced past it) as text with invalid
// UTF-8 replaced by U+FFFD. None when the bytes are not all there yet.
std::optional<std::string> read_socks_string(base::ByteView in, std::size_t& pos);
// Bytes as text, each maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(base::ByteView bytes);

// The server's side of the handshake, judged from every byte the client has sent so far.
// Feeding it a longer prefix of the same stream never takes back what a shorter one decided:
// the reply only grows, and a decision to close or associate stays.
using SocksAuthorizer = std::function<bool(std::string_view user, std::string_view password)>;

// Where a UDP ASSOCIATE request says the client's datagrams will come from (RFC 1928: zeros
// when the client does not know yet). A loopback address, or zeros with a port, limits the
// association's sources to it. Any other address leaves the sources open: a client may put
// its flow's destination there, and a domain name cannot be compared with a source.
struct AssociateSource {
  std::optional<proto::SocketAddr> address;  // the address part (its port unused), when not zero
  std::uint16_t port = 0;                    // 0: any port

  bool allows(const proto::SocketAddr& from) const;
};

struct SocksHandshake {
  enum class Next {
    read_more,  // write what `reply` holds beyond what was written, then read on
    close,      // write the rest of `reply` (a refusal, or nothing) and end the connection
    associate,  // login and UDP ASSOCIATE accepted: bind the UDP socket and grant it
  };
  Next next = Next::read_more;
  base::Bytes reply;
  std::string user;   // the accepted user name (associate)
  AssociateSource source;  // what the request named (associate)
  std::string error;  // why the connection ends without an answer ("socks address type")
};

SocksHandshake socks_handshake(base::ByteView received, const SocksAuthorizer& authorize);

// The grant of a UDP ASSOCIATE: 05 00 00 01 7F 00 00 01 and the port, big-endian.
base::Bytes socks_associate_reply(std::uint16_t port);

// The refusal of any command other than UDP ASSOCIATE.
inline constexpr std::uint8_t SOCKS_COMMAND_REFUSED[10] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};

// Compares without an early exit, so the time taken does not tell how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace mpath::client
