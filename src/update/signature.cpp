#include "src/update/signature.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <memory>

#include "base/encoding.h"

namespace tarnwick {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// The order n of the P-256 group, big-endian.
constexpr std::uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                     0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// 0 < x < n, on 32 big-endian bytes.
bool in_range(base::ByteView x) {
  bool zero = true;
  for (auto b : x) zero = zero && b == 0;
  if (zero) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    if (x[i] != kOrder[i]) return x[i] < kOrder[i];
  }
  return false;  // equal to n
}

base::Result<std::unique_ptr<EVP_PKEY, PkeyFree>> read_key(std::string_view key_base64) {
  auto der = base::base64_decode(key_base64);
  if (!der) return base::error("manifest key: " + der.message());
  const unsigned char* p = der->data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key || p != der->data() + der->size()) return base::error("manifest key: not a SubjectPublicKeyInfo");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return base::error("manifest key: not an EC key");
  char group[64] = {};
  char encoding[32] = {};
  size_t len = 0;
  // A key given with explicit curve parameters reads as the named curve its parameters match;
  // only the named form is the manifest key.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
      OBJ_sn2nid(group) != NID_X9_62_prime256v1 ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding, &len) != 1 ||
      std::string_view(encoding) != OSSL_PKEY_EC_ENCODING_GROUP)
    return base::error("manifest key: not on the named curve P-256");
  return key;
}

}  // namespace

base::Status verify_manifest_signature(base::ByteView manifest, base::ByteView signature,
                                       std::string_view key_base64) {
  auto key = read_key(key_base64);
  if (!key) {
    ERR_clear_error();
    return key.error();
  }
  if (signature.size() != 64) return base::error(std::string(SIGNATURE_MALFORMED));
  const auto r_bytes = signature.subspan(0, 32);
  const auto s_bytes = signature.subspan(32, 32);
  if (!in_range(r_bytes) || !in_range(s_bytes)) return base::error(std::string(SIGNATURE_MALFORMED));

  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(r_bytes.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(s_bytes.data(), 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return base::error(std::string(SIGNATURE_NOT_VALID));
  }
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return base::error(std::string(SIGNATURE_NOT_VALID));

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool valid = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) == 1 &&
               EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(der_len), manifest.data(), manifest.size()) == 1;
  OPENSSL_free(der);
  // A refused signature leaves OpenSSL's reasons queued on this thread; they are not ours.
  ERR_clear_error();
  if (!valid) return base::error(std::string(SIGNATURE_NOT_VALID));
  return {};
}

}  // namespace tarnwick
