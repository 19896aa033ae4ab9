// ICMP echo messages: the request the program sends and the reading of what comes back. Pure
// functions over bytes, so the matching rules are tested without sockets.
//
//   echo request / reply (RFC 792):
//   +------+------+-------------+
//   | type | code |  checksum   |   type 8 request, 0 reply
//   +------+------+-------------+
//   | identifier  |  sequence   |
//   +-------------+-------------+
//   | payload ...               |
//
//   error report (types 3, 4, 5, 11, 12): the 8-byte header, then the IP header of the
//   datagram that caused it and the first 8 bytes of its ICMP header.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/net/ipv4.h"

namespace platform::net {

inline constexpr std::uint8_t ICMP_ECHO_REPLY = 0;
inline constexpr std::uint8_t ICMP_ECHO_REQUEST = 8;

// The internet checksum (ones' complement of the ones' complement sum of 16-bit words).
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

// Type 8, code 0, the checksum filled in, then `payload_size` bytes "a".
std::vector<std::uint8_t> echo_request(std::uint16_t identifier, std::uint16_t sequence, std::size_t payload_size);

enum class EchoAnswer {
  Unrelated,  // not about this echo: keep waiting
  Reply,      // the echo reply
  Error,      // an error report about this echo
};

struct EchoMatch {
  Ipv4 target;
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  // A datagram socket: the kernel gives the ICMP message alone and has already matched the
  // identifier (it chose it). A raw socket gives the IP header first and every ICMP message
  // the host receives, our own requests to loopback among them.
  bool raw = false;
};

// What one received datagram from `source` says about the echo `m`. Short or malformed input
// is Unrelated; nothing here asserts or throws.
EchoAnswer read_echo_answer(std::span<const std::uint8_t> datagram, Ipv4 source, const EchoMatch& m);

}  // namespace platform::net
