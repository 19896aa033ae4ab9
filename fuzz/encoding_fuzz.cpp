// Hex, Base64 (standard and URL-safe) and percent-decoding on any text: never crash, and
// whatever a strict decoder accepts encodes back to the very text it read (hex in lower case);
// what percent-encoding writes decodes back to the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "base/text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = base::hex_decode(text)) FUZZ_CHECK(base::hex_lower(*bytes) == base::ascii_lower(text));
  if (auto bytes = base::base64_decode(text)) FUZZ_CHECK(base::base64_encode(*bytes) == text);
  if (auto bytes = base::base64url_decode(text)) FUZZ_CHECK(base::base64url_encode(*bytes) == text);
  if (auto decoded = base::percent_decode(text)) FUZZ_CHECK(decoded->size() <= text.size());
  // Encoding never fails, and every encoding decodes back.
  const base::ByteView raw(data, size);
  FUZZ_CHECK(base::hex_decode(base::hex_lower(raw)).value() == base::Bytes(data, data + size));
  FUZZ_CHECK(base::base64_decode(base::base64_encode(raw)).value() == base::Bytes(data, data + size));
  FUZZ_CHECK(base::base64url_decode(base::base64url_encode(raw)).value() == base::Bytes(data, data + size));
  FUZZ_CHECK(base::percent_decode(base::percent_encode(text)).value() == text);
  return 0;
}
