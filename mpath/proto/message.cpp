#include "mpath/proto/message.h"

#include <type_traits>

namespace mpath::proto {

MessageType message_type(const Message& m) {
  return static_cast<MessageType>(m.index() + 1);
}

std::size_t encoded_size(const Message& m) {
  switch (message_type(m)) {
    case MessageType::data: {
      const auto& d = std::get<Data>(m);
      return (d.addr.is_v4() ? DATA_V4_MIN : DATA_V6_MIN) + d.payload.size();
    }
    case MessageType::ping: return PING_LEN;
    case MessageType::pong: return PONG_LEN;
    default: return 1;
  }
}

void encode_message_into(const Message& m, Bytes& out) {
  const std::size_t start = out.size();
  out.resize(start + encoded_size(m));
  std::uint8_t* p = out.data() + start;
  p[0] = static_cast<std::uint8_t>(message_type(m));
  std::visit(
      [p](const auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, Data>) {
          put_u32(p + 1, msg.seq);
          p[5] = static_cast<std::uint8_t>(msg.addr.family);
          const std::size_t n = msg.addr.ip_size();
          std::memcpy(p + 6, msg.addr.ip.data(), n);
          put_u16(p + 6 + n, msg.addr.port);
          if (!msg.payload.empty()) std::memcpy(p + 8 + n, msg.payload.data(), msg.payload.size());
        } else if constexpr (std::is_same_v<T, Ping>) {
          p[1] = msg.path_index;
          put_u64(p + 2, msg.time_us);
        } else if constexpr (std::is_same_v<T, Pong>) {
          p[1] = msg.path_index;
          put_u64(p + 2, msg.time_us);
          put_u64(p + 10, msg.relay_up_received);
          put_u64(p + 18, msg.relay_up_expected);
        }
      },
      m);
}

Bytes encode_message(const Message& m) {
  Bytes out;
  encode_message_into(m, out);
  return out;
}

std::optional<Message> decode_message(ByteView b) {
  if (b.empty()) return std::nullopt;
  const std::uint8_t* p = b.data();
  switch (p[0]) {
    case 1: {
      if (b.size() < 6) return std::nullopt;
      Data d;
      d.seq = get_u32(p + 1);
      std::size_t n = 0;
      if (p[5] == 4) {
        n = 4;
        d.addr.family = SocketAddr::Family::v4;
      } else if (p[5] == 6) {
        n = 16;
        d.addr.family = SocketAddr::Family::v6;
      } else {
        return std::nullopt;
      }
      if (b.size() < 8 + n) return std::nullopt;
      std::memcpy(d.addr.ip.data(), p + 6, n);
      d.addr.port = get_u16(p + 6 + n);
      d.payload = b.subspan(8 + n);
      return d;
    }
    case 2: return Accept{};
    case 3: return Refuse{};
    case 4: {
      if (b.size() < PING_LEN) return std::nullopt;
      return Ping{p[1], get_u64(p + 2)};
    }
    case 5: {
      if (b.size() < PONG_LEN) return std::nullopt;
      return Pong{p[1], get_u64(p + 2), get_u64(p + 10), get_u64(p + 18)};
    }
    case 6: return Keepalive{};
    default: return std::nullopt;
  }
}

}  // namespace mpath::proto
