#include "platform/net/icmp_packet.h"

namespace platform::net {
namespace {

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

bool is_error_report(std::uint8_t type) {
  return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

// Length of the IPv4 header at the start of `b`, or 0 when it is not a plausible one.
std::size_t ip_header_length(std::span<const std::uint8_t> b) {
  if (b.size() < 20 || (b[0] >> 4) != 4) return 0;
  const std::size_t length = static_cast<std::size_t>(b[0] & 0x0f) * 4;
  if (length < 20 || length > b.size()) return 0;
  return length;
}

Ipv4 ip_at(std::span<const std::uint8_t> b, std::size_t at) { return Ipv4{{b[at], b[at + 1], b[at + 2], b[at + 3]}}; }

}  // namespace

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>((bytes[i] << 8) | bytes[i + 1]);
  if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::vector<std::uint8_t> echo_request(std::uint16_t identifier, std::uint16_t sequence, std::size_t payload_size) {
  std::vector<std::uint8_t> out(8 + payload_size, 'a');
  out[0] = ICMP_ECHO_REQUEST;
  out[1] = 0;
  out[2] = out[3] = 0;
  out[4] = static_cast<std::uint8_t>(identifier >> 8);
  out[5] = static_cast<std::uint8_t>(identifier);
  out[6] = static_cast<std::uint8_t>(sequence >> 8);
  out[7] = static_cast<std::uint8_t>(sequence);
  const std::uint16_t sum = internet_checksum(out);
  out[2] = static_cast<std::uint8_t>(sum >> 8);
  out[3] = static_cast<std::uint8_t>(sum);
  return out;
}

EchoAnswer read_echo_answer(std::span<const std::uint8_t> datagram, Ipv4 source, const EchoMatch& m) {
  std::span<const std::uint8_t> icmp = datagram;
  if (m.raw) {
    const std::size_t header = ip_header_length(datagram);
    if (header == 0) return EchoAnswer::Unrelated;
    icmp = datagram.subspan(header);
  }
  if (icmp.size() < 8) return EchoAnswer::Unrelated;
  const std::uint8_t type = icmp[0];

  if (type == ICMP_ECHO_REPLY) {
    if (source != m.target || be16(icmp, 6) != m.sequence) return EchoAnswer::Unrelated;
    if (m.raw && be16(icmp, 4) != m.identifier) return EchoAnswer::Unrelated;
    return EchoAnswer::Reply;
  }
  // Error reports reach a datagram socket through its error state, never as data.
  if (!m.raw || !is_error_report(type)) return EchoAnswer::Unrelated;

  // The quoted datagram: its IP header, then at least the 8 bytes of our request's header.
  auto quoted = icmp.subspan(8);
  const std::size_t header = ip_header_length(quoted);
  if (header == 0 || quoted.size() < header + 8) return EchoAnswer::Unrelated;
  if (quoted[9] != 1 /* ICMP */ || ip_at(quoted, 16) != m.target) return EchoAnswer::Unrelated;
  auto request = quoted.subspan(header);
  if (request[0] != ICMP_ECHO_REQUEST || be16(request, 4) != m.identifier || be16(request, 6) != m.sequence)
    return EchoAnswer::Unrelated;
  return EchoAnswer::Error;
}

}  // namespace platform::net
