#include "src/apps/png.h"

#include <png.h>

#include <cstring>

#include "base/encoding.h"
#include "src/constants.h"

namespace tarnwick {

std::string png_data_url(base::ByteView png) {
  std::string url(PNG_DATA_URL_PREFIX);
  url += base::base64_encode(png);
  return url;
}

// libpng's simplified interface reports errors through its return value and never longjmps
// into our frames.
std::optional<base::Bytes> encode_png_rgba(std::uint32_t width, std::uint32_t height, base::ByteView rgba) {
  if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) return std::nullopt;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;

  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  base::Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<DecodedPng> decode_png_bgra(base::ByteView png, std::uint32_t max_side) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    png_image_free(&image);
    return std::nullopt;
  }
  if (image.width < 1 || image.height < 1 || image.width > max_side || image.height > max_side) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_BGRA;
  DecodedPng out;
  out.width = image.width;
  out.height = image.height;
  out.bgra.assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, out.bgra.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace tarnwick
