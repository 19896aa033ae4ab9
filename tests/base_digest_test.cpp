#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/encoding.h"
#include "base/random.h"

namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(base::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, StreamingEqualsOneShot) {
  std::string data(100000, 'x');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  base::Sha256 h;
  for (std::size_t at = 0; at < data.size(); at += 4093) h.update(std::string_view(data).substr(at, 4093));
  EXPECT_EQ(h.finish(), base::sha256(data));
  h.reset();
  EXPECT_EQ(base::hex_lower(h.finish()), base::sha256_hex(""));
}

TEST(HmacSha256, Rfc4231Case2) {
  auto mac = base::hmac_sha256(base::as_bytes("Jefe"), base::as_bytes("what do ya want for nothing?"));
  EXPECT_EQ(base::hex_lower(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Random, FillsAndDiffers) {
  auto a = base::random_bytes(32);
  auto b = base::random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
