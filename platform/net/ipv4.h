// IPv4 addresses as the engine reads them from profiles and from sing-box: strict dotted-decimal
// text only. Pure; no sockets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

struct Ipv4 {
  std::array<std::uint8_t, 4> octets{};

  // The address as one number, first octet highest (the order of the bytes on the wire).
  std::uint32_t value() const {
    return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) | (std::uint32_t{octets[2]} << 8) |
           std::uint32_t{octets[3]};
  }
  std::string text() const;

  friend bool operator==(const Ipv4&, const Ipv4&) = default;
};

// Four decimal numbers 0 to 255 joined by "."; no blanks, signs, leading zeros (they read as
// octal elsewhere), ports, or other forms such as "127.1". At most 15 characters follow from that.
std::optional<Ipv4> parse_ipv4(std::string_view text);

}  // namespace platform::net
