// The icon of a Windows executable: the PE and resource reader, the DIB and PNG images, the
// alpha rule and the PNG form the page receives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "src/apps/pe_icon.h"
#include "src/apps/png.h"
#include "src/apps/scan.h"
#include "src/constants.h"
#include "tests/apps_support.h"
#include "tests/launcher_support.h"

namespace {

using namespace apps_test;

// The pixels of a PNG as RGBA.
std::vector<Rgba> png_pixels(const Bytes& png, std::uint32_t* w = nullptr, std::uint32_t* h = nullptr) {
  auto d = tarnwick::decode_png_bgra(png, 1024);
  EXPECT_TRUE(d.has_value());
  if (!d) return {};
  if (w) *w = d->width;
  if (h) *h = d->height;
  std::vector<Rgba> out;
  for (std::size_t i = 0; i < d->bgra.size(); i += 4)
    out.push_back({d->bgra[i + 2], d->bgra[i + 1], d->bgra[i], d->bgra[i + 3]});
  return out;
}

std::vector<Rgba> icon_pixels(const Bytes& pe, std::uint32_t* w = nullptr, std::uint32_t* h = nullptr) {
  auto png = tarnwick::pe_icon_png(pe);
  EXPECT_TRUE(png.has_value());
  return png ? png_pixels(*png, w, h) : std::vector<Rgba>{};
}

// A checkerboard mask: every other pixel transparent.
std::vector<bool> checker(int w, int h) {
  std::vector<bool> m(static_cast<std::size_t>(w) * h);
  for (int i = 0; i < w * h; ++i) m[i] = ((i % w) + (i / w)) % 2 == 1;
  return m;
}

TEST(AppsPngTest, DataUrlIsPaddedStandardBase64) {
  struct Case {
    Bytes bytes;
    std::string url;
  } cases[] = {
      {{}, "data:image/png;base64,"},
      {{0x01}, "data:image/png;base64,AQ=="},
      {{0x01, 0x02}, "data:image/png;base64,AQI="},
      {{0x01, 0x02, 0x03}, "data:image/png;base64,AQID"},
      {{0xFB, 0xFF}, "data:image/png;base64,+/8="},
  };
  for (const auto& c : cases) EXPECT_EQ(tarnwick::png_data_url(c.bytes), c.url);
}

TEST(AppsPngTest, EncodesEightBitRgbaNotInterlacedAndRoundTrips) {
  std::vector<Rgba> pixels;
  for (int i = 0; i < 3 * 2; ++i) pixels.push_back({static_cast<std::uint8_t>(i * 40), 7, 200, static_cast<std::uint8_t>(i * 50)});
  const Bytes out = png(3, 2, pixels);
  // Signature, then IHDR: length, "IHDR", width, height, bit depth, colour type, compression,
  // filter, interlace.
  ASSERT_GT(out.size(), 33u);
  EXPECT_EQ(base::as_text(base::ByteView(out).first(8)), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(base::as_text(base::ByteView(out).subspan(12, 4)), "IHDR");
  EXPECT_EQ(out[24], 8);  // bits per channel
  EXPECT_EQ(out[25], 6);  // RGBA
  EXPECT_EQ(out[28], 0);  // not interlaced
  std::uint32_t w = 0, h = 0;
  EXPECT_EQ(png_pixels(out, &w, &h), pixels);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);

  EXPECT_FALSE(tarnwick::encode_png_rgba(3, 2, Bytes(3 * 2 * 4 - 1)).has_value());
  EXPECT_FALSE(tarnwick::encode_png_rgba(0, 2, Bytes()).has_value());
}

TEST(AppsAlphaTest, AlphaOrMaskRule) {
  // Two pixels; colour BGRA, mask as read (first byte 0: opaque, 0xFF: transparent).
  const Bytes opaque_then_clear_mask = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0};
  struct Case {
    const char* name;
    Bytes colour;
    std::optional<Bytes> mask;
    Bytes rgba;
  } cases[] = {
      {"any alpha set: every pixel keeps its own, whatever the mask",
       {1, 2, 3, 0, 4, 5, 6, 9}, Bytes{0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}, {3, 2, 1, 0, 6, 5, 4, 9}},
      {"no alpha: the mask decides", {1, 2, 3, 0, 4, 5, 6, 0}, opaque_then_clear_mask, {3, 2, 1, 255, 6, 5, 4, 0}},
      {"no alpha and no mask: opaque", {1, 2, 3, 0, 4, 5, 6, 0}, std::nullopt, {3, 2, 1, 255, 6, 5, 4, 255}},
      {"a mask of another size counts as unreadable", {1, 2, 3, 0, 4, 5, 6, 0}, Bytes{0xFF, 0xFF, 0xFF, 0},
       {3, 2, 1, 255, 6, 5, 4, 255}},
  };
  for (const auto& c : cases) {
    std::optional<base::ByteView> mask;
    if (c.mask) mask = base::ByteView(*c.mask);
    EXPECT_EQ(tarnwick::icon_rgba(c.colour, mask), c.rgba) << c.name;
  }
}

TEST(AppsPeTest, DibIconsGiveTheirPixelsWithAlphaOrMask) {
  const int w = 4, h = 3;
  std::vector<Rgba> gradient;
  for (int i = 0; i < w * h; ++i)
    gradient.push_back({static_cast<std::uint8_t>(i * 20), static_cast<std::uint8_t>(255 - i), 9,
                        static_cast<std::uint8_t>(i * 21)});
  const auto mask = checker(w, h);

  auto with_mask_alpha = [&](std::vector<Rgba> px) {
    for (int i = 0; i < w * h; ++i) px[i].a = mask[i] ? 0 : 255;
    return px;
  };
  auto opaque = [](std::vector<Rgba> px) {
    for (auto& p : px) p.a = 255;
    return px;
  };
  auto no_alpha = [](std::vector<Rgba> px) {
    for (auto& p : px) p.a = 0;
    return px;
  };
  const std::vector<Rgba> palette = {{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 255, 0, 0}, {10, 20, 30, 0}};
  std::vector<Rgba> indices(w * h);
  for (int i = 0; i < w * h; ++i) indices[i].b = static_cast<std::uint8_t>(i % 4);
  std::vector<Rgba> paletted(w * h);
  for (int i = 0; i < w * h; ++i) paletted[i] = palette[i % 4];

  struct Case {
    const char* name;
    Bytes image;
    std::vector<Rgba> expected;
  } cases[] = {
      {"32 bits with alpha keep it, even where the mask says transparent", dib(w, h, 32, gradient, mask), gradient},
      {"32 bits without alpha take the mask", dib(w, h, 32, no_alpha(gradient), mask), with_mask_alpha(gradient)},
      {"24 bits take the mask", dib(w, h, 24, gradient, mask), with_mask_alpha(gradient)},
      {"8 bits through the colour table", dib(w, h, 8, indices, mask, palette), with_mask_alpha(paletted)},
      {"4 bits through the colour table", dib(w, h, 4, indices, mask, palette), with_mask_alpha(paletted)},
      {"without mask rows every pixel is opaque", dib(w, h, 24, gradient, mask, {}, false), opaque(gradient)},
  };

  for (const auto& c : cases) {
    std::uint32_t ow = 0, oh = 0;
    EXPECT_EQ(icon_pixels(pe_with_icons({{w, h, 32, 1}}, {c.image}), &ow, &oh), c.expected) << c.name;
    EXPECT_EQ(ow, static_cast<std::uint32_t>(w)) << c.name;
    EXPECT_EQ(oh, static_cast<std::uint32_t>(h)) << c.name;
  }
}

TEST(AppsPeTest, PngIconsAndBothHeaderForms) {
  std::vector<Rgba> px;
  for (int i = 0; i < 48 * 48; ++i) px.push_back({static_cast<std::uint8_t>(i), 3, 4, static_cast<std::uint8_t>(i % 256)});
  const Bytes image = png(48, 48, px);
  EXPECT_EQ(icon_pixels(pe_with_icons({{48, 48, 32, 1}}, {image})), px);
  EXPECT_EQ(icon_pixels(pe_with_icons({{48, 48, 32, 1}}, {image}, {.pe32_plus = false})), px);
  // A fully transparent PNG stays transparent.
  EXPECT_EQ(icon_pixels(pe_with_icons({{2, 2, 32, 1}}, {png(2, 2, solid(2, 2, {9, 9, 9, 0}))})),
            solid(2, 2, {9, 9, 9, 0}));
}

TEST(AppsPeTest, TheEntryNearestToLargeIconSizeOfTheFirstGroup) {
  auto icon = [](int s, Rgba c, int bits = 32) {
    return dib(s, s, bits, solid(s, s, c), std::vector<bool>(static_cast<std::size_t>(s) * s, false));
  };
  const Rgba red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};

  // 16, 48 and two 32 x 32 images: the deeper 32 x 32 one.
  auto pe = pe_with_icons({{16, 16, 32, 1}, {32, 32, 8, 2}, {32, 32, 32, 3}, {48, 48, 32, 4}},
                          {icon(16, red), dib(32, 32, 8, solid(32, 32, {}), std::vector<bool>(1024), {{1, 2, 3, 0}}),
                           icon(32, green), icon(48, blue)});
  std::uint32_t w = 0;
  auto px = icon_pixels(pe, &w);
  EXPECT_EQ(w, 32u);
  EXPECT_EQ(px.front(), green);

  // Only 16 and 256: the nearer one.
  pe = pe_with_icons({{256, 256, 32, 1}, {16, 16, 32, 2}}, {png(256, 256, solid(256, 256, red)), icon(16, blue)});
  px = icon_pixels(pe, &w);
  EXPECT_EQ(w, 16u);
  EXPECT_EQ(px.front(), blue);

  // Two groups: the first one listed (named groups come first) gives the icon.
  Node root = dir(0, {dir(kRtIcon, {dir(1, {leaf(kLangEnUs, icon(32, red))}), dir(2, {leaf(kLangEnUs, icon(32, blue))})}),
                      dir(kRtGroupIcon, {dir(0x80000000u, {leaf(kLangEnUs, group({{32, 32, 32, 2}}))}),
                                         dir(7, {leaf(kLangEnUs, group({{32, 32, 32, 1}}))})})});
  EXPECT_EQ(icon_pixels(pe_file(resource_section(root))).front(), blue);
}

TEST(AppsPeTest, NoIconForUnusableImagesOrFiles) {
  const auto clear = std::vector<bool>(300 * 300, false);
  Node no_icon_of_that_id = dir(0, {dir(kRtIcon, {dir(5, {leaf(kLangEnUs, simple_icon_pe())})}),
                                    dir(kRtGroupIcon, {dir(1, {leaf(kLangEnUs, group({{32, 32, 32, 1}}))})})});
  Node group_only = dir(0, {dir(kRtGroupIcon, {dir(1, {leaf(kLangEnUs, group({{32, 32, 32, 1}}))})})});
  Node icons_only = dir(0, {dir(kRtIcon, {dir(1, {leaf(kLangEnUs, dib(2, 2, 32, solid(2, 2, {}), checker(2, 2)))})})});

  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"monochrome", pe_with_icons({{32, 32, 1, 1}}, {dib(32, 32, 1, solid(32, 32, {}), checker(32, 32), {{0, 0, 0, 0}, {255, 255, 255, 0}})})},
      {"wider than 256", pe_with_icons({{256, 32, 32, 1}}, {dib(300, 32, 32, solid(300, 32, {1, 1, 1, 255}), clear)})},
      {"taller than 256", pe_with_icons({{32, 256, 32, 1}}, {dib(32, 300, 32, solid(32, 300, {1, 1, 1, 255}), clear)})},
      {"PNG larger than 256", pe_with_icons({{256, 256, 32, 1}}, {png(257, 2, solid(257, 2, {1, 1, 1, 255}))})},
      {"compressed DIB", [] {
         Bytes image = dib(2, 2, 32, solid(2, 2, {1, 1, 1, 255}), checker(2, 2));
         put32(image, 16, 1);  // BI_RLE8
         return pe_with_icons({{2, 2, 32, 1}}, {image});
       }()},
      {"colour rows cut short", [] {
         Bytes image = dib(8, 8, 32, solid(8, 8, {}), checker(8, 8));
         image.resize(40 + 8 * 8 * 4 - 1);
         return pe_with_icons({{8, 8, 32, 1}}, {image});
       }()},
      {"group naming an icon that is not there", pe_file(resource_section(no_icon_of_that_id))},
      {"group without icons", pe_file(resource_section(group_only))},
      {"icons without a group", pe_file(resource_section(icons_only))},
      {"no resource directory", pe_with_icons({{32, 32, 32, 1}}, {dib(2, 2, 32, solid(2, 2, {}), checker(2, 2))}, {.with_resources = false})},
      {"an ELF file", [] {
         Bytes elf = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
         elf.resize(4096, 0);
         return elf;
       }()},
      {"empty", {}},
      {"MZ only", {'M', 'Z'}},
  };
  for (const auto& c : cases) EXPECT_FALSE(tarnwick::pe_icon_png(c.file).has_value()) << c.name;
}

TEST(AppsPeTest, TruncatedAndDamagedFilesNeverReadOutside) {
  // Every prefix of a good file, and the file with each byte of its headers and resource tree
  // damaged: either no icon or an icon, never a read outside the bytes (the sanitizers watch).
  const Bytes good = pe_with_icons({{16, 16, 8, 1}, {32, 32, 32, 2}},
                                   {dib(16, 16, 8, solid(16, 16, {}), checker(16, 16), {{1, 2, 3, 0}}),
                                    dib(32, 32, 32, solid(32, 32, {5, 6, 7, 255}), checker(32, 32))});
  ASSERT_TRUE(tarnwick::pe_icon_png(good).has_value());
  for (std::size_t n = 0; n < good.size(); n += (n < 0x600 ? 1 : 97))
    (void)tarnwick::pe_icon_png(base::ByteView(good).first(n));
  for (std::size_t i = 0; i < 0x600 && i < good.size(); ++i) {
    for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x80}}) {
      Bytes bad = good;
      bad[i] = v;
      (void)tarnwick::pe_icon_png(bad);
    }
  }
  // Pseudo-random garbage behind a PE-looking start.
  std::uint32_t seed = 12345;
  for (int round = 0; round < 200; ++round) {
    Bytes junk = good;
    for (std::size_t i = 0x40; i < junk.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      if ((seed >> 16) % 8 == 0) junk[i] = static_cast<std::uint8_t>(seed >> 24);
    }
    (void)tarnwick::pe_icon_png(junk);
  }
}

TEST(AppsPeTest, ResourceSectionAndImageFoundSeparately) {
  const Bytes file = simple_icon_pe();
  auto where = tarnwick::pe_resource_section(file);
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(where->file_offset, 0x400u);
  EXPECT_EQ(where->rva, kSectionRva);
  EXPECT_EQ(where->directory, kSectionRva);
  // The headers alone are enough to find the section.
  EXPECT_EQ(tarnwick::pe_resource_section(base::ByteView(file).first(0x400)), where);
  // A section read short of its icon gives none.
  auto section = base::ByteView(file).subspan(0x400);
  EXPECT_TRUE(tarnwick::first_icon_image(section, *where).has_value());
  EXPECT_FALSE(tarnwick::first_icon_image(section.first(section.size() - 1), *where).has_value());
}

TEST(AppsPeTest, ExeIconDataUrlReadsFiles) {
  launcher_test::TempDir dir;
  const Bytes file = simple_icon_pe({10, 20, 30, 255});
  const auto exe = dir.path() / "Game.exe";
  {
    std::ofstream out(exe, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  auto url = tarnwick::exe_icon_data_url(exe);
  ASSERT_TRUE(url.has_value());
  ASSERT_TRUE(url->starts_with(tarnwick::PNG_DATA_URL_PREFIX));
  auto bytes = base::base64_decode(std::string_view(*url).substr(tarnwick::PNG_DATA_URL_PREFIX.size()));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(png_pixels(*bytes), solid(32, 32, {10, 20, 30, 255}));

  // This test program is an ELF file: no icon. Nor for a missing file, a folder or a FIFO
  // (which must not block the scan).
  EXPECT_FALSE(tarnwick::exe_icon_data_url("/proc/self/exe").has_value());
  EXPECT_FALSE(tarnwick::exe_icon_data_url(dir.path() / "missing.exe").has_value());
  EXPECT_FALSE(tarnwick::exe_icon_data_url(dir.path()).has_value());
  const auto fifo = dir.path() / "fifo.exe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(tarnwick::exe_icon_data_url(fifo).has_value());
}

}  // namespace
