// The icon reader on any bytes, as a whole executable and as one icon image: never crashes,
// never reads outside, and an icon it gives is a PNG of 1 to 256 pixels each way.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "src/apps/pe_icon.h"
#include "src/apps/png.h"
#include "src/constants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView in(data, size);
  if (auto png = tarnwick::pe_icon_png(in)) {
    auto decoded = tarnwick::decode_png_bgra(*png, tarnwick::ICON_MAX_SIZE);
    FUZZ_CHECK(decoded.has_value());
  }
  if (auto pixels = tarnwick::decode_icon_image(in)) {
    FUZZ_CHECK(pixels->width >= 1 && pixels->width <= tarnwick::ICON_MAX_SIZE);
    FUZZ_CHECK(pixels->height >= 1 && pixels->height <= tarnwick::ICON_MAX_SIZE);
    FUZZ_CHECK(pixels->colour.size() == std::size_t{pixels->width} * pixels->height * 4);
    FUZZ_CHECK(!pixels->mask || pixels->mask->size() == pixels->colour.size());
  }
  return 0;
}
