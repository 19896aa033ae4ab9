// Test support for the icon work: Windows executables built in memory (PE headers, a resource
// section with icon groups and icons) and the DIB and PNG images they carry, with helpers that
// show the layouts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "src/apps/png.h"

namespace apps_test {

using base::Bytes;

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// One pixel as the page will see it.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// ---- Images ----

// A DIB icon image: BITMAPINFOHEADER (height doubled), colour table, colour rows bottom-up,
// AND mask rows bottom-up. `pixels` are rows top to bottom, given as BGRA for 32 and 24 bits
// (alpha unused at 24) or as palette indices (in .b) for 8 bits or fewer; `mask` is one flag
// per pixel, top to bottom, true meaning transparent. With `with_mask` false the mask rows are
// left out.
inline Bytes dib(int width, int height, int bits, const std::vector<Rgba>& pixels, const std::vector<bool>& mask,
                 const std::vector<Rgba>& palette = {}, bool with_mask = true) {
  Bytes b(40, 0);
  put32(b, 0, 40);
  put32(b, 4, static_cast<std::uint32_t>(width));
  put32(b, 8, static_cast<std::uint32_t>(height * 2));
  put16(b, 12, 1);
  put16(b, 14, static_cast<std::uint16_t>(bits));
  put32(b, 32, static_cast<std::uint32_t>(palette.size()));
  for (const auto& c : palette) {
    b.push_back(c.b), b.push_back(c.g), b.push_back(c.r), b.push_back(0);
  }
  const std::size_t stride = (static_cast<std::size_t>(width) * bits + 31) / 32 * 4;
  for (int y = height - 1; y >= 0; --y) {
    Bytes row(stride, 0);
    for (int x = 0; x < width; ++x) {
      const Rgba& p = pixels[static_cast<std::size_t>(y) * width + x];
      if (bits == 32) {
        row[x * 4] = p.b, row[x * 4 + 1] = p.g, row[x * 4 + 2] = p.r, row[x * 4 + 3] = p.a;
      } else if (bits == 24) {
        row[x * 3] = p.b, row[x * 3 + 1] = p.g, row[x * 3 + 2] = p.r;
      } else {
        const int bit = x * bits;
        row[bit / 8] |= static_cast<std::uint8_t>(p.b << (8 - bits - bit % 8));
      }
    }
    append(b, row);
  }
  if (with_mask) {
    const std::size_t mask_stride = (static_cast<std::size_t>(width) + 31) / 32 * 4;
    for (int y = height - 1; y >= 0; --y) {
      Bytes row(mask_stride, 0);
      for (int x = 0; x < width; ++x)
        if (mask[static_cast<std::size_t>(y) * width + x]) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      append(b, row);
    }
  }
  return b;
}

// A PNG icon image from RGBA pixels, made with the program's own encoder.
inline Bytes png(int width, int height, const std::vector<Rgba>& pixels) {
  Bytes rgba;
  for (const auto& p : pixels) rgba.insert(rgba.end(), {p.r, p.g, p.b, p.a});
  return tarnwick::encode_png_rgba(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), rgba)
      .value();
}

// ---- Resources ----

// A resource directory node: an id (or, with the high bit, a name offset) and either children
// or data.
struct Node {
  std::uint32_t id = 0;
  std::vector<Node> children;
  std::optional<Bytes> data;
};

inline Node leaf(std::uint32_t id, Bytes data) { return Node{id, {}, std::move(data)}; }
inline Node dir(std::uint32_t id, std::vector<Node> children) { return Node{id, std::move(children), std::nullopt}; }

// One entry of an icon group.
struct GroupEntry {
  int width = 32, height = 32;  // 256 is written as 0
  int bits = 32;
  std::uint16_t id = 1;
};

// GRPICONDIR: reserved, type 1, count; then 14 bytes per entry.
inline Bytes group(const std::vector<GroupEntry>& entries) {
  Bytes b(6, 0);
  put16(b, 2, 1);
  put16(b, 4, static_cast<std::uint16_t>(entries.size()));
  for (const auto& e : entries) {
    Bytes r(14, 0);
    r[0] = static_cast<std::uint8_t>(e.width == 256 ? 0 : e.width);
    r[1] = static_cast<std::uint8_t>(e.height == 256 ? 0 : e.height);
    put16(r, 4, 1);
    put16(r, 6, static_cast<std::uint16_t>(e.bits));
    put16(r, 12, e.id);
    append(b, r);
  }
  return b;
}

constexpr std::uint32_t kRtIcon = 3;
constexpr std::uint32_t kRtGroupIcon = 14;
constexpr std::uint32_t kLangEnUs = 0x409;
constexpr std::uint32_t kSectionRva = 0x3000;

// The resource section for `root`, with data addressed from `rva`: directories and data
// entries as they come, then the data, each 4-aligned.
inline Bytes resource_section(const Node& root, std::uint32_t rva = kSectionRva) {
  Bytes sec;
  struct Pending {
    std::size_t entry;
    const Bytes* data;
  };
  std::vector<Pending> pending;
  auto write_dir = [&](auto& self, const Node& node) -> std::uint32_t {
    const std::size_t at = sec.size();
    sec.resize(at + 16 + 8 * node.children.size(), 0);
    std::uint16_t named = 0;
    for (const auto& c : node.children) named += (c.id & 0x80000000u) ? 1 : 0;
    put16(sec, at + 12, named);
    put16(sec, at + 14, static_cast<std::uint16_t>(node.children.size() - named));
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      const Node& c = node.children[i];
      put32(sec, at + 16 + 8 * i, c.id);
      if (c.data) {
        const std::size_t entry = sec.size();
        sec.resize(entry + 16, 0);
        pending.push_back({entry, &*c.data});
        put32(sec, at + 20 + 8 * i, static_cast<std::uint32_t>(entry));
      } else {
        const std::uint32_t sub = self(self, c);
        put32(sec, at + 20 + 8 * i, sub | 0x80000000u);
      }
    }
    return static_cast<std::uint32_t>(at);
  };
  write_dir(write_dir, root);
  for (const auto& p : pending) {
    sec.resize((sec.size() + 3) & ~std::size_t{3}, 0);
    put32(sec, p.entry, rva + static_cast<std::uint32_t>(sec.size()));
    put32(sec, p.entry + 4, static_cast<std::uint32_t>(p.data->size()));
    append(sec, *p.data);
  }
  return sec;
}

// The usual tree: one icon group (id 1) and its icons, each in one language.
inline Node icon_tree(const std::vector<GroupEntry>& entries, const std::vector<Bytes>& images) {
  std::vector<Node> icons;
  for (std::size_t i = 0; i < entries.size(); ++i)
    icons.push_back(dir(entries[i].id, {leaf(kLangEnUs, images[i])}));
  return dir(0, {dir(kRtIcon, std::move(icons)), dir(kRtGroupIcon, {dir(1, {leaf(kLangEnUs, group(entries))})})});
}

// ---- The executable ----
//
//   0x000  DOS header, "MZ", e_lfanew = 0x40
//   0x040  "PE\0\0", COFF header (one section), optional header (PE32+ or PE32) with 16 data
//          directories, the third being the resource directory
//          section table: ".text" (empty) and ".rsrc"
//   0x400  the resource section's raw data
struct PeOptions {
  bool pe32_plus = true;
  bool with_resources = true;
  std::uint32_t section_rva = kSectionRva;
};

inline Bytes pe_file(const Bytes& section, PeOptions o = {}) {
  Bytes b(0x400, 0);
  b[0] = 'M', b[1] = 'Z';
  put32(b, 0x3C, 0x40);
  b[0x40] = 'P', b[0x41] = 'E';
  const std::size_t coff = 0x44;
  put16(b, coff, o.pe32_plus ? 0x8664 : 0x14C);
  put16(b, coff + 2, 2);
  const std::uint16_t optional_size = o.pe32_plus ? 240 : 224;
  put16(b, coff + 16, optional_size);
  const std::size_t opt = coff + 20;
  put16(b, opt, o.pe32_plus ? 0x20B : 0x10B);
  const std::size_t count_at = o.pe32_plus ? 108 : 92;
  put32(b, opt + count_at, 16);
  if (o.with_resources) {
    put32(b, opt + count_at + 4 + 16, o.section_rva);
    put32(b, opt + count_at + 4 + 20, static_cast<std::uint32_t>(section.size()));
  }
  const std::size_t table = opt + optional_size;
  std::copy_n(".text", 5, b.begin() + static_cast<std::ptrdiff_t>(table));
  put32(b, table + 8, 0x1000);   // virtual size
  put32(b, table + 12, 0x1000);  // virtual address
  const std::size_t rsrc = table + 40;
  std::copy_n(".rsrc", 5, b.begin() + static_cast<std::ptrdiff_t>(rsrc));
  put32(b, rsrc + 8, static_cast<std::uint32_t>(section.size()));
  put32(b, rsrc + 12, o.section_rva);
  put32(b, rsrc + 16, static_cast<std::uint32_t>(section.size()));
  put32(b, rsrc + 20, 0x400);
  append(b, section);
  return b;
}

// An executable with one icon group of these images.
inline Bytes pe_with_icons(const std::vector<GroupEntry>& entries, const std::vector<Bytes>& images,
                           PeOptions o = {}) {
  return pe_file(resource_section(icon_tree(entries, images), o.section_rva), o);
}

// A w x h image of one colour, opaque or with the given alpha.
inline std::vector<Rgba> solid(int w, int h, Rgba c) { return std::vector<Rgba>(static_cast<std::size_t>(w) * h, c); }

// A 32 x 32 32-bit icon with alpha, its colour the one given.
inline Bytes simple_icon_pe(Rgba c = {200, 100, 50, 255}) {
  return pe_with_icons({{32, 32, 32, 1}}, {dib(32, 32, 32, solid(32, 32, c), std::vector<bool>(32 * 32, false))});
}

}  // namespace apps_test
