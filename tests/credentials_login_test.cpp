// The sign-in against two HTTPS API base stand-ins.
#include <gtest/gtest.h>

#include "base/digest.h"
#include "src/credentials/login.h"
#include "src/lib/signin.h"
#include "tests/update_support.h"

namespace {

using tarnwick::StatusWord;
using tools::Reply;

class SignIn : public test_support::ServiceWorld {
 protected:
  std::filesystem::path machine_id = dir.path() / "machine-id";

  void SetUp() override {
    ServiceWorld::SetUp();
    test_support::write_file(machine_id, "  0123ABCDEF\n");
    for (auto* host : {&api0, &api1}) {
      host->add_account({.email = "player@example.com", .password = " pass word ", .login = "u-17:se:cret"});
      host->add_account({.email = "banned@example.com", .password = "pw", .login = "u-2:x", .error = "banned"});
    }
  }
  void sign_in(std::string email, std::string password, bool remember = true) {
    run(tarnwick::login_task(app, std::move(email), std::move(password), remember, {machine_id}));
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& m : delivered_of("state")) out.push_back(m["state"]);
    return out;
  }
  std::string detail() { return state().detail; }
  base::Json sent_body(tools::service::ServiceStandIn& host) {
    auto r = host.requests_to("/api/launcher/login");
    EXPECT_FALSE(r.empty());
    return r.empty() ? base::Json() : *base::parse_json(r[0].body);
  }
};

TEST_F(SignIn, SuccessKeepsTheLoginAndStartsTheBoost) {
  sign_in("  player@example.com \t", " pass word ", false);
  auto s = state();
  ASSERT_TRUE(s.saved_login);
  EXPECT_EQ(*s.saved_login, (tarnwick::SavedLogin{"player@example.com", "u-17", "se:cret"}));
  EXPECT_FALSE(s.remember);
  // The boost start sets the rest: "starting", then, with no profile yet, the update check it
  // runs first and "error".
  EXPECT_EQ(updates->started(), 1);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"signing-in", "starting", "error"}));

  const base::Json body = sent_body(api0);
  EXPECT_EQ(body, (base::Json{{"email", "player@example.com"},
                              {"password", " pass word "},
                              {"device", base::sha256_hex(std::string("tarnwick-device:0123abcdef"))}}));
  auto req = api0.requests_to("/api/launcher/login")[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_TRUE(api1.requests().empty());
}

TEST_F(SignIn, BlankEmailOrEmptyPasswordSendsNothing) {
  for (auto [email, password] : {std::pair{" \t ", "pw"}, std::pair{"player@example.com", ""}}) {
    frame->clear_records();
    sign_in(email, password);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"signing-in", "login"}));
    EXPECT_EQ(detail(), "Enter your Tarnwick email and password.");
  }
  EXPECT_TRUE(api0.requests().empty());
  EXPECT_TRUE(api1.requests().empty());
  EXPECT_EQ(updates->started(), 0);  // no boost start
}

TEST_F(SignIn, ABlankPasswordIsSentAsTyped) {
  sign_in("player@example.com", "   ");
  EXPECT_EQ(sent_body(api0)["password"], "   ");
  EXPECT_EQ(detail(), "Wrong email or password.");
}

TEST_F(SignIn, AFirstBaseWithoutAnAnswerIsSkipped) {
  using namespace std::string_literals;
  const Reply skipped[] = {
      // A reader that stopped at the NUL, or read an answer of any length, would take these.
      Reply::json(200, R"({"ok":true,"login":"evil:x"})"s + '\0' + R"({"ok":true,"login":"evil:y"})"),
      Reply::json(200, R"({"ok":true,"login":"evil:x","pad":")" + std::string(64 * 1024, 'x') + R"("})"),
      Reply::text(404, "<html><body>Not Found</body></html>", "text/html"),
      Reply::json(200, R"({"email":"x"})"),                 // no "ok"
      Reply::json(200, R"({"ok":null,"login":"a:b"})"),     // "ok" null
      Reply::json(200, R"({"ok":true,"ok":true})"),         // a key given twice
      Reply::json(200, R"({"ok":true,"login":5})"),         // a wrong type
      Reply::json(200, R"(["ok"])"),
  };
  for (const auto& reply : skipped) {
    SCOPED_TRACE(reply.body);
    with_state([](tarnwick::LauncherState& s) { s.saved_login.reset(); });
    api0.set_reply("/api/launcher/login", reply);
    const auto before = api1.requests().size();
    sign_in("player@example.com", " pass word ");
    EXPECT_EQ(api1.requests().size(), before + 1);
    ASSERT_TRUE(state().saved_login);
    EXPECT_EQ(state().saved_login->login_user, "u-17");
  }
}

TEST_F(SignIn, ARefusalAtTheFirstBaseEndsTheSignIn) {
  sign_in("player@example.com", "wrong");
  EXPECT_EQ(state().status, StatusWord::Login);
  EXPECT_EQ(detail(), "Wrong email or password.");
  EXPECT_TRUE(api1.requests().empty());
  EXPECT_FALSE(state().saved_login);

  sign_in("banned@example.com", "pw");
  EXPECT_EQ(detail(), "This account is disabled. Contact Tarnwick support.");
  // No boost start: it would have pushed "starting" and run the update check.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"signing-in", "login", "signing-in", "login"}));
  EXPECT_EQ(updates->started(), 0);
}

TEST_F(SignIn, AFailingStatusWithOkTrueIsAFailure) {
  api0.set_reply("/api/launcher/login", Reply::json(500, R"({"ok":true,"login":"u:s"})"));
  sign_in("player@example.com", " pass word ");
  EXPECT_EQ(detail(), "Can't sign in right now. Try again in a minute.");
  EXPECT_FALSE(state().saved_login);
  EXPECT_TRUE(api1.requests().empty());
}

TEST_F(SignIn, NoBaseAnswering) {
  launcher->settings.api_bases[0] = "https://127.0.0.1:1";  // nothing listens there
  api1.set_reply("/api/launcher/login", Reply::text(502, "bad gateway"));
  sign_in("player@example.com", " pass word ");
  EXPECT_EQ(state().status, StatusWord::Login);
  EXPECT_EQ(detail(), "Can't reach the Tarnwick website. Check your internet, then try again.");
}

TEST_F(SignIn, TheLoginValueIsSplitAtItsFirstColon) {
  struct Case {
    std::string answer;
    std::optional<tarnwick::SavedLogin> want;
  };
  const Case cases[] = {
      {R"({"ok":true,"email":"e@x","login":"user:secret:more"})", tarnwick::SavedLogin{"e@x", "user", "secret:more"}},
      {R"({"ok":true,"email":"e@x","login":"user:"})", tarnwick::SavedLogin{"e@x", "user", ""}},
      {R"({"ok":true,"login":"user:s"})", tarnwick::SavedLogin{"typed@example.com", "user", "s"}},  // typed e-mail
      {R"({"ok":true,"email":"e@x","login":":secret"})", std::nullopt},
      {R"({"ok":true,"email":"e@x","login":"nocolon"})", std::nullopt},
      {R"({"ok":true,"email":"e@x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    with_state([](tarnwick::LauncherState& s) { s.saved_login.reset(); });
    api0.set_reply("/api/launcher/login", Reply::json(200, c.answer));
    sign_in(" typed@example.com ", "pw");
    EXPECT_EQ(state().saved_login, c.want);
    if (!c.want) {
      EXPECT_EQ(detail(), "The Tarnwick server sent an unexpected answer. Try again later.");
    }
  }
}

TEST_F(SignIn, WithoutAMachineIdTheDeviceIsNull) {
  std::filesystem::remove(machine_id);
  sign_in("player@example.com", " pass word ");
  EXPECT_TRUE(sent_body(api0)["device"].is_null());
  EXPECT_TRUE(state().saved_login);
}

TEST(LoginAnswer, ErrorCodesToDetails) {
  const std::pair<std::optional<std::string>, std::string_view> cases[] = {
      {"banned", "This account is disabled. Contact Tarnwick support."},
      {"disabled", "This account is disabled. Contact Tarnwick support."},
      {"invalid_credentials", "Wrong email or password."},
      {"email_not_confirmed", "Confirm your email first: open the link Tarnwick emailed you."},
      {"not_a_player", "This is a staff account. Sign in with a player account."},
      {"rate_limited", "Too many tries. Wait 15 minutes, then try again."},
      {"update_required", "Please update Tarnwick to the latest version, then sign in."},
      {"Banned", "Can't sign in right now. Try again in a minute."},  // compared exactly
      {"something_else", "Can't sign in right now. Try again in a minute."},
      {std::nullopt, "Can't sign in right now. Try again in a minute."},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(tarnwick::login_failure_detail(code), want) << code.value_or("-");
}

}  // namespace
