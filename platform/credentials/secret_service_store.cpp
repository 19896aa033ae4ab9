// Secret Service store over libsecret. The item is found by its attributes alone, whatever
// schema name an earlier writer used, so the entry stays the same item across versions.
#include <libsecret/secret.h>

#include "platform/credentials/credential_store.h"

namespace platform::credentials {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.tarnwick.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

// Takes ownership of a GError and gives its text.
std::string take_error(GError* e, std::string_view fallback) {
  if (!e) return std::string(fallback);
  std::string text = e->message ? e->message : std::string(fallback);
  g_error_free(e);
  return text;
}

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}

  base::Result<std::string> get_secret() override {
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", service_.c_str(),
                                                            "user", user_.c_str(), nullptr);
    if (err) return base::error(label() + ": " + take_error(err, "the secret service failed"));
    if (!value) return base::error("no credential is stored for " + label());
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::string secret(data ? data : "", data ? length : 0);
    secret_value_unref(value);
    return secret;
  }

  base::Status set_secret(std::string_view secret) override {
    // The store replaces only an item of our own schema; one an earlier writer left under
    // another schema name would stay beside it and could be read back in its place. A failure
    // here leaves the store below to report.
    GError* clear_err = nullptr;
    secret_password_clear_sync(schema(), nullptr, &clear_err, "service", service_.c_str(), "user", user_.c_str(),
                               nullptr);
    if (clear_err) g_error_free(clear_err);

    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* err = nullptr;
    const gboolean ok =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label().c_str(), value, nullptr, &err,
                                          "service", service_.c_str(), "user", user_.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok || err) return base::error(label() + ": " + take_error(err, "the secret could not be stored"));
    return {};
  }

  base::Status delete_secret() override {
    GError* err = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", service_.c_str(), "user",
                                                        user_.c_str(), nullptr);
    if (err) return base::error(label() + ": " + take_error(err, "the secret service failed"));
    if (!removed) return base::error("no credential is stored for " + label());
    return {};
  }

 private:
  // The label an earlier installation gave the item: user, ".", service.
  std::string label() const { return user_ + "." + service_; }
  std::string service_;
  std::string user_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  base::Result<std::unique_ptr<CredentialEntry>> open_entry(std::string service, std::string user) override {
    return std::unique_ptr<CredentialEntry>(std::make_unique<SecretServiceEntry>(std::move(service), std::move(user)));
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace platform::credentials
