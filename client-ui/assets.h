// The page's files, built into the program so the desktop frame can serve them without touching
// the disk: "/index.html", "/fonts/NotoSansMyanmar.woff2" and "/fonts/OFL.txt".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ui {

struct EmbeddedAsset {
  std::string_view path;  // absolute, as requested from the page's origin: "/index.html"
  std::string_view mime;  // Content-Type to serve it with
  std::span<const std::uint8_t> bytes;
};

// The asset at exactly this path, or nullptr. The records live for the whole program.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

// Every embedded asset, in a fixed order.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace ui
