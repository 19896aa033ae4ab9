#include "src/credentials/login.h"

#include "base/json.h"
#include "base/text.h"
#include "platform/http/http.h"
#include "src/constants.h"
#include "src/credentials/device.h"

namespace tarnwick {
namespace {

constexpr std::string_view kEnterCredentials = "Enter your Tarnwick email and password.";
constexpr std::string_view kCannotReach = "Can't reach the Tarnwick website. Check your internet, then try again.";
constexpr std::string_view kUnexpectedAnswer = "The Tarnwick server sent an unexpected answer. Try again later.";

// Reads an optional field: absent or null gives none; another type makes the answer unusable.
template <class T>
bool read_optional(const base::Json& object, const char* key, std::optional<T>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  out = it->template get<T>();
  return true;
}

}  // namespace

std::optional<LoginAnswer> parse_login_answer(std::string_view body) {
  auto doc = base::parse_json_strict(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  LoginAnswer a;
  if (!read_optional(*doc, "ok", a.ok) || !read_optional(*doc, "email", a.email) ||
      !read_optional(*doc, "login", a.login) || !read_optional(*doc, "error", a.error))
    return std::nullopt;
  return a;
}

std::string_view login_failure_detail(const std::optional<std::string>& code) {
  const std::string_view c = code ? std::string_view(*code) : std::string_view();
  if (c == "banned" || c == "disabled") return "This account is disabled. Contact Tarnwick support.";
  if (c == "invalid_credentials") return "Wrong email or password.";
  if (c == "email_not_confirmed") return "Confirm your email first: open the link Tarnwick emailed you.";
  if (c == "not_a_player") return "This is a staff account. Sign in with a player account.";
  if (c == "rate_limited") return "Too many tries. Wait 15 minutes, then try again.";
  if (c == "update_required") return "Please update Tarnwick to the latest version, then sign in.";
  return "Can't sign in right now. Try again in a minute.";
}

std::optional<SavedLogin> saved_login_from(const LoginAnswer& answer, std::string_view typed_email) {
  if (!answer.login) return std::nullopt;
  const std::string& login = *answer.login;
  const auto colon = login.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return SavedLogin{answer.email ? *answer.email : std::string(typed_email), login.substr(0, colon),
                    login.substr(colon + 1)};
}

std::string login_request_body(std::string_view email, std::string_view password,
                               const std::optional<std::string>& device) {
  base::Json body = {{"email", std::string(email)},
                     {"password", std::string(password)},
                     {"device", device ? base::Json(*device) : base::Json(nullptr)}};
  return base::dump_json(body);
}

platform::Task<SignInOutcome> sign_in(Settings settings, std::string email, std::string password,
                                      std::vector<std::filesystem::path> machine_id_files) {
  const std::string typed(base::trim(email));
  if (typed.empty() || password.empty()) co_return SignInOutcome{std::nullopt, std::string(kEnterCredentials)};

  const auto device =
      device_identifier(settings.device_id_prefix, platform::credentials::read_machine_id(machine_id_files));
  const std::string body = login_request_body(typed, password, device);

  platform::http::ClientOptions options;
  options.timeout = LOGIN_TIMEOUT;
  options.ca_file = settings.ca_file;
  auto client = platform::http::Client::build(options);
  if (!client) co_return SignInOutcome{std::nullopt, std::string(kCannotReach)};

  std::optional<LoginAnswer> answer;
  bool http_success = false;
  for (const auto& base_url : settings.api_bases) {
    platform::http::Request request{platform::http::Method::Post, base_url + std::string(LOGIN_PATH), {}, body,
                                    LOGIN_ANSWER_LIMIT};
    request.header("Content-Type", "application/json");
    auto response = co_await client->send(std::move(request));
    if (!response) continue;
    const bool success = response->is_success();
    auto text = co_await response->text();
    if (!text) continue;
    auto decoded = parse_login_answer(*text);
    if (!decoded || !decoded->ok) continue;
    answer = std::move(decoded);
    http_success = success;
    break;
  }
  if (!answer) co_return SignInOutcome{std::nullopt, std::string(kCannotReach)};
  if (!http_success || !*answer->ok)
    co_return SignInOutcome{std::nullopt, std::string(login_failure_detail(answer->error))};
  auto saved = saved_login_from(*answer, typed);
  if (!saved) co_return SignInOutcome{std::nullopt, std::string(kUnexpectedAnswer)};
  co_return SignInOutcome{std::move(saved), {}};
}

}  // namespace tarnwick
