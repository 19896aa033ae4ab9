// The PNG path of the icons on any bytes: decoding never crashes and keeps to its size limit;
// what it decodes encodes to a PNG that decodes to the same pixels; the data URL carries the
// bytes unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "fuzz_check.h"
#include "src/apps/png.h"
#include "src/constants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView in(data, size);
  const std::string url = tarnwick::png_data_url(in);
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  FUZZ_CHECK(url.starts_with(kPrefix));
  FUZZ_CHECK(base::base64_decode(std::string_view(url).substr(kPrefix.size())).value() == base::Bytes(data, data + size));

  const auto png = tarnwick::decode_png_bgra(in, tarnwick::ICON_MAX_SIZE);
  if (!png) return 0;
  FUZZ_CHECK(png->width >= 1 && png->width <= tarnwick::ICON_MAX_SIZE);
  FUZZ_CHECK(png->height >= 1 && png->height <= tarnwick::ICON_MAX_SIZE);
  FUZZ_CHECK(png->bgra.size() == std::size_t{png->width} * png->height * 4);
  base::Bytes rgba = png->bgra;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  const auto encoded = tarnwick::encode_png_rgba(png->width, png->height, rgba);
  FUZZ_CHECK(encoded.has_value());
  const auto again = tarnwick::decode_png_bgra(*encoded, tarnwick::ICON_MAX_SIZE);
  FUZZ_CHECK(again && again->width == png->width && again->height == png->height && again->bgra == png->bgra);
  return 0;
}
