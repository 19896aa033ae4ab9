// The icon of a Windows executable, read from its resources: a parser of outside bytes. Every
// function here takes bytes and gives an optional value; none throws, none reads outside the
// bytes it is given, and none allocates more than the image it found can need.
//
// Games are Windows programs (also under Wine), so their executables carry their icons as PE
// resources: the first icon group (RT_GROUP_ICON) lists the images of one icon at several
// sizes and depths, each an RT_ICON resource holding a DIB (colour bitmap followed by its AND
// mask) or a PNG file. The image used is the one nearest to the large icon size, 32 x 32.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace tarnwick {

// Where the resource section lies: its file range and where it is mapped, and the address of
// the resource directory within it.
struct ResourceSection {
  std::uint64_t file_offset = 0;
  std::uint32_t size = 0;       // bytes of raw data in the file
  std::uint32_t rva = 0;        // the section's virtual address
  std::uint32_t directory = 0;  // the resource directory's virtual address

  bool operator==(const ResourceSection&) const = default;
};

// Reads the DOS, PE and section headers at the start of a file. None for anything that is not
// a PE image with a resource directory inside one of its sections' raw data.
std::optional<ResourceSection> pe_resource_section(base::ByteView head);

// The image bytes (DIB or PNG) of the icon-group entry nearest to 32 x 32 in the first icon
// group, from the bytes of the resource section (which may end early when the file does).
std::optional<base::Bytes> first_icon_image(base::ByteView section, const ResourceSection& where);

// Both of the above over a whole file in memory.
std::optional<base::Bytes> pe_first_icon_image(base::ByteView file);

// An icon image as 32-bit top-down BGRA, with its AND mask read the same way (a pixel whose
// first byte is 0 is opaque, one whose bytes are 0xFF transparent).
struct IconPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  base::Bytes colour;                // width * height * 4
  std::optional<base::Bytes> mask;   // none when the image has no readable mask
};

// Decodes one icon image: a DIB (4, 8, 16, 24 or 32 bits per pixel, uncompressed; the alpha
// byte is kept only at 32 bits) or a PNG (its mask follows its alpha). None for a monochrome
// image (it has no colour bitmap), an image outside 1..256 pixels either way, or bytes that do
// not hold a whole image.
std::optional<IconPixels> decode_icon_image(base::ByteView image);

// The alpha rule: when any pixel of `colour` has an alpha byte other than 0, every pixel keeps
// its own alpha; otherwise a pixel is opaque (255) where the first byte of its mask pixel is 0
// and transparent (0) elsewhere, and every pixel is opaque when there is no mask (or it does
// not match the colour's size). Gives the pixels as RGBA.
base::Bytes icon_rgba(base::ByteView colour_bgra, const std::optional<base::ByteView>& mask_bgra);

// Decode, alpha rule and PNG encoding of one icon image; none when any step fails.
std::optional<base::Bytes> icon_image_png(base::ByteView image);

// The whole way from the bytes of an executable to the PNG of its icon; none when there is no
// usable icon or it cannot be encoded.
std::optional<base::Bytes> pe_icon_png(base::ByteView file);

}  // namespace tarnwick
