// The manifest signature: the raw 64-byte r||s of an ECDSA P-256 signature over the SHA-256
// of the manifest bytes exactly as received, checked against the service's public key
// (SubjectPublicKeyInfo DER, standard Base64).
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace tarnwick {

inline constexpr std::string_view SIGNATURE_MALFORMED = "manifest signature is malformed";
inline constexpr std::string_view SIGNATURE_NOT_VALID = "manifest signature is not valid";

// Success, SIGNATURE_MALFORMED (not 64 bytes, or r or s is 0 or not below the group order),
// SIGNATURE_NOT_VALID, or the key decoder's text when the key itself is unusable.
base::Status verify_manifest_signature(base::ByteView manifest, base::ByteView signature,
                                       std::string_view key_base64);

}  // namespace tarnwick
