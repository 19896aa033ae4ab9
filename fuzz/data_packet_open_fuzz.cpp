// Opening a DataPacket from the relay: any datagram is either dropped or opens to a counter
// and a message, and a packet we seal ourselves from the input always opens back.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "mpath/proto/crypto.h"
#include "mpath/proto/message.h"

namespace {
mpath::proto::SessionKeys keys() {
  mpath::proto::SessionKeys k;
  for (int i = 0; i < 32; ++i) {
    k.hello_key[i] = static_cast<std::uint8_t>(i);
    k.up_key[i] = static_cast<std::uint8_t>(0x40 + i);
    k.down_key[i] = static_cast<std::uint8_t>(0x80 + i);
    k.header_key[i] = static_cast<std::uint8_t>(0xC0 + i);
  }
  return k;
}
constexpr std::uint64_t SESSION = 0x1122334455667788ull;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto k = keys();
  const base::ByteView in(data, size);
  base::Bytes plain;
  if (auto counter = mpath::proto::open_relay_packet(k, SESSION, in, plain)) {
    FUZZ_CHECK(size >= mpath::proto::MIN_DATA_PACKET_LEN);
    FUZZ_CHECK(plain.size() == size - 32);
    (void)mpath::proto::decode_message(plain);
  }
  // Round trip: the input (at least one byte) as a message, sealed under the counter its
  // first bytes give.
  if (size >= 1) {
    std::uint64_t counter = 0;
    for (std::size_t i = 0; i < 8 && i < size; ++i) counter = (counter << 8) | data[i];
    base::Bytes pkt;
    mpath::proto::seal_data_packet_into(k.down_key, k.header_key, SESSION, counter, in, pkt);
    FUZZ_CHECK(pkt.size() == size + 32);
    auto back = mpath::proto::open_relay_packet(k, SESSION, pkt, plain);
    FUZZ_CHECK(back && *back == counter);
    FUZZ_CHECK(plain.size() == size && std::equal(plain.begin(), plain.end(), data));
    FUZZ_CHECK(!mpath::proto::open_relay_packet(k, SESSION + 1, pkt, plain));
  }
  return 0;
}
