// parse_socks_udp_header on any datagram: an accepted one is rebuilt exactly from its parts
// (apart from the two RSV bytes, which any value passes).
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "mpath/client/socks_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = mpath::client::parse_socks_udp_header(base::ByteView(data, size));
  if (!d) return 0;
  base::Bytes rebuilt = mpath::client::encode_socks_udp_header(d->dest);
  rebuilt.insert(rebuilt.end(), d->payload.begin(), d->payload.end());
  FUZZ_CHECK(rebuilt.size() == size);
  FUZZ_CHECK(std::equal(rebuilt.begin() + 2, rebuilt.end(), data + 2));
  return 0;
}
