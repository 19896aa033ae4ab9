#include "src/credentials/credentials.h"

#include "base/text.h"
#include "src/constants.h"

namespace tarnwick {

std::string credential_text(const SavedLogin& login) {
  std::string text;
  text.reserve(login.email.size() + login.login_user.size() + login.login_secret.size() + 3);
  text += login.email;
  text += '\n';
  text += login.login_user;
  text += '\n';
  text += login.login_secret;
  text += '\n';
  return text;
}

std::optional<SavedLogin> parse_credential_text(std::string_view text) {
  const auto pieces = base::split(text, '\n');
  if (pieces.size() < 3 || pieces[1].empty()) return std::nullopt;
  return SavedLogin{std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2])};
}

base::Result<std::unique_ptr<platform::credentials::CredentialEntry>> open_login_entry(
    platform::credentials::CredentialStore& store) {
  return store.open_entry(std::string(CREDENTIAL_SERVICE), std::string(CREDENTIAL_USER));
}

void save_login(platform::credentials::CredentialStore& store, const SavedLogin& login) {
  auto entry = open_login_entry(store);
  if (!entry) return;
  (void)(*entry)->set_secret(credential_text(login));
}

std::optional<SavedLogin> load_saved_login(platform::credentials::CredentialStore& store) {
  auto entry = open_login_entry(store);
  if (!entry) return std::nullopt;
  auto text = (*entry)->get_secret();
  if (!text) return std::nullopt;
  return parse_credential_text(*text);
}

void delete_saved_login(platform::credentials::CredentialStore& store) {
  auto entry = open_login_entry(store);
  if (!entry) return;
  (void)(*entry)->delete_secret();
}

}  // namespace tarnwick
