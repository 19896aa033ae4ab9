// decode_message on any bytes: never crashes, and whatever it accepts encodes back to the
// exact bytes it read (bytes after a bodiless message or a full Pong are ignored).
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "mpath/proto/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView in(data, size);
  auto m = mpath::proto::decode_message(in);
  if (!m) return 0;
  const base::Bytes enc = mpath::proto::encode_message(*m);
  FUZZ_CHECK(enc.size() <= size);
  FUZZ_CHECK(enc.size() == mpath::proto::encoded_size(*m));
  FUZZ_CHECK(std::equal(enc.begin(), enc.end(), data));
  if (std::holds_alternative<mpath::proto::Data>(*m)) FUZZ_CHECK(enc.size() == size);
  auto again = mpath::proto::decode_message(enc);
  FUZZ_CHECK(again && again->index() == m->index());
  return 0;
}
