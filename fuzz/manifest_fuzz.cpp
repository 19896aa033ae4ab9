// The signed manifest on any bytes: the reader never crashes and what it takes has digests to
// check; the signature check takes the document's own signature, and no other: not one with a
// byte changed, not the bytes of the input itself, not one for a changed document.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/encoding.h"
#include "fuzz_check.h"
#include "src/update/manifest.h"
#include "src/update/signature.h"

namespace {

// A key pair made once per run: the public key in the form the settings hold, and a signer.
struct Signer {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  std::string public_base64;

  Signer() {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    public_base64 = base::base64_encode(base::ByteView(der, static_cast<std::size_t>(len)));
    OPENSSL_free(der);
  }

  // The raw r||s over SHA-256 of `document`.
  std::string sign(std::string_view document) const {
    const auto digest = base::sha256(document);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    unsigned char der[80];
    std::size_t der_len = sizeof der;
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_sign(ctx, der, &der_len, digest.data(), digest.size());
    EVP_PKEY_CTX_free(ctx);
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
    std::string out(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
  }
};

bool verifies(std::string_view document, std::string_view signature, const std::string& key) {
  return tarnwick::verify_manifest_signature(base::as_bytes(document), base::as_bytes(signature), key).ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto m = tarnwick::parse_manifest(text)) {
    const bool digests_match = tarnwick::check_profile_digests(*m).ok();
    FUZZ_CHECK(digests_match == (base::sha256_hex(m->profile.config) == m->profile.sha256 &&
                                 (!m->profile_v2 || base::sha256_hex(m->profile_v2->config) == m->profile_v2->sha256)));
    (void)tarnwick::chosen_profile_text(*m);
  }

  const std::string signature = signer.sign(text);
  FUZZ_CHECK(verifies(text, signature, signer.public_base64));
  if (size > 0) {
    std::string changed = signature;
    changed[data[0] % 64] ^= static_cast<char>(1u << (size % 8));
    FUZZ_CHECK(!verifies(text, changed, signer.public_base64));
    std::string other(text);
    other[size / 2] ^= 0x20;
    FUZZ_CHECK(!verifies(other, signature, signer.public_base64));
  }
  // The input as a signature of the empty document, and as the key.
  FUZZ_CHECK(!verifies("", text, signer.public_base64));
  (void)verifies(text, signature, std::string(text));
  return 0;
}
