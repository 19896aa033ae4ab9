// Reading the manifest, its signature and the version order.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/digest.h"
#include "base/encoding.h"
#include "src/update/manifest.h"
#include "src/update/signature.h"
#include "src/update/version.h"
#include "tools/service/pki.h"
#include "tools/service/service.h"

namespace {

using tarnwick::parse_manifest;
using tarnwick::parse_version;

// The profile config that good_manifest_with embeds and whose digest it signs.
const std::string kProfile = R"({"outbounds":[]})";

// Builds a manifest with a fixed issued time, the given app fields, and a profile whose sha256
// matches kProfile. The config is kProfile written as an escaped JSON string. extra goes into the
// top-level object just before its closing brace.
std::string good_manifest_with(const std::string& app_fields, const std::string& extra = "") {
  return R"({"issued":"2025-01-01T00:00:00Z","app":{)" + app_fields + R"(},"profile":{"sha256":")" +
         base::sha256_hex(kProfile) + R"(","config":"{\"outbounds\":[]}"})" + extra + "}";
}

// Unknown keys, inside app and at the top level, are ignored. When profileV2 is present,
// chosen_profile_text prefers its config over profile.
TEST(Manifest, ReadsEveryField) {
  auto m = parse_manifest(good_manifest_with(
      R"("version":"1.2.0","url":"https://x/update/a.exe","size":42,"notes":"n","sha256":"ab","extra":1)",
      R"(,"profileV2":{"sha256":"cd","config":"v2"},"unknown":[1,2])"));
  ASSERT_TRUE(m) << m.message();
  EXPECT_EQ(m->issued, "2025-01-01T00:00:00Z");
  EXPECT_EQ(m->app, (tarnwick::AppEntry{"1.2.0", "https://x/update/a.exe", 42, "n", "ab"}));
  EXPECT_EQ(m->profile.config, kProfile);
  ASSERT_TRUE(m->profile_v2);
  EXPECT_EQ(m->profile_v2->config, "v2");
  EXPECT_EQ(tarnwick::chosen_profile_text(*m), "v2");
}

// Each optional app field parses the same whether absent or null, and a null profileV2 falls back
// to the first profile.
TEST(Manifest, OptionalFieldsMayBeAbsentOrNull) {
  for (const auto* app : {R"("version":"1")", R"("version":"1","url":null,"size":null,"notes":null,"sha256":null)"}) {
    auto m = parse_manifest(good_manifest_with(app, R"(,"profileV2":null)"));
    ASSERT_TRUE(m) << app << ": " << m.message();
    EXPECT_EQ(m->app, (tarnwick::AppEntry{"1", {}, {}, {}, {}}));
    EXPECT_FALSE(m->profile_v2);
    EXPECT_EQ(tarnwick::chosen_profile_text(*m), kProfile);
  }
  // A size of 0 is kept as 0 and not treated as absent.
  auto zero = parse_manifest(good_manifest_with(R"("version":"1","size":0)"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->app.size, 0u);
}

// Documents that must be refused: a key repeated at any depth, a missing required field, a wrong
// JSON type, a size that is negative or not an integer, or anything but white space after the
// object.
TEST(Manifest, UnreadableDocuments) {
  const std::string p = R"("profile":{"sha256":"a","config":"b"})";
  const std::string a = R"("app":{"version":"1"})";
  const std::string i = R"("issued":"2025-01-01T00:00:00Z")";
  const std::vector<std::string> cases = {
      "{" + i + "," + a + "," + p + R"(,"issued":"2026-01-01T00:00:00Z"})",  // key given twice
      "{" + i + R"(,"app":{"version":"1","version":"2"},)" + p + "}",         // twice, nested
      "{" + a + "," + p + "}",                                                // no "issued"
      "{" + i + "," + p + "}",                                                // no "app"
      "{" + i + "," + a + "}",                                                // no "profile"
      "{" + i + R"(,"app":{},)" + p + "}",                                    // no "version"
      "{" + i + "," + a + R"(,"profile":{"sha256":"a"}})",                    // no "config"
      R"({"issued":5,)" + a + "," + p + "}",                                  // wrong types...
      "{" + i + R"(,"app":{"version":1.2},)" + p + "}",
      "{" + i + R"(,"app":"x",)" + p + "}",
      "{" + i + R"(,"app":{"version":"1","url":7},)" + p + "}",
      "{" + i + R"(,"app":{"version":"1","size":-1},)" + p + "}",             // negative size
      "{" + i + R"(,"app":{"version":"1","size":1.5},)" + p + "}",
      "{" + i + R"(,"app":{"version":"1","size":"12"},)" + p + "}",
      "{" + i + R"(,"app":{"version":"1","sha256":false},)" + p + "}",
      "{" + i + "," + a + R"(,"profile":{"sha256":"a","config":{}}})",
      "{" + i + "," + a + "," + p + R"(,"profileV2":[]})",
      "{" + i + "," + a + "," + p + R"(,"profileV2":{"sha256":"a"}})",
      "{" + i + "," + a + "," + p + "} x",                                    // trailing garbage
      "{" + i + "," + a + "," + p + "}{}",
      "[]",
      "",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_manifest(text)) << text;
  // White space after the object is fine.
  EXPECT_TRUE(parse_manifest("{" + i + "," + a + "," + p + "} \n\t"));
}

// Each present profile digest must equal its config's digest exactly. Setting v2's digest to v1's
// fails even though v1 is right. An uppercased but otherwise correct hex digest also fails, so no
// case folding is done.
TEST(Manifest, ProfileDigestsAreComparedExactly) {
  tools::service::ManifestContent content;
  content.profile_config = kProfile;
  auto digests = [&] { return tarnwick::check_profile_digests(*parse_manifest(tools::service::manifest_document(content))); };
  EXPECT_TRUE(digests());
  content.profile_v2_config = "second";
  EXPECT_TRUE(digests());
  content.profile_v2_sha256 = base::sha256_hex(kProfile);  // v2 wrong, v1 right
  EXPECT_EQ(digests().message(), "profile hash mismatch");
  content.profile_v2_sha256.reset();
  std::string upper = base::sha256_hex(kProfile);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  content.profile_sha256 = upper;
  EXPECT_EQ(digests().message(), "profile hash mismatch");
}

// Surrounding white space is trimmed, and each component may have one leading '+' and leading
// zeros. Components run up to the largest 64-bit value, so one more is refused. Empty components,
// inner spaces, '-', letters and doubled signs are refused.
TEST(Version, Parse) {
  struct Case {
    const char* text;
    std::optional<tarnwick::Version> want;
  };
  const Case cases[] = {
      {"1.1.8", tarnwick::Version{1, 1, 8}},
      {"  1.1.8\t", tarnwick::Version{1, 1, 8}},
      {"+1.+2", tarnwick::Version{1, 2}},
      {"01.1.8", tarnwick::Version{1, 1, 8}},
      {"7", tarnwick::Version{7}},
      {"18446744073709551615", tarnwick::Version{18446744073709551615ull}},
      {"18446744073709551616", std::nullopt},
      {"1..8", std::nullopt},
      {"1.1.", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"v1.2", std::nullopt},
      {"1.2b", std::nullopt},
      {"1. 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << '"' << c.text << '"';
}

TEST(Version, Order) {
  using tarnwick::is_newer_version;
  EXPECT_TRUE(is_newer_version("1.10", "1.9"));
  EXPECT_TRUE(is_newer_version("1.1.8.0", "1.1.8"));
  EXPECT_TRUE(is_newer_version("1.2.0", "1.1.8"));
  EXPECT_FALSE(is_newer_version("1.01.8", "1.1.8"));  // equal
  EXPECT_FALSE(is_newer_version(" 1.1.8 ", "1.1.8"));
  EXPECT_FALSE(is_newer_version("1.1.7.9", "1.1.8"));
  EXPECT_FALSE(is_newer_version("v2.0", "1.1.8"));
}

// Each test gets a fresh signing key, its Base64 public key in key, and a manifest built from
// default content.
class Signature : public ::testing::Test {
 protected:
  tools::service::ManifestSigner signer;
  std::string key = signer.public_key_base64();
  std::string manifest = tools::service::manifest_document({});

  base::Status verify(std::string_view doc, std::string_view sig) {
    return tarnwick::verify_manifest_signature(base::as_bytes(doc), base::as_bytes(sig), key);
  }
};

TEST_F(Signature, AGoodSignatureVerifies) {
  // The decoded key is 91 bytes. The explicit-parameter form tested below is longer.
  EXPECT_EQ(base::base64_decode(key)->size(), 91u);
  EXPECT_TRUE(verify(manifest, signer.sign(manifest)));
}

// Any change to the bytes, to what was signed, to the key, or to one bit of the signature gives
// "not valid" and not "malformed".
TEST_F(Signature, OverOtherBytesIsNotValid) {
  const std::string sig = signer.sign(manifest);
  EXPECT_EQ(verify(manifest + "\n", sig).message(), "manifest signature is not valid");
  EXPECT_EQ(verify(manifest, signer.sign(manifest + "\n")).message(), "manifest signature is not valid");
  tools::service::ManifestSigner other;
  EXPECT_EQ(verify(manifest, other.sign(manifest)).message(), "manifest signature is not valid");
  std::string flipped = sig;
  flipped[40] = static_cast<char>(flipped[40] ^ 1);
  EXPECT_EQ(verify(manifest, flipped).message(), "manifest signature is not valid");
}

// The signature must be exactly 64 raw bytes, r then s, each 32 bytes and each from 1 up to but
// not including n. Base64 text, wrong lengths and out-of-range halves are refused as malformed
// before any verification.
TEST_F(Signature, MalformedShapes) {
  const std::string sig = signer.sign(manifest);
  // The group order n itself.
  const std::string n =
      base::to_string(*base::hex_decode("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"));
  const std::string zero(32, '\0');
  const std::vector<std::string> cases = {
      base::base64_encode(sig),  // 88 characters of Base64 text
      sig.substr(0, 63),
      sig + "x",
      "",
      zero + sig.substr(32),     // r = 0
      sig.substr(0, 32) + zero,  // s = 0
      n + sig.substr(32),        // r = n
      sig.substr(0, 32) + n,     // s = n
      std::string(64, '\xff'),   // both above n
  };
  for (const auto& bad : cases) EXPECT_EQ(verify(manifest, bad).message(), "manifest signature is malformed") << bad.size();
}

// The same public key written with the curve's parameters spelt out in place of its name.
std::string with_explicit_curve(std::string_view key_base64) {
  // Decodes the Base64 DER public key, switches its EC encoding to explicit parameters, and
  // re-encodes it. Returns an empty string on any failure.
  const auto der = base::base64_decode(key_base64);
  // d2i_PUBKEY advances the pointer it is given, so a separate copy of der's data pointer is
  // passed.
  const unsigned char* p = der->data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())),
                                                           &EVP_PKEY_free);
  if (!key || EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING,
                                             OSSL_PKEY_EC_ENCODING_EXPLICIT) != 1)
    return "";
  // With a null output pointer, i2d_PUBKEY allocates the buffer itself, which OPENSSL_free then
  // releases.
  unsigned char* out = nullptr;
  const int len = i2d_PUBKEY(key.get(), &out);
  if (len <= 0) return "";
  std::string text = base::base64_encode(std::string_view(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len)));
  OPENSSL_free(out);
  return text;
}

// The point is the same, but a key that spells out its curve is refused rather than checked
// against P-256.
TEST_F(Signature, AKeyWithExplicitCurveParametersIsRefused) {
  const std::string sig = signer.sign(manifest);
  key = with_explicit_curve(key);
  ASSERT_GT(base::base64_decode(key)->size(), 91u);
  EXPECT_EQ(verify(manifest, sig).message(), "manifest key: not on the named curve P-256");
}

// Three keys that fail to decode: text that is not Base64, a valid Base64 string too short to be a
// key, and the real key with its last four characters cut. Each message starts with "manifest
// key".
TEST_F(Signature, AnUnusableKeyFailsWithTheDecodersText) {
  const std::string sig = signer.sign(manifest);
  for (std::string bad : {std::string("not base64!"), base::base64_encode(std::string_view("short")),
                          std::string(key.substr(0, key.size() - 4))}) {
    key = bad;
    auto r = verify(manifest, sig);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.message().starts_with("manifest key")) << r.message();
  }
}

}  // namespace
