#include <gtest/gtest.h>

#include "base/encoding.h"

namespace {

using base::as_bytes;
using base::to_string;

TEST(Hex, LowercaseAndBack) {
  EXPECT_EQ(base::hex_lower(std::string_view("\x00\xab\xff", 3)), "00abff");
  auto back = base::hex_decode("00ABff");
  ASSERT_TRUE(back);
  EXPECT_EQ(to_string(*back), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(base::hex_decode("abc"));
  EXPECT_FALSE(base::hex_decode("zz"));
}

TEST(Base64, StandardRoundTripWithPadding) {
  struct Case { std::string_view plain, encoded; };
  for (auto c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                 Case{"foob", "Zm9vYg=="}, Case{"\xfb\xff", "+/8="}}) {
    EXPECT_EQ(base::base64_encode(c.plain), c.encoded);
    auto back = base::base64_decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(to_string(*back), c.plain);
  }
}

TEST(Base64, DecodingIsStrict) {
  for (std::string_view bad : {
           "Zg",        // padding missing
           "Zg=",       // padding short
           "Zh==",      // non-zero bits after the last byte: not canonical
           "Zm9=",      // likewise with one "="
           "Zg==Zg==",  // padding inside
           "Z===",      // three "="
           "Zm 9v",     // inner blank
           "Zm9v\n",    // line end
           " Zm9v",     // leading blank
           "Zm9v-_==",  // URL-safe symbols
       }) {
    EXPECT_FALSE(base::base64_decode(bad)) << bad;
  }
}

TEST(Base64, UrlSafeWithoutPadding) {
  EXPECT_EQ(base::base64url_encode(std::string_view("\xfb\xff", 2)), "-_8");
  auto back = base::base64url_decode("-_8");
  ASSERT_TRUE(back);
  EXPECT_EQ(to_string(*back), std::string("\xfb\xff", 2));
  // 18 bytes, the dashboard secret and SOCKS password size, give 24 characters.
  EXPECT_EQ(base::base64url_encode(std::string(18, '\x01')).size(), 24u);
  EXPECT_FALSE(base::base64url_decode("-_8="));
  EXPECT_FALSE(base::base64url_decode("-_9"));  // left-over bits set
  EXPECT_FALSE(base::base64url_decode("+/8"));
}

TEST(PercentEncode, Cases) {
  struct Case { std::string_view in, out; };
  for (auto c : {
           Case{"", ""},
           Case{"AZaz09-._~", "AZaz09-._~"},
           Case{"Game One (multipath)", "Game%20One%20%28multipath%29"},
           Case{"a/b", "a%2Fb"},
           Case{"\xc3\xa9", "%C3%A9"},  // é: two bytes, two escapes
           Case{"https://x/generate_204", "https%3A%2F%2Fx%2Fgenerate_204"},
       }) {
    EXPECT_EQ(base::percent_encode(c.in), c.out) << c.in;
    EXPECT_EQ(base::percent_decode(c.out), c.in) << c.out;
  }
}

TEST(PercentDecode, EscapesOfEitherCaseAndBrokenOnes) {
  EXPECT_EQ(base::percent_decode("%c3%A9/x y"), "\xc3\xa9/x y");  // what is not escaped stays
  EXPECT_EQ(base::percent_decode("%00"), std::string(1, '\0'));
  for (std::string_view broken : {"%", "%4", "a%4", "%G0", "%0g", "%%41"})
    EXPECT_EQ(base::percent_decode(broken), std::nullopt) << broken;
}

}  // namespace
