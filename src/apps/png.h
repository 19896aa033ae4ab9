// PNG images and PNG data URLs: the form in which icons are cached, kept and sent to the page.
// libpng stays inside png.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace tarnwick {

// "data:image/png;base64," followed by the bytes in standard Base64, padded with "=".
std::string png_data_url(base::ByteView png);

// A PNG of `width` x `height` from RGBA pixels (rows top to bottom): 8 bits per channel,
// colour type RGBA, not interlaced. None when the sizes do not match or encoding fails.
std::optional<base::Bytes> encode_png_rgba(std::uint32_t width, std::uint32_t height, base::ByteView rgba);

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  base::Bytes bgra;  // rows top to bottom
};

// Decodes a PNG to 8-bit BGRA. None when it is not a readable PNG or either side lies outside
// 1..max_side (checked before the pixels are allocated).
std::optional<DecodedPng> decode_png_bgra(base::ByteView png, std::uint32_t max_side);

}  // namespace tarnwick
