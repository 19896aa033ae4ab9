// The system's secret store, reached through one small interface: an entry is addressed by a
// service name and a user name and holds one secret text. The desktop implementation speaks
// the Secret Service (libsecret); the in-memory store serves the tests.
//
// Error texts name the entry and the store's reason, never the secret.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace platform::credentials {

class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The stored secret; an error when there is none or the store refuses.
  virtual base::Result<std::string> get_secret() = 0;
  // Stores the secret, replacing an earlier one.
  virtual base::Status set_secret(std::string_view secret) = 0;
  // Removes the secret; an error when there was none or the store refuses.
  virtual base::Status delete_secret() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual base::Result<std::unique_ptr<CredentialEntry>> open_entry(std::string service, std::string user) = 0;
};

// The Secret Service of the desktop session: one item per entry with the attributes
// "service" and "user", labelled "<user>.<service>", in the default collection.
std::unique_ptr<CredentialStore> make_secret_service_store();

// An in-memory store. Each failure switch makes the matching operation fail as a locked or
// absent keyring would.
class MemoryCredentialStore final : public CredentialStore {
 public:
  base::Result<std::unique_ptr<CredentialEntry>> open_entry(std::string service, std::string user) override;

  std::optional<std::string> secret(const std::string& service, const std::string& user) const;
  void put(const std::string& service, const std::string& user, std::string secret);

  void fail_open(bool on) { std::lock_guard l(mutex_); fail_open_ = on; }
  void fail_read(bool on) { std::lock_guard l(mutex_); fail_read_ = on; }
  void fail_write(bool on) { std::lock_guard l(mutex_); fail_write_ = on; }
  void fail_delete(bool on) { std::lock_guard l(mutex_); fail_delete_ = on; }

 private:
  class Entry;
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  bool fail_open_ = false;
  bool fail_read_ = false;
  bool fail_write_ = false;
  bool fail_delete_ = false;
};

}  // namespace platform::credentials
