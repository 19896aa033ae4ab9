// The plaintext inside a DataPacket: a type byte followed by the body.
//
//   1 Data       u32 seq | u8 kind (4|6) | address (4|16) | u16 port | payload...
//   2 Accept     (nothing)
//   3 Refuse     (nothing)
//   4 Ping       u8 path | u64 time_us
//   5 Pong       u8 path | u64 echoed time_us | u64 relay_up_received | u64 relay_up_expected
//   6 Keepalive  (nothing)
//
// Decoding is lenient only where the protocol is: bytes after a bodiless type or after a full
// Pong are ignored. A decoded Data payload points into the decoded bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "mpath/proto/wire.h"

namespace mpath::proto {

enum class MessageType : std::uint8_t { data = 1, accept = 2, refuse = 3, ping = 4, pong = 5, keepalive = 6 };

struct Data {
  std::uint32_t seq = 0;
  SocketAddr addr;
  ByteView payload;
};
struct Accept {};
struct Refuse {};
struct Ping {
  std::uint8_t path_index = 0;
  std::uint64_t time_us = 0;
};
struct Pong {
  std::uint8_t path_index = 0;
  std::uint64_t time_us = 0;
  std::uint64_t relay_up_received = 0;
  std::uint64_t relay_up_expected = 0;
};
struct Keepalive {};

using Message = std::variant<Data, Accept, Refuse, Ping, Pong, Keepalive>;

// Shortest accepted encodings.
inline constexpr std::size_t DATA_V4_MIN = 12;
inline constexpr std::size_t DATA_V6_MIN = 24;
inline constexpr std::size_t PING_LEN = 10;
inline constexpr std::size_t PONG_LEN = 26;

MessageType message_type(const Message& m);

// Exactly the fields of the layout above, nothing more.
Bytes encode_message(const Message& m);
// Appends the encoding to `out` (no allocation when `out` has room).
void encode_message_into(const Message& m, Bytes& out);
std::size_t encoded_size(const Message& m);

std::optional<Message> decode_message(ByteView plain);

}  // namespace mpath::proto
