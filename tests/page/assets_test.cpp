// The embedded page files must be the files in client-ui/, byte for byte, under the paths the
// desktop frame asks for.
#include "client-ui/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A missing file gives an empty vector and a failed expectation; the caller's ASSERT_FALSE on
// empty then stops that case.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Case {
  const char* path;
  const char* mime;
};

// The final count check makes any embedded asset without a case here fail the test.
TEST(UiAssets, EmbeddedBytesEqualTheFiles) {
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/fonts/NotoSansMyanmar.woff2", "font/woff2"},
      {"/fonts/OFL.txt", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ui::EmbeddedAsset* asset = ui::find_embedded_asset(c.path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->path, c.path);
    EXPECT_EQ(asset->mime, c.mime);
    // The asset path keeps its leading slash, so it joins straight onto TW_CLIENT_UI_DIR, as in
    // "/fonts/OFL.txt".
    const auto expected = read_file(std::string(TW_CLIENT_UI_DIR) + c.path);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(std::equal(asset->bytes.begin(), asset->bytes.end(), expected.begin(), expected.end()));
  }
  EXPECT_EQ(ui::embedded_assets().size(), std::size(cases));
}

// Lookup must match exactly: a missing leading slash, a trailing slash, a bare directory, a
// different case ("ofl.txt") or an extra prefix finds nothing.
TEST(UiAssets, UnknownPathsFindNothing) {
  for (const char* path : {"", "/", "index.html", "/index.html/", "/fonts/", "/fonts/ofl.txt", "/ui/index.html"}) {
    EXPECT_EQ(ui::find_embedded_asset(path), nullptr) << path;
  }
}

TEST(UiAssets, FontIsWoff2) {
  const auto* font = ui::find_embedded_asset("/fonts/NotoSansMyanmar.woff2");
  ASSERT_NE(font, nullptr);
  ASSERT_GE(font->bytes.size(), 4u);
  // WOFF2 data starts with the four bytes "wOF2", so the embedded bytes must be a WOFF2 font and
  // not just any file at that path.
  EXPECT_EQ(std::string(font->bytes.begin(), font->bytes.begin() + 4), "wOF2");
}

}  // namespace
