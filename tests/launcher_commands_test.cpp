#include <gtest/gtest.h>

#include "src/constants.h"
#include "src/lib/commands.h"
#include "src/state/state.h"
#include "tests/launcher_support.h"

namespace {

using launcher_test::AppFixture;
using launcher_test::wait_until;
using tarnwick::LauncherState;
using tarnwick::SavedLogin;
using tarnwick::StatusWord;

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
};

TEST_F(Dispatch, MessagesWithoutAKnownTypeDoNothing) {
  const char* cases[] = {
      R"({"type":"Toggle"})", R"({"type":42})", R"(42)", R"("toggle")", R"(null)", R"([{"type":"toggle"}])",
      R"({})", R"({"type":"unknown"})", R"({"type":"toggle "})", R"({"type":null})", R"({"kind":"toggle"})",
  };
  for (const char* c : cases) send(c);
  settle();
  EXPECT_TRUE(actions->calls().empty());
  EXPECT_TRUE(frame->scripts().empty());
  EXPECT_EQ(with_state([](LauncherState& s) { return s.status; }), StatusWord::Login);
}

TEST_F(Dispatch, RememberIsFalseOnlyForJsonFalse) {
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
    send(cases[i].message);
    ASSERT_TRUE(wait_until([&] { return actions->count("login_task") == i + 1; }));
    bool remember = false;
    for (const auto& c : actions->calls())
      if (c.name == "login_task") remember = c.remember;
    EXPECT_EQ(remember, cases[i].remember) << cases[i].message;
  }
}

TEST_F(Dispatch, LoginTextFieldsReadAsTheyAre) {
  send(R"({"type":"login","email":"  a@b  ","password":" pw "})");
  send(R"({"type":"login","email":7,"password":null})");
  ASSERT_TRUE(wait_until([&] { return actions->count("login_task") == 2; }));
  auto calls = actions->calls();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : calls)
    if (c.name == "login_task") got.emplace_back(c.email, c.password);
  // The two tasks may start in either order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"", ""}, {"  a@b  ", " pw "}}));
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
  send(R"({"type":"toggle"})");
  ASSERT_TRUE(wait_until([&] { return actions->count("start_boost") == 1; }));
  ASSERT_TRUE(wait_until([&] { return with_state([](LauncherState& s) { return s.boost_wanted; }); }));
  send(R"({"type":"toggle"})");
  ASSERT_TRUE(wait_until([&] { return actions->count("stop_boost") == 1; }));
  EXPECT_EQ(actions->count("start_boost"), 1u);
  EXPECT_FALSE(with_state([](LauncherState& s) { return s.boost_wanted; }));
  EXPECT_EQ(with_state([](LauncherState& s) { return s.status; }), StatusWord::Off);
}

TEST_F(Dispatch, ApplyProfileWithoutPendingProfileDoesNothing) {
  send(R"({"type":"applyProfile"})");
  settle();
  settle();
  EXPECT_TRUE(actions->work().empty());
}

TEST_F(Dispatch, ApplyProfileStopsPausesAndStarts) {
  with_state([](LauncherState& s) {
    s.pending_profile = "{}";
    s.boost_wanted = true;
  });
  const auto before = std::chrono::steady_clock::now();
  send(R"({"type":"applyProfile"})");
  ASSERT_TRUE(wait_until([&] { return actions->count("start_boost") == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - before, tarnwick::APPLY_PROFILE_PAUSE);
  EXPECT_EQ(actions->work(), (std::vector<std::string>{"stop_boost", "start_boost"}));
}

TEST_F(Dispatch, SignOutForgetsTheLoginAndStops) {
  with_state([](LauncherState& s) {
    s.saved_login = SavedLogin{"a@b", "u", "s"};
    s.boost_wanted = true;
    s.status = StatusWord::On;
    s.page_url = std::string(tarnwick::LOCAL_PAGE_URL);
  });
  frame->set_url("http://127.0.0.1:9090/ui/?v=1.1.8#secret=x");
  send(R"({"type":"signout"})");
  EXPECT_EQ(actions->work(), (std::vector<std::string>{"delete_saved_login", "stop_boost"}));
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
  send(R"({"type":"account"})");
  send(R"({"type":"log"})");
  send(R"({"type":"installUpdate"})");
  EXPECT_EQ(actions->work(), (std::vector<std::string>{"open_account_page", "open_log", "install_update"}));
  send(R"({"type":"checkUpdate"})");
  ASSERT_TRUE(wait_until([&] { return actions->count("check_updates") == 1; }));
}

TEST_F(Dispatch, ReadyPushesEverythingAndStartsTheIconTask) {
  send(R"({"type":"ready"})", std::string(tarnwick::LOCAL_PAGE_URL));
  EXPECT_EQ(delivered_types(), (std::vector<std::string>{"state", "ping", "update", "apps"}));
  ASSERT_TRUE(wait_until([&] { return actions->count("ready_task") == 1; }));
  EXPECT_EQ(with_state([](LauncherState& s) { return s.page_url; }), std::string(tarnwick::LOCAL_PAGE_URL));
}

TEST_F(Dispatch, ReadyFromTheDashboardKeepsThePageUrl) {
  const std::string local = "tarnwick://app.invalid/index.html?first";
  send(R"({"type":"ready"})", local);
  send(R"({"type":"ready"})", std::string("http://127.0.0.1:9090/ui/?v=1.1.8#secret=x"));
  EXPECT_EQ(with_state([](LauncherState& s) { return s.page_url; }), local);
  // The dashboard copy still gets the full push and its own icon task.
  EXPECT_EQ(delivered_types().size(), 8u);
  ASSERT_TRUE(wait_until([&] { return actions->count("ready_task") == 2; }));
  // A later stop returns to the remembered local page.
  frame->set_url("http://127.0.0.1:9090/ui/");
  tarnwick::reload_page(app);
  EXPECT_EQ(frame->navigations(), (std::vector<std::string>{local}));
  // A ready whose address cannot be read changes nothing either.
  send(R"({"type":"ready"})");
  EXPECT_EQ(with_state([](LauncherState& s) { return s.page_url; }), local);
}

TEST_F(Dispatch, NothingHappensBeforeTheLauncherIsHandedOver) {
  tarnwick::App bare(frame, rt.executor(), actions);
  tarnwick::page_message(bare, base::Json{{"type", "ready"}}, std::nullopt);
  tarnwick::page_message(bare, base::Json{{"type", "lang"}, {"lang", "en"}}, std::nullopt);
  settle();
  EXPECT_TRUE(actions->calls().empty());
  EXPECT_TRUE(frame->scripts().empty());
  EXPECT_TRUE(bare.set_launcher(launcher));
  EXPECT_FALSE(bare.set_launcher(std::make_shared<tarnwick::Launcher>()));  // a second hand-over is dropped
  EXPECT_EQ(bare.find_launcher(), launcher);
}

TEST_F(Dispatch, FrameCommandsOtherThanPageMessageAreRejected) {
  auto unknown = tarnwick::invoke_command(app, "open_devtools", base::Json{{"message", {{"type", "toggle"}}}},
                                          std::nullopt);
  EXPECT_FALSE(unknown.ok());
  auto missing = tarnwick::invoke_command(app, "page_message", base::Json::object(), std::nullopt);
  EXPECT_FALSE(missing.ok());
  auto not_object = tarnwick::invoke_command(app, "page_message", base::Json("x"), std::nullopt);
  EXPECT_FALSE(not_object.ok());
  settle();
  EXPECT_TRUE(actions->calls().empty());
  auto ok = tarnwick::invoke_command(app, "page_message", base::Json{{"message", {{"type", "account"}}}},
                                     std::nullopt);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(actions->work(), (std::vector<std::string>{"open_account_page"}));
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
