#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/json.h"
#include "src/constants.h"
#include "src/credentials/credentials.h"
#include "src/lib/commands.h"
#include "src/state/state.h"
#include "src/update/file_digest.h"
#include "tests/launcher_support.h"
#include "tools/common/http_test_server.h"

namespace {

using launcher_test::AppFixture;
using launcher_test::wait_until;
using tarnwick::LauncherState;
using tarnwick::SavedLogin;
using tarnwick::StatusWord;

// One game whose process name has no icon yet: every page load scans for it.
constexpr const char* kProfileWithGame = R"({"route":{"rules":[{"outbound":"Game","process_name":["game.exe"]}]}})";

class Dispatch : public AppFixture {
 protected:
  void send(const char* json, std::optional<std::string> sender = std::nullopt) {
    auto msg = base::parse_json(json);
    ASSERT_TRUE(msg.ok()) << json;
    tarnwick::page_message(app, *msg, sender);
  }
  // Gives spawned tasks time to run, for checks that nothing happened.
  void settle() {
    rt.block_on([]() -> platform::Task<void> { co_await platform::sleep_for(std::chrono::milliseconds(50)); }());
  }
  bool boost_wanted() { return with_state([](LauncherState& s) { return s.boost_wanted; }); }
  StatusWord status() { return with_state([](LauncherState& s) { return s.status; }); }
  std::size_t pushed(std::string_view word) const {
    const auto words = pushed_states();
    return static_cast<std::size_t>(std::count(words.begin(), words.end(), word));
  }
  // Nothing any command could have started: no state or update pushed (each comes with a tray
  // refresh), no update check (a start without a profile begins with one), no icon scan, no
  // stop's navigation.
  void expect_nothing_started() {
    EXPECT_EQ(tray_refreshes.count(), 0u);
    EXPECT_EQ(updates->started(), 0);
    EXPECT_EQ(icon_scan.scans(), 0u);
    EXPECT_TRUE(frame->navigations().empty());
  }
};

// The sign-in service on loopback: it records the requests and lets every sign-in in.
class SignInDispatch : public Dispatch {
 protected:
  tools::HttpTestServer service{[](const tools::RecordedRequest& r) {
    if (r.method == "POST" && r.path() == tarnwick::LOGIN_PATH)
      return tools::Reply::json(200, R"({"ok":true,"login":"u:s"})");
    return tools::Reply::text(404, "");
  }};

  SignInDispatch() { launcher->settings.api_bases = {service.base_url()}; }

  // The e-mail and the password of each sign-in the service received, in order.
  std::vector<std::pair<std::string, std::string>> sign_ins() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : service.requests()) {
      auto body = base::parse_json(r.body);
      EXPECT_TRUE(body.ok()) << r.body;
      if (body) out.emplace_back((*body).value("email", "?"), (*body).value("password", "?"));
    }
    return out;
  }
  // A sign-in went through and the start it made is over: without a profile, the start runs
  // the update check and ends in "error".
  bool signed_in_and_start_over() {
    return with_state([](LauncherState& s) {
      return s.saved_login.has_value() && !s.boost_wanted && s.status == StatusWord::Error;
    });
  }
};

TEST_F(Dispatch, MessagesWithoutAKnownTypeDoNothing) {
  const char* cases[] = {
      R"({"type":"Toggle"})", R"({"type":42})", R"(42)", R"("toggle")", R"(null)", R"([{"type":"toggle"}])",
      R"({})", R"({"type":"unknown"})", R"({"type":"toggle "})", R"({"type":null})", R"({"kind":"toggle"})",
  };
  for (const char* c : cases) send(c);
  settle();
  expect_nothing_started();
  EXPECT_TRUE(frame->scripts().empty());
  EXPECT_EQ(with_state([](LauncherState& s) { return s.status; }), StatusWord::Login);
}

TEST_F(SignInDispatch, RememberIsFalseOnlyForJsonFalse) {
  struct Case {
    const char* message;
    bool remember;
  };
  const Case cases[] = {
      {R"({"type":"login","email":"a@b","password":"pw"})", true},
      {R"({"type":"login","email":"a@b","password":"pw","remember":true})", true},
      {R"({"type":"login","email":"a@b","password":"pw","remember":false})", false},
      {R"({"type":"login","email":"a@b","password":"pw","remember":null})", true},
      {R"({"type":"login","email":"a@b","password":"pw","remember":"no"})", true},
      {R"({"type":"login","email":"a@b","password":"pw","remember":0})", true},
      {R"({"type":"login","email":"a@b","password":"pw","remember":"false"})", true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The opposite beforehand, so that only this sign-in can give the value.
    with_state([&](LauncherState& s) {
      s.saved_login.reset();
      s.status = StatusWord::Login;
      s.remember = !cases[i].remember;
    });
    send(cases[i].message);
    ASSERT_TRUE(wait_until([&] { return signed_in_and_start_over(); })) << cases[i].message;
    EXPECT_EQ(sign_ins().size(), i + 1);
    EXPECT_EQ(with_state([](LauncherState& s) { return s.remember; }), cases[i].remember) << cases[i].message;
  }
}

TEST_F(SignInDispatch, LoginTextFieldsReadAsTheyAre) {
  // One after the other: a state push carries the state as it is then, so two sign-ins at
  // once may show only the later one's status. Fields that are no strings read as empty: that
  // sign-in asks for them and sends nothing.
  send(R"({"type":"login","email":7,"password":null})");
  ASSERT_TRUE(wait_until([&] {
    const auto states = delivered_of("state");
    return !states.empty() && states.back().value("state", "") == "login" &&
           states.back().value("detail", "") == "Enter your Tarnwick email and password.";
  }));
  EXPECT_TRUE(sign_ins().empty());
  // Strings go as they are; the sign-in itself trims the e-mail, never the password.
  send(R"({"type":"login","email":"  a@b  ","password":" pw "})");
  ASSERT_TRUE(wait_until([&] { return signed_in_and_start_over(); }));
  EXPECT_EQ(sign_ins(), (std::vector<std::pair<std::string, std::string>>{{"a@b", " pw "}}));
}

TEST_F(Dispatch, LangSelectsEnglishOnlyForExactlyEn) {
  struct Case {
    const char* message;
    const char* lang;
  };
  const Case cases[] = {
      {R"({"type":"lang","lang":"en"})", "en"}, {R"({"type":"lang","lang":"EN"})", "my"},
      {R"({"type":"lang"})", "my"},             {R"({"type":"lang","lang":"en"})", "en"},
      {R"({"type":"lang","lang":1})", "my"},    {R"({"type":"lang","lang":"my"})", "my"},
  };
  for (const auto& c : cases) {
    send(c.message);
    EXPECT_EQ(with_state([](LauncherState& s) { return s.lang; }), c.lang) << c.message;
    EXPECT_EQ(delivered().back()["lang"], c.lang) << c.message;
  }
}

TEST_F(Dispatch, ToggleStartsThenStops) {
  with_state([](LauncherState& s) { s.saved_login = SavedLogin{"a@b", "u", "s"}; });
  // Without a profile the start waits for the update check: a long one keeps it "starting".
  updates->takes = std::chrono::seconds(60);
  send(R"({"type":"toggle"})");
  ASSERT_TRUE(wait_until([&] { return updates->started() == 1; }));
  ASSERT_TRUE(boost_wanted());
  EXPECT_EQ(status(), StatusWord::Starting);
  send(R"({"type":"toggle"})");
  // The stop: "off" with the saved login, and the local page shown again.
  ASSERT_TRUE(wait_until([&] { return !frame->navigations().empty(); }));
  EXPECT_EQ(frame->navigations(), (std::vector<std::string>{std::string(tarnwick::LOCAL_PAGE_URL)}));
  // The second toggle started nothing.
  EXPECT_EQ(pushed("starting"), 1u);
  EXPECT_EQ(updates->started(), 1);
  EXPECT_FALSE(boost_wanted());
  EXPECT_EQ(status(), StatusWord::Off);
  EXPECT_EQ(pushed_states().back(), "off");
}

TEST_F(Dispatch, ApplyProfileWithoutPendingProfileDoesNothing) {
  send(R"({"type":"applyProfile"})");
  settle();
  settle();
  // Neither a stop (its state push and navigation) nor a start (its update check).
  expect_nothing_started();
  EXPECT_TRUE(frame->scripts().empty());
}

TEST_F(Dispatch, ApplyProfileStopsPausesAndStarts) {
  with_state([](LauncherState& s) {
    s.pending_profile = "{}";
    s.boost_wanted = true;
  });
  const auto before = std::chrono::steady_clock::now();
  send(R"({"type":"applyProfile"})");
  ASSERT_TRUE(wait_until([&] { return pushed("starting") == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - before, tarnwick::APPLY_PROFILE_PAUSE);
  // The stop came first: "login" (no saved login) and the local page again.
  const auto words = pushed_states();
  ASSERT_GE(words.size(), 2u);
  EXPECT_EQ(words[0], "login");
  EXPECT_EQ(words[1], "starting");
  EXPECT_EQ(frame->navigations().front(), std::string(tarnwick::LOCAL_PAGE_URL));
  // The start installs the pending profile (this one gets no further than that).
  ASSERT_TRUE(wait_until([&] { return !boost_wanted(); }));
  with_state([](LauncherState& s) {
    EXPECT_FALSE(s.pending_profile.has_value());
    EXPECT_EQ(s.profile_text, "{}");
  });
}

TEST_F(Dispatch, SignOutForgetsTheLoginAndStops) {
  tarnwick::save_login(*credentials, SavedLogin{"a@b", "u", "s"});
  ASSERT_TRUE(stored_credential().has_value());
  // Whether the store still held the credential when the stop pushed its state (the push
  // refreshes the tray first): the deletion comes before the stop.
  std::vector<bool> stored_at_push;
  app.set_tray_refresh([&](const tarnwick::App&) { stored_at_push.push_back(stored_credential().has_value()); });
  with_state([](LauncherState& s) {
    s.saved_login = SavedLogin{"a@b", "u", "s"};
    s.boost_wanted = true;
    s.status = StatusWord::On;
    s.page_url = std::string(tarnwick::LOCAL_PAGE_URL);
  });
  frame->set_url("http://127.0.0.1:9090/ui/?v=1.1.8#secret=x");
  send(R"({"type":"signout"})");
  EXPECT_FALSE(stored_credential().has_value());
  EXPECT_EQ(stored_at_push, std::vector<bool>{false});
  with_state([](LauncherState& s) {
    EXPECT_FALSE(s.saved_login.has_value());
    EXPECT_FALSE(s.boost_wanted);
    EXPECT_EQ(s.status, StatusWord::Login);
    EXPECT_EQ(s.detail, "");
  });
  EXPECT_EQ(frame->navigations(), (std::vector<std::string>{std::string(tarnwick::LOCAL_PAGE_URL)}));
  auto msgs = delivered();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back()["state"], "login");
  EXPECT_EQ(msgs.back()["canSignOut"], false);
}

TEST_F(Dispatch, QuickActionsRunInTheCommand) {
  launcher_test::OpenerStandIn opener;
  launcher->singbox.log_path = dir.path() / "sing-box.log";
  // A ready installer: the file its digest proves.
  const auto installer = dir.path() / "Tarnwick-Setup-9.0.0.exe";
  test_common::write_file(installer, "installer");
  with_state([&](LauncherState& s) {
    s.pending_installer = tarnwick::PendingInstaller{installer, tarnwick::sha256_file_hex(installer).value()};
  });
  send(R"({"type":"account"})");
  send(R"({"type":"log"})");
  send(R"({"type":"installUpdate"})");
  // The installer was started, and the program told to end, before the command returned.
  const auto starts = starter->starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, installer);
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"/S", "/UPDATE", "/R"}));
  EXPECT_EQ(frame->exit_code(), 0);
  // The opener got the account page and the log file.
  auto expected = std::vector<std::string>{launcher->settings.api_bases.front() + "/account\n",
                                           launcher->singbox.log_path.string() + "\n"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opener.opened(2), expected);
  EXPECT_EQ(updates->started(), 0);
  send(R"({"type":"checkUpdate"})");
  ASSERT_TRUE(wait_until([&] { return updates->started() == 1; }));
}

TEST_F(Dispatch, ReadyPushesEverythingAndStartsTheIconTask) {
  with_state([](LauncherState& s) { s.profile_text = kProfileWithGame; });
  send(R"({"type":"ready"})", std::string(tarnwick::LOCAL_PAGE_URL));
  EXPECT_EQ(delivered_types(), (std::vector<std::string>{"state", "ping", "update", "apps"}));
  // The icon task scans for the game's missing icon (and finds none: no second "apps").
  ASSERT_TRUE(wait_until([&] { return icon_scan.returned() == 1; }));
  EXPECT_EQ(icon_scan.asked(), (std::vector<std::set<std::string>>{{"game.exe"}}));
  EXPECT_EQ(with_state([](LauncherState& s) { return s.page_url; }), std::string(tarnwick::LOCAL_PAGE_URL));
}

TEST_F(Dispatch, ReadyFromTheDashboardKeepsThePageUrl) {
  with_state([](LauncherState& s) { s.profile_text = kProfileWithGame; });
  const std::string local = "tarnwick://app.invalid/index.html?first";
  send(R"({"type":"ready"})", local);
  send(R"({"type":"ready"})", std::string("http://127.0.0.1:9090/ui/?v=1.1.8#secret=x"));
  EXPECT_EQ(with_state([](LauncherState& s) { return s.page_url; }), local);
  // The dashboard copy still gets the full push and its own icon task.
  EXPECT_EQ(delivered_types().size(), 8u);
  ASSERT_TRUE(wait_until([&] { return icon_scan.returned() == 2; }));
  // A later stop returns to the remembered local page.
  frame->set_url("http://127.0.0.1:9090/ui/");
  tarnwick::reload_page(app);
  EXPECT_EQ(frame->navigations(), (std::vector<std::string>{local}));
  // A ready whose address cannot be read changes nothing either.
  send(R"({"type":"ready"})");
  EXPECT_EQ(with_state([](LauncherState& s) { return s.page_url; }), local);
}

TEST_F(Dispatch, NothingHappensBeforeTheLauncherIsHandedOver) {
  tarnwick::App bare(frame, rt.executor());
  std::atomic<int> refreshes{0};
  bare.set_tray_refresh([&](const tarnwick::App&) { ++refreshes; });
  tarnwick::page_message(bare, base::Json{{"type", "ready"}}, std::nullopt);
  tarnwick::page_message(bare, base::Json{{"type", "lang"}, {"lang", "en"}}, std::nullopt);
  settle();
  EXPECT_EQ(refreshes, 0);
  EXPECT_TRUE(frame->scripts().empty());
  EXPECT_TRUE(bare.set_launcher(launcher));
  EXPECT_FALSE(bare.set_launcher(std::make_shared<tarnwick::Launcher>()));  // a second hand-over is dropped
  EXPECT_EQ(bare.find_launcher(), launcher);
}

TEST_F(Dispatch, FrameCommandsOtherThanPageMessageAreRejected) {
  launcher_test::OpenerStandIn opener;
  auto unknown = tarnwick::invoke_command(app, "open_devtools", base::Json{{"message", {{"type", "toggle"}}}},
                                          std::nullopt);
  EXPECT_FALSE(unknown.ok());
  auto missing = tarnwick::invoke_command(app, "page_message", base::Json::object(), std::nullopt);
  EXPECT_FALSE(missing.ok());
  auto not_object = tarnwick::invoke_command(app, "page_message", base::Json("x"), std::nullopt);
  EXPECT_FALSE(not_object.ok());
  settle();
  expect_nothing_started();
  EXPECT_TRUE(frame->scripts().empty());
  EXPECT_TRUE(opener.opened().empty());
  auto ok = tarnwick::invoke_command(app, "page_message", base::Json{{"message", {{"type", "account"}}}},
                                     std::nullopt);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(opener.opened(1), std::vector<std::string>{launcher->settings.api_bases.front() + "/account\n"});
  expect_nothing_started();
  // Any message value completes without a result, even one that does nothing.
  EXPECT_TRUE(tarnwick::invoke_command(app, "page_message", base::Json{{"message", nullptr}}, std::nullopt).ok());
}

TEST(MessageStr, StringsOnly) {
  const auto msg = base::parse_json(R"({"a":"x","n":1,"z":null,"o":{},"e":""})").value();
  EXPECT_EQ(tarnwick::message_str(msg, "a"), "x");
  for (const char* key : {"n", "z", "o", "e", "missing"}) EXPECT_EQ(tarnwick::message_str(msg, key), "") << key;
  EXPECT_EQ(tarnwick::message_str(base::Json("a"), "a"), "");
  EXPECT_EQ(tarnwick::message_str(base::Json::array({"a"}), "a"), "");
}

}  // namespace
