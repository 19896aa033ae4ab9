// The signed-in user and its stored copy: one entry of the secret store for service
// "Tarnwick" and user "relay-login" whose secret is the credential text
// "{email}\n{login_user}\n{login_secret}\n".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/credentials/credential_store.h"
#include "src/credentials/saved_login.h"

namespace tarnwick {

// The three fields, each followed by a line feed.
std::string credential_text(const SavedLogin& login);
// Split at every "\n", nothing trimmed; at least three pieces and a non-empty second one.
std::optional<SavedLogin> parse_credential_text(std::string_view text);

base::Result<std::unique_ptr<platform::credentials::CredentialEntry>> open_login_entry(
    platform::credentials::CredentialStore& store);
// Failures are silent: a lost write only means the user signs in again.
void save_login(platform::credentials::CredentialStore& store, const SavedLogin& login);
// Any error of the store reads as no saved login.
std::optional<SavedLogin> load_saved_login(platform::credentials::CredentialStore& store);
// Failures, a missing credential among them, are silent.
void delete_saved_login(platform::credentials::CredentialStore& store);

}  // namespace tarnwick
