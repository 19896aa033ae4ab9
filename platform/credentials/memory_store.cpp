#include "platform/credentials/credential_store.h"

namespace platform::credentials {

class MemoryCredentialStore::Entry final : public CredentialEntry {
 public:
  Entry(MemoryCredentialStore& store, Key key) : store_(store), key_(std::move(key)) {}

  base::Result<std::string> get_secret() override {
    std::lock_guard lock(store_.mutex_);
    if (store_.fail_read_) return base::error("the keyring is locked");
    auto it = store_.items_.find(key_);
    if (it == store_.items_.end()) return base::error("no credential is stored for " + name());
    return it->second;
  }

  base::Status set_secret(std::string_view secret) override {
    std::lock_guard lock(store_.mutex_);
    if (store_.fail_write_) return base::error("the keyring is locked");
    store_.items_[key_] = std::string(secret);
    return {};
  }

  base::Status delete_secret() override {
    std::lock_guard lock(store_.mutex_);
    if (store_.fail_delete_) return base::error("the keyring is locked");
    if (store_.items_.erase(key_) == 0) return base::error("no credential is stored for " + name());
    return {};
  }

 private:
  std::string name() const { return key_.second + "." + key_.first; }
  MemoryCredentialStore& store_;
  Key key_;
};

base::Result<std::unique_ptr<CredentialEntry>> MemoryCredentialStore::open_entry(std::string service,
                                                                                  std::string user) {
  {
    std::lock_guard lock(mutex_);
    if (fail_open_) return base::error("no keyring is available");
  }
  return std::unique_ptr<CredentialEntry>(std::make_unique<Entry>(*this, Key{std::move(service), std::move(user)}));
}

std::optional<std::string> MemoryCredentialStore::secret(const std::string& service, const std::string& user) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(Key{service, user});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::put(const std::string& service, const std::string& user, std::string secret) {
  std::lock_guard lock(mutex_);
  items_[Key{service, user}] = std::move(secret);
}

}  // namespace platform::credentials
