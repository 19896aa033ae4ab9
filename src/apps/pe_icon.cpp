#include "src/apps/pe_icon.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "src/apps/png.h"
#include "src/constants.h"

namespace tarnwick {
namespace {

// Little-endian reads that fail instead of reading past the end.
class Reader {
 public:
  explicit Reader(base::ByteView bytes) : b_(bytes) {}

  std::size_t size() const { return b_.size(); }
  bool has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= b_.size() && length <= b_.size() - offset;
  }
  std::optional<std::uint16_t> u16(std::uint64_t offset) const {
    if (!has(offset, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(b_[offset] | (b_[offset + 1] << 8));
  }
  std::optional<std::uint32_t> u32(std::uint64_t offset) const {
    if (!has(offset, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(b_[offset]) | (static_cast<std::uint32_t>(b_[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(b_[offset + 2]) << 16) | (static_cast<std::uint32_t>(b_[offset + 3]) << 24);
  }
  std::optional<std::int32_t> i32(std::uint64_t offset) const {
    auto v = u32(offset);
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(*v);
  }
  std::optional<base::ByteView> span(std::uint64_t offset, std::uint64_t length) const {
    if (!has(offset, length)) return std::nullopt;
    return b_.subspan(offset, length);
  }

 private:
  base::ByteView b_;
};

// ---- PE headers ----
//
//   0x00  "MZ" ... 0x3C e_lfanew (u32)
//   e_lfanew: "PE\0\0", COFF header (20 bytes: machine, NumberOfSections @2,
//             SizeOfOptionalHeader @16), optional header (magic 0x10B PE32 / 0x20B PE32+;
//             NumberOfRvaAndSizes @92 / @108, data directories from @96 / @112, 8 bytes each,
//             the resource directory is the third), then the section table, 40 bytes each:
//             VirtualSize @8, VirtualAddress @12, SizeOfRawData @16, PointerToRawData @20.
constexpr std::uint32_t kResourceDirectoryIndex = 2;
constexpr std::uint64_t kSectionHeaderSize = 40;

// ---- Resource directory ----
//
//   directory: 16 bytes (named entries @12, id entries @14), then 8-byte entries: name or id
//   (u32; high bit: a name), offset (u32; high bit: a subdirectory, else a data entry), both
//   relative to the resource directory. Data entry: RVA of the data (u32), its size (u32).
//   Levels: type, then name or id, then language.
constexpr std::uint32_t kHighBit = 0x80000000u;
constexpr std::uint32_t kTypeIcon = 3;        // RT_ICON
constexpr std::uint32_t kTypeGroupIcon = 14;  // RT_GROUP_ICON

struct Entry {
  std::uint32_t name;
  std::uint32_t offset;
};

class Resources {
 public:
  Resources(base::ByteView section, const ResourceSection& where) : r_(section), where_(where) {}

  // The entries of the directory at `offset` (relative to the resource directory), as far as
  // they lie inside the section.
  std::optional<std::vector<Entry>> directory(std::uint32_t offset) const {
    const std::uint64_t at = base() + offset;
    auto named = r_.u16(at + 12);
    auto ids = r_.u16(at + 14);
    if (!named || !ids) return std::nullopt;
    const std::uint32_t count = std::uint32_t{*named} + *ids;
    if (!r_.has(at + 16, std::uint64_t{count} * 8)) return std::nullopt;
    std::vector<Entry> out;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
      out.push_back(Entry{*r_.u32(at + 16 + 8 * i), *r_.u32(at + 20 + 8 * i)});
    return out;
  }

  // The subdirectory an entry points at.
  std::optional<std::vector<Entry>> subdirectory(const Entry& e) const {
    if ((e.offset & kHighBit) == 0) return std::nullopt;
    return directory(e.offset & ~kHighBit);
  }

  // The bytes of the data entry an entry points at; the data is addressed by RVA.
  std::optional<base::ByteView> data(const Entry& e) const {
    if ((e.offset & kHighBit) != 0) return std::nullopt;
    const std::uint64_t at = base() + e.offset;
    auto rva = r_.u32(at);
    auto size = r_.u32(at + 4);
    if (!rva || !size || *rva < where_.rva) return std::nullopt;
    return r_.span(std::uint64_t{*rva} - where_.rva, *size);
  }

  // The data of the first language of the resource found by `pick` among the entries of type
  // `type`.
  template <class Pick>
  std::optional<base::ByteView> find(std::uint32_t type, Pick pick) const {
    auto root = directory(0);
    if (!root) return std::nullopt;
    for (const Entry& t : *root) {
      if (t.name != type) continue;  // a named type has the high bit set and never matches
      auto names = subdirectory(t);
      if (!names) return std::nullopt;
      const Entry* chosen = pick(*names);
      if (chosen == nullptr) return std::nullopt;
      auto languages = subdirectory(*chosen);
      if (!languages || languages->empty()) return std::nullopt;
      return data(languages->front());
    }
    return std::nullopt;
  }

 private:
  std::uint64_t base() const { return std::uint64_t{where_.directory} - where_.rva; }

  Reader r_;
  ResourceSection where_;
};

// ---- Icon group ----
//
//   GRPICONDIR: reserved (u16), type (u16), count (u16) @4, then 14-byte entries: width @0,
//   height @1 (one byte each, 0 meaning 256), colour count @2, reserved @3, planes @4 (u16),
//   bit count @6 (u16), bytes in resource @8 (u32), icon id @12 (u16).
struct GroupEntry {
  int width;
  int height;
  int depth;
  std::uint16_t id;
};

std::optional<std::vector<GroupEntry>> group_entries(base::ByteView group) {
  Reader r(group);
  auto count = r.u16(4);
  if (!count || *count == 0 || !r.has(6, std::uint64_t{*count} * 14)) return std::nullopt;
  std::vector<GroupEntry> out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::uint64_t e = 6 + 14 * std::uint64_t{i};
    const int w = group[e] == 0 ? 256 : group[e];
    const int h = group[e + 1] == 0 ? 256 : group[e + 1];
    const int colours = group[e + 2];
    int depth = *r.u16(e + 6);
    // Some resource compilers leave the bit count 0 and give only the colour count.
    if (depth == 0) depth = colours == 2 ? 1 : colours == 16 ? 4 : 8;
    out.push_back(GroupEntry{w, h, depth, *r.u16(e + 12)});
  }
  return out;
}

// Nearest to the large icon size; among equals the deepest, then the first listed.
const GroupEntry& nearest_entry(const std::vector<GroupEntry>& entries) {
  const GroupEntry* best = &entries.front();
  auto distance = [](const GroupEntry& e) {
    return std::abs(e.width - LARGE_ICON_SIZE) + std::abs(e.height - LARGE_ICON_SIZE);
  };
  for (const auto& e : entries) {
    if (distance(e) < distance(*best) || (distance(e) == distance(*best) && e.depth > best->depth)) best = &e;
  }
  return *best;
}

// ---- DIB ----
//
//   BITMAPINFOHEADER: size @0 (40 or more), width @4, height @8 (both halves: colour and mask),
//   planes @12, bit count @14, compression @16 (0: uncompressed), colours used @32; then the
//   colour table (4 bytes per entry, B G R 0) for 8 bits or fewer, the colour rows bottom to
//   top, each padded to 4 bytes, and the 1-bit AND mask rows, bottom to top, likewise padded.
constexpr std::uint32_t kBiRgb = 0;

std::optional<IconPixels> decode_dib(base::ByteView image) {
  Reader r(image);
  auto header = r.u32(0);
  auto width = r.i32(4);
  auto height2 = r.i32(8);
  auto bits = r.u16(14);
  auto compression = r.u32(16);
  auto used = r.u32(32);
  if (!header || *header < 40 || !width || !height2 || !bits || !compression || !used) return std::nullopt;
  if (*width < 1 || *height2 < 2) return std::nullopt;
  const auto w = static_cast<std::uint32_t>(*width);
  const auto h = static_cast<std::uint32_t>(*height2 / 2);
  if (w > ICON_MAX_SIZE || h > ICON_MAX_SIZE) return std::nullopt;
  // A monochrome icon has no colour bitmap of its own.
  if (*bits == 1) return std::nullopt;
  if (*compression != kBiRgb) return std::nullopt;
  const std::uint32_t bpp = *bits;
  if (bpp != 2 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return std::nullopt;

  std::uint64_t offset = *header;
  std::uint32_t palette_size = 0;
  std::optional<base::ByteView> palette;
  if (bpp <= 8) {
    palette_size = *used != 0 ? *used : (1u << bpp);
    if (palette_size > (1u << bpp)) return std::nullopt;
    palette = r.span(offset, std::uint64_t{palette_size} * 4);
    if (!palette) return std::nullopt;
    offset += std::uint64_t{palette_size} * 4;
  }

  const std::uint64_t stride = (std::uint64_t{w} * bpp + 31) / 32 * 4;
  auto rows = r.span(offset, stride * h);
  if (!rows) return std::nullopt;
  offset += stride * h;

  IconPixels out;
  out.width = w;
  out.height = h;
  out.colour.assign(std::size_t{w} * h * 4, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* src = rows->data() + (h - 1 - y) * stride;
    std::uint8_t* dst = out.colour.data() + std::size_t{y} * w * 4;
    for (std::uint32_t x = 0; x < w; ++x, dst += 4) {
      switch (bpp) {
        case 32:
          std::copy_n(src + x * 4, 4, dst);
          break;
        case 24:
          std::copy_n(src + x * 3, 3, dst);
          break;
        case 16: {
          const unsigned v = src[x * 2] | (src[x * 2 + 1] << 8);  // 5-5-5, blue lowest
          auto expand = [](unsigned c) { return static_cast<std::uint8_t>((c << 3) | (c >> 2)); };
          dst[0] = expand(v & 0x1F);
          dst[1] = expand((v >> 5) & 0x1F);
          dst[2] = expand((v >> 10) & 0x1F);
          break;
        }
        default: {
          const std::uint32_t bit = x * bpp;
          const unsigned index = (src[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
          if (index < palette_size) std::copy_n(palette->data() + index * 4, 3, dst);
          break;
        }
      }
    }
  }

  // The mask is read as a monochrome bitmap would be: a set bit white, a clear bit black.
  const std::uint64_t mask_stride = (std::uint64_t{w} + 31) / 32 * 4;
  if (auto mask = r.span(offset, mask_stride * h)) {
    base::Bytes m(std::size_t{w} * h * 4, 0);
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* src = mask->data() + (h - 1 - y) * mask_stride;
      for (std::uint32_t x = 0; x < w; ++x) {
        if ((src[x / 8] >> (7 - x % 8)) & 1) std::fill_n(m.data() + (std::size_t{y} * w + x) * 4, 3, 0xFF);
      }
    }
    out.mask = std::move(m);
  }
  return out;
}

std::optional<IconPixels> decode_png_icon(base::ByteView image) {
  auto png = decode_png_bgra(image, ICON_MAX_SIZE);
  if (!png) return std::nullopt;
  IconPixels out;
  out.width = png->width;
  out.height = png->height;
  out.colour = std::move(png->bgra);
  // Its mask is where it is fully transparent.
  base::Bytes m(out.colour.size(), 0);
  for (std::size_t i = 0; i < m.size(); i += 4)
    if (out.colour[i + 3] == 0) std::fill_n(m.data() + i, 3, 0xFF);
  out.mask = std::move(m);
  return out;
}

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

}  // namespace

std::optional<ResourceSection> pe_resource_section(base::ByteView head) {
  Reader r(head);
  if (head.size() < 2 || head[0] != 'M' || head[1] != 'Z') return std::nullopt;
  auto pe = r.u32(0x3C);
  if (!pe) return std::nullopt;
  auto signature = r.u32(*pe);
  if (!signature || *signature != 0x00004550u) return std::nullopt;  // "PE\0\0"
  const std::uint64_t coff = std::uint64_t{*pe} + 4;
  auto sections = r.u16(coff + 2);
  auto optional_size = r.u16(coff + 16);
  if (!sections || !optional_size) return std::nullopt;
  const std::uint64_t opt = coff + 20;
  auto magic = r.u16(opt);
  if (!magic) return std::nullopt;
  std::uint64_t count_at = 0, dirs_at = 0;
  if (*magic == 0x10B) {
    count_at = 92, dirs_at = 96;
  } else if (*magic == 0x20B) {
    count_at = 108, dirs_at = 112;
  } else {
    return std::nullopt;
  }
  auto dir_count = r.u32(opt + count_at);
  const std::uint64_t entry_at = dirs_at + 8 * kResourceDirectoryIndex;
  if (!dir_count || *dir_count <= kResourceDirectoryIndex || entry_at + 8 > *optional_size) return std::nullopt;
  auto dir_rva = r.u32(opt + entry_at);
  auto dir_size = r.u32(opt + entry_at + 4);
  if (!dir_rva || !dir_size || *dir_rva == 0 || *dir_size == 0) return std::nullopt;

  const std::uint64_t table = opt + *optional_size;
  for (std::uint32_t i = 0; i < *sections; ++i) {
    const std::uint64_t s = table + kSectionHeaderSize * i;
    auto virtual_size = r.u32(s + 8);
    auto va = r.u32(s + 12);
    auto raw_size = r.u32(s + 16);
    auto raw_offset = r.u32(s + 20);
    if (!virtual_size || !va || !raw_size || !raw_offset) return std::nullopt;
    const std::uint64_t extent = std::max(*virtual_size, *raw_size);
    if (*dir_rva < *va || *dir_rva - std::uint64_t{*va} >= extent) continue;
    // The directory must lie in the part of the section that the file holds.
    if (*dir_rva - std::uint64_t{*va} >= *raw_size) return std::nullopt;
    return ResourceSection{*raw_offset, *raw_size, *va, *dir_rva};
  }
  return std::nullopt;
}

std::optional<base::Bytes> first_icon_image(base::ByteView section, const ResourceSection& where) {
  if (where.directory < where.rva) return std::nullopt;
  if (section.size() > where.size) section = section.first(where.size);
  const Resources res(section, where);

  auto first = [](const std::vector<Entry>& names) -> const Entry* { return names.empty() ? nullptr : &names.front(); };
  auto group = res.find(kTypeGroupIcon, first);
  if (!group) return std::nullopt;
  auto entries = group_entries(*group);
  if (!entries) return std::nullopt;
  const std::uint32_t id = nearest_entry(*entries).id;

  auto by_id = [id](const std::vector<Entry>& names) -> const Entry* {
    for (const auto& e : names)
      if (e.name == id) return &e;
    return nullptr;
  };
  auto image = res.find(kTypeIcon, by_id);
  if (!image) return std::nullopt;
  return base::Bytes(image->begin(), image->end());
}

std::optional<base::Bytes> pe_first_icon_image(base::ByteView file) {
  auto where = pe_resource_section(file);
  if (!where || where->file_offset > file.size()) return std::nullopt;
  auto section = file.subspan(where->file_offset);
  return first_icon_image(section, *where);
}

std::optional<IconPixels> decode_icon_image(base::ByteView image) {
  if (base::as_text(image).starts_with(kPngSignature)) return decode_png_icon(image);
  return decode_dib(image);
}

base::Bytes icon_rgba(base::ByteView colour, const std::optional<base::ByteView>& mask) {
  base::Bytes out(colour.begin(), colour.end());
  bool any_alpha = false;
  for (std::size_t i = 3; i < out.size(); i += 4) any_alpha = any_alpha || out[i] != 0;
  if (!any_alpha) {
    const bool use_mask = mask && mask->size() == colour.size();
    for (std::size_t i = 0; i + 3 < out.size(); i += 4)
      out[i + 3] = !use_mask || (*mask)[i] == 0 ? 0xFF : 0x00;
  }
  for (std::size_t i = 0; i + 3 < out.size(); i += 4) std::swap(out[i], out[i + 2]);
  return out;
}

std::optional<base::Bytes> icon_image_png(base::ByteView image) {
  auto pixels = decode_icon_image(image);
  if (!pixels) return std::nullopt;
  std::optional<base::ByteView> mask;
  if (pixels->mask) mask = base::ByteView(*pixels->mask);
  const auto rgba = icon_rgba(pixels->colour, mask);
  return encode_png_rgba(pixels->width, pixels->height, rgba);
}

std::optional<base::Bytes> pe_icon_png(base::ByteView file) {
  auto image = pe_first_icon_image(file);
  if (!image) return std::nullopt;
  return icon_image_png(*image);
}

}  // namespace tarnwick
