// The signed-in user: kept in the state and in the credential store. The secret never reaches
// a log line or an error text.
#pragma once

#include <string>

namespace tarnwick {

struct SavedLogin {
  std::string email;         // shown as the signed-in user
  std::string login_user;    // before the first ":" of the service's login value; never empty
  std::string login_secret;  // after it (may be empty, may hold ":")

  // "<login_user>:<login_secret>": the relays' password, the multipath token, the report's
  // bearer token.
  std::string login_token() const { return login_user + ":" + login_secret; }

  bool operator==(const SavedLogin&) const = default;
};

}  // namespace tarnwick
