// The sign-in against the service: the bases in order, the answer judged, the relay login
// kept, then the boost start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credentials/machine_id.h"
#include "platform/runtime/runtime.h"
#include "src/state/app.h"
#include "src/state/saved_login.h"

namespace tarnwick {

// The service's answer. Keys other than these are ignored; a key given twice or a value of
// another type makes it undecodable (null counts as absent).
struct LoginAnswer {
  std::optional<bool> ok;
  std::optional<std::string> email;
  std::optional<std::string> login;
  std::optional<std::string> error;
};

std::optional<LoginAnswer> parse_login_answer(std::string_view body);

// The detail text shown for a refused sign-in's "error" code.
std::string_view login_failure_detail(const std::optional<std::string>& code);

// The relay login split at its first ":"; none without one or with nothing before it.
// `email` is the answer's own when it gave one, else the typed one.
std::optional<SavedLogin> saved_login_from(const LoginAnswer& answer, std::string_view typed_email);

// The request body: {"device","email","password"}, the e-mail as given (already trimmed).
std::string login_request_body(std::string_view email, std::string_view password,
                               const std::optional<std::string>& device);

// The page's "login". `machine_id_files` are read on every sign-in for the device identifier.
platform::Task<void> login_task(App app, std::string email, std::string password, bool remember,
                                std::vector<std::filesystem::path> machine_id_files =
                                    platform::credentials::default_machine_id_files());

}  // namespace tarnwick
