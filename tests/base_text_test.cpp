#include <gtest/gtest.h>

#include "base/text.h"
#include "base/unicase.h"

namespace {

TEST(Trim, UnicodeWhiteSpaceBothEnds) {
  EXPECT_EQ(base::trim("  a b \n"), "a b");
  EXPECT_EQ(base::trim("\xc2\xa0x\xe3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(base::trim("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x");  // zero-width space is not white space
  EXPECT_EQ(base::trim("x\xff "), "x\xff");  // a stray byte stays
  EXPECT_EQ(base::trim(" \t\r\n"), "");
  EXPECT_TRUE(base::is_blank(" \xe2\x80\x83 "));
}

TEST(Split, KeepsEmptyPieces) {
  auto p = base::split("-a--b-", '-');
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0], "");
  EXPECT_EQ(p[1], "a");
  EXPECT_EQ(p[2], "");
  EXPECT_EQ(p[3], "b");
  EXPECT_EQ(p[4], "");
  EXPECT_EQ(base::split("", ',').size(), 1u);
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(base::is_valid_utf8("ok \xe1\x80\x80"));
  EXPECT_FALSE(base::is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(base::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(base::is_valid_utf8("\xe1\x80"));          // cut short
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  EXPECT_EQ(base::ascii_lower("HTTP://Host-1.Example/"), "http://host-1.example/");
  // "É" stays, and so do "@" and "[", the neighbours of "A" and "Z".
  EXPECT_EQ(base::ascii_lower("\xc3\x89@A[Z"), "\xc3\x89@a[z");
  EXPECT_TRUE(base::iequals_ascii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(base::iequals_ascii("content-type", "content-typ"));
  EXPECT_FALSE(base::iequals_ascii("\xc3\x89", "\xc3\xa9"));  // "É" and "é" are not ASCII
  EXPECT_TRUE(base::iequals_ascii("", ""));
}

TEST(UnicodeCase, FullMappingsInEveryLocale) {
  EXPECT_EQ(base::unicode_lower("\u00C9COLE.EXE"), "\u00E9cole.exe");
  EXPECT_EQ(base::unicode_upper("stra\u00DFe"), "STRASSE");
  EXPECT_EQ(base::unicode_upper("i"), "I");  // no Turkish dotted capital
  EXPECT_EQ(base::upper_first("\u00E9lan"), "\u00C9lan");
  EXPECT_EQ(base::unicode_upper("\xff"), std::nullopt);
  EXPECT_EQ(base::upper_first("\xff"), "\xff");
}

}  // namespace
