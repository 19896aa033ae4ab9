// Keys the service stand-in makes at run time, so that none is ever committed: a throw-away
// certificate authority with a server certificate for the loopback host, and the P-256 key
// pair that signs manifests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tools::service {

struct TestPki {
  std::filesystem::path ca_file;    // the authority's certificate (PEM), for the client's ca_file
  std::filesystem::path cert_file;  // the server's certificate chain (PEM)
  std::filesystem::path key_file;   // the server's private key (PEM), readable by its owner only
};

// Writes "ca.pem", "server.pem" and "server-key.pem" into `dir` (created when missing). The
// server certificate names 127.0.0.1, ::1 and localhost. Throws std::runtime_error on failure.
TestPki make_test_pki(const std::filesystem::path& dir);

class ManifestSigner {
 public:
  // A fresh key pair. Throws std::runtime_error when OpenSSL cannot make one.
  ManifestSigner();
  ~ManifestSigner();
  ManifestSigner(ManifestSigner&&) noexcept;
  ManifestSigner& operator=(ManifestSigner&&) noexcept;

  // SubjectPublicKeyInfo DER (91 bytes) as standard Base64: the form of the launcher's
  // manifest key setting.
  std::string public_key_base64() const;
  // The raw 64-byte r||s signature over SHA-256 of `document`.
  std::string sign(std::string_view document) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools::service
