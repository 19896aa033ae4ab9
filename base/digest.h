// SHA-256 (one-shot and streaming) and HMAC-SHA256. OpenSSL stays out of this header.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);
inline Sha256Digest sha256(std::string_view s) { return sha256(as_bytes(s)); }
// Lowercase hex of the digest: the form in which digests are compared.
std::string sha256_hex(ByteView data);
inline std::string sha256_hex(std::string_view s) { return sha256_hex(as_bytes(s)); }

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(ByteView data);
  void update(std::string_view s) { update(as_bytes(s)); }
  // Ends the computation; the object may be reused after reset().
  Sha256Digest finish();
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest hmac_sha256(ByteView key, ByteView data);

}  // namespace base
