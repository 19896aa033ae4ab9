// The sign-in against the service: the bases in order, the answer judged, the relay login
// read from it. What the program then does with it (the status, the boost start) is the
// page command's (src/lib/signin.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credentials/machine_id.h"
#include "platform/runtime/runtime.h"
#include "src/credentials/saved_login.h"
#include "src/settings.h"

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

// A sign-in's end: the login, or the detail that tells the user why there is none.
struct SignInOutcome {
  std::optional<SavedLogin> login;
  std::string detail;
};

// Signs in with the e-mail (trimmed) and the password (as typed) at each API base in turn.
// `machine_id_files` are read for the device identifier. Never fails otherwise: every failure
// is a detail for the user.
platform::Task<SignInOutcome> sign_in(Settings settings, std::string email, std::string password,
                                      std::vector<std::filesystem::path> machine_id_files =
                                          platform::credentials::default_machine_id_files());

}  // namespace tarnwick
