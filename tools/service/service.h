// The service stand-in: one loopback host that plays the service's API base, update host and
// web site for the tests and the local run, and the relays' ping endpoint. Several instances
// stand for the two API bases, the update host and a relay.
//
//   POST /api/launcher/login   scripted accounts and error codes
//   POST /api/client/report    accepted with a known login token as bearer, and recorded
//   GET  /update/manifest.json, /update/manifest.sig   what publish() was given
//   GET  any path put_file() was given (the installer)
//   GET  /account              the account page
//   GET  /ping?ip=<IPv4>        the relay's time to that address: {"ms": n}, n from set_ping_ms()
//
// set_reply() replaces the answer of one path, for the failures the tests need.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/http_test_server.h"

namespace tools::service {

struct Account {
  std::string email;     // matched exactly
  std::string password;  // matched exactly
  std::string login;     // the relay login "user:secret" the answer carries
  // Refuse every sign-in of this account with this code and HTTP status.
  std::optional<std::string> error;
  int error_status = 403;
  // Leave "email" out of the answer.
  bool omit_email = false;
};

struct ServiceOptions {
  std::optional<TlsFiles> tls;  // HTTPS when given
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
};

class ServiceStandIn {
 public:
  explicit ServiceStandIn(ServiceOptions options = {});
  ~ServiceStandIn();
  ServiceStandIn(const ServiceStandIn&) = delete;
  ServiceStandIn& operator=(const ServiceStandIn&) = delete;

  // "https://127.0.0.1:<port>" (or "http://" without TLS), without a trailing "/".
  std::string base_url() const;
  // base_url() + "/update/"
  std::string update_base() const;

  void add_account(Account account);

  // The two documents, byte for byte.
  void publish(std::string manifest, std::string signature);
  void put_file(std::string path, std::string bytes);
  void remove_file(const std::string& path);

  // The figure "/ping" reports for every address (20 ms unless set).
  void set_ping_ms(std::uint64_t ms);

  void set_reply(std::string path, Reply reply);
  void clear_reply(const std::string& path);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // Bodies of the accepted reports, in arrival order.
  std::vector<std::string> reports() const;

  void stop();

 private:
  Reply answer(const RecordedRequest& request);
  Reply login(const RecordedRequest& request);
  Reply report(const RecordedRequest& request);
  Reply ping(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::vector<Account> accounts_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> reports_;
  std::uint64_t ping_ms_ = 20;
  std::unique_ptr<HttpTestServer> server_;
};

// A manifest document with correct profile digests (unless a digest is given), in the
// service's compact form with keys in byte order.
struct ManifestContent {
  std::string issued = "2025-01-01T00:00:00Z";
  std::string version = "1.1.8";
  std::optional<std::string> url;
  std::optional<std::uint64_t> size;
  std::optional<std::string> notes;
  std::optional<std::string> sha256;
  std::string profile_config = "{}";
  std::optional<std::string> profile_sha256;  // default: the digest of profile_config
  std::optional<std::string> profile_v2_config;
  std::optional<std::string> profile_v2_sha256;
};
std::string manifest_document(const ManifestContent& content);

}  // namespace tools::service
