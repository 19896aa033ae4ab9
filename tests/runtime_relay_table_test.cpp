#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/encoding.h"
#include "base/json.h"
#include "src/constants.h"
#include "src/runtime/relay_table.h"

namespace {

using tarnwick::multipath_relays_from_profile;
using tarnwick::P256Point;
using tarnwick::p256_key_from_pem;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key make_key(const char* curve) { return Key(EVP_EC_gen(curve), &EVP_PKEY_free); }

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

std::string public_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  return bio_text(bio);
}

// A whole self-signed certificate, which carries the same SubjectPublicKeyInfo inside it.
std::string certificate_pem(EVP_PKEY* key) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("relay"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  return bio_text(bio);
}

P256Point point_of(EVP_PKEY* key) {
  P256Point p{};
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, p.data(), p.size(), &len);
  EXPECT_EQ(len, 65u);
  return p;
}

std::string pem_of_der(const base::Bytes& der, const char* label = "PUBLIC KEY") {
  const std::string b64 = base::base64_encode(der);
  std::string out = std::string("-----BEGIN ") + label + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

base::Bytes der_of_pem(const std::string& pem) {
  std::string body;
  for (std::size_t pos = 0; pos < pem.size();) {
    auto end = pem.find('\n', pos);
    std::string line = pem.substr(pos, end - pos);
    if (line.rfind("-----", 0) != 0) body += line;
    pos = end == std::string::npos ? pem.size() : end + 1;
  }
  return base::base64_decode(body).value();
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

std::string hy2(const std::string& tag, const std::string& server, const std::string& pem) {
  return base::dump_json(base::Json{{"type", "hysteria2"}, {"tag", tag}, {"server", server},
                                    {"tls", {{"enabled", true}, {"certificate", pem}}}});
}

class RelayTable : public ::testing::Test {
 protected:
  Key a = make_key("P-256");
  Key b = make_key("P-256");
};

TEST_F(RelayTable, BarePublicKeyAndCertificateGiveTheSameKey) {
  const auto bare = p256_key_from_pem(public_pem(a.get()));
  const auto cert = p256_key_from_pem(certificate_pem(a.get()));
  ASSERT_TRUE(bare && cert);
  EXPECT_EQ(*bare, point_of(a.get()));
  EXPECT_EQ(*cert, *bare);
  // Windows line ends decode the same.
  EXPECT_EQ(p256_key_from_pem(replace_all(public_pem(a.get()), "\n", "\r\n")), bare);
  EXPECT_EQ(p256_key_from_pem(replace_all(certificate_pem(a.get()), "\n", "\r\n")), bare);
  // Blanks around the text are trimmed.
  EXPECT_EQ(p256_key_from_pem("  \n" + public_pem(a.get()) + "\n\t "), bare);
}

TEST_F(RelayTable, TextsThatGiveNoKey) {
  const std::string good = public_pem(a.get());
  base::Bytes off_curve = der_of_pem(good);
  off_curve.back() ^= 0x01;
  base::Bytes compressed_tag = der_of_pem(good);
  compressed_tag[26] = 0x06;  // a "hybrid" point form of the same length
  base::Bytes short_point = der_of_pem(good);
  short_point.resize(short_point.size() - 1);
  const std::string inner_blank = replace_all(good, "\n", "\n ");
  // The same curve with its parameters spelt out in place of its name.
  Key spelt_out = make_key("P-256");
  EVP_PKEY_set_utf8_string_param(spelt_out.get(), OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_EXPLICIT);
  struct Case {
    const char* name;
    std::string pem;
  };
  const Case cases[] = {
      {"P-384 key", public_pem(make_key("P-384").get())},
      {"explicit curve parameters", public_pem(spelt_out.get())},
      {"broken Base64", replace_all(good, "A", "*")},
      {"white space inside", inner_blank},
      {"point off the curve", pem_of_der(off_curve)},
      {"not an uncompressed point", pem_of_der(compressed_tag)},
      {"point cut short", pem_of_der(short_point)},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(p256_key_from_pem(c.pem).has_value()) << c.name;
}

TEST_F(RelayTable, RegionsAndRelaysWithKeys) {
  const std::string profile = R"({"outbounds": [)" + hy2("relay-a-udp", "203.0.113.10", public_pem(a.get())) +
                              R"(,{"type": "vless", "tag": "relay-a-tcp", "server": "203.0.113.10"},
      {"type": "selector", "tag": "relay-a", "outbounds": ["relay-a-udp", "relay-a-tcp"]},
      {"type": "vless", "tag": "relay-v-tcp", "server": "2001:db8::7"},
      {"type": "selector", "tag": "relay-v", "outbounds": ["relay-v-tcp"]},)" +
                              hy2("relay-solo", "2001:0db8:0:0::7", certificate_pem(b.get())) + "," +
                              hy2("relay-v6", "2001:db8::7", public_pem(b.get())) +
                              R"(,{"type": "selector", "tag": "Game", "outbounds": ["relay-a", "direct"]}]})";
  const auto table = multipath_relays_from_profile(profile);
  // relay-solo's server text differs from relay-v6's, so it has its own key entry; relay-v
  // (first member VLESS) takes the key a Hysteria2 outbound gave for the same server text.
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table.at("relay-a"), (tarnwick::RelayEntry{"203.0.113.10", false, 30000, point_of(a.get())}));
  EXPECT_EQ(table.at("relay-solo"), (tarnwick::RelayEntry{"2001:db8::7", true, 30000, point_of(b.get())}));
  EXPECT_EQ(table.at("relay-v"), (tarnwick::RelayEntry{"2001:db8::7", true, 30000, point_of(b.get())}));
  EXPECT_EQ(table.at("relay-v6").server_key, point_of(b.get()));
}

TEST_F(RelayTable, LaterKeyForTheSameServerWins) {
  const std::string profile = R"({"outbounds": [)" + hy2("relay-x", "198.51.100.1", public_pem(a.get())) + "," +
                              hy2("relay-y", "198.51.100.1", public_pem(b.get())) + "," +
                              hy2("relay-z", "198.51.100.1", "broken") + "]}";
  const auto table = multipath_relays_from_profile(profile);
  ASSERT_EQ(table.size(), 3u);
  for (const auto& [tag, entry] : table) EXPECT_EQ(entry.server_key, point_of(b.get())) << tag;
}

TEST_F(RelayTable, OnlyIpLiteralsAndHysteriaKeys) {
  const std::string pem = public_pem(a.get());
  const std::string profile =
      R"({"outbounds": [)" + hy2("relay-host", "relay.example.com", pem) + "," +
      hy2("relay-port", "198.51.100.2:443", pem) + "," + hy2("relay-bracket", "[2001:db8::2]", pem) + "," +
      hy2("relay-blank", " 198.51.100.3", pem) + "," +
      R"({"type": "vless", "tag": "relay-vless", "server": "198.51.100.4", "tls": {"certificate": ")" +
      replace_all(pem, "\n", "\\n") + R"("}}]})";
  EXPECT_TRUE(multipath_relays_from_profile(profile).empty());
  EXPECT_TRUE(multipath_relays_from_profile("{not json").empty());
  EXPECT_TRUE(multipath_relays_from_profile("[]").empty());
}

TEST_F(RelayTable, MakeRelayConfig) {
  tarnwick::RelayKeyMap keys{{"198.51.100.9", point_of(a.get())}, {"::1", point_of(b.get())}};
  auto v4 = tarnwick::make_relay_config(keys, "relay-a", "198.51.100.9");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->first, "relay-a");
  EXPECT_EQ(v4->second.port, tarnwick::RELAY_UDP_PORT);
  EXPECT_FALSE(v4->second.ipv6);
  auto v6 = tarnwick::make_relay_config(keys, "relay-b", "::1");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->second.ipv6);
  EXPECT_FALSE(tarnwick::make_relay_config(keys, "relay-c", "198.51.100.10"));  // no key
  EXPECT_FALSE(tarnwick::make_relay_config(keys, "relay-d", "0:0::1"));         // the key is by exact text
  // A text holding a NUL is no address, whatever stands before the NUL.
  using namespace std::string_literals;
  for (const std::string& server : {"203.0.113.7\0.evil.example"s, "::1\0"s}) {
    keys[server] = point_of(a.get());
    EXPECT_FALSE(tarnwick::make_relay_config(keys, "relay-e", server)) << server.c_str();
  }
}

}  // namespace
