#include <gtest/gtest.h>


#include "src/constants.h"
#include "src/runtime/digest.h"
#include "src/state/messages.h"
#include "src/state/state.h"
#include "tests/launcher_support.h"

namespace {

using launcher_test::AppFixture;
using tarnwick::LauncherState;
using tarnwick::SavedLogin;
using tarnwick::StatusWord;
using tarnwick::UpdatePhase;

constexpr const char* kProfile = R"({
  "outbounds": [
    {"type": "hysteria2", "tag": "relay-sg-udp", "server": "203.0.113.1"},
    {"type": "vless", "tag": "relay-sg-tcp", "server": "203.0.113.1"},
    {"type": "selector", "tag": "relay-sg", "outbounds": ["relay-sg-udp", "relay-sg-tcp"]},
    {"type": "selector", "tag": "Valorant", "outbounds": ["relay-sg", "direct"], "default": "direct"},
    {"type": "selector", "tag": "Dota", "outbounds": ["relay-sg", "direct"], "default": 7},
    {"type": "selector", "tag": "Empty"}
  ]
})";

using State = AppFixture;

TEST_F(State, StateMessageFollowsLoginAndProfile) {
  struct Case {
    const char* name;
    std::optional<SavedLogin> login;
    std::optional<std::string> profile;
    const char* expected;
  };
  const Case cases[] = {
      {"no login, no profile", std::nullopt, std::nullopt,
       R"({"type":"state","state":"login","detail":"","user":"","canSignOut":false,"version":"1.1.8","lang":"my","games":[]})"},
      {"saved login, profile that does not parse", SavedLogin{"ann@example.com", "u1", "s1"}, std::string("{oops"),
       R"({"type":"state","state":"login","detail":"","user":"ann@example.com","canSignOut":true,"version":"1.1.8","lang":"my","games":[]})"},
      {"saved login and profile", SavedLogin{"ann@example.com", "u1", "s1"}, std::string(kProfile),
       R"({"type":"state","state":"login","detail":"","user":"ann@example.com","canSignOut":true,"version":"1.1.8","lang":"my","games":[)"
       R"({"name":"Valorant","options":["relay-sg","direct"],"now":"direct"},)"
       R"({"name":"Dota","options":["relay-sg","direct"],"now":"relay-sg"},)"
       R"({"name":"Empty","options":[],"now":""}]})"},
  };
  for (const auto& c : cases) {
    frame->clear_records();
    with_state([&](LauncherState& s) {
      s.saved_login = c.login;
      s.profile_text = c.profile;
      s.digest = tarnwick::parse_profile_digest(c.profile);
    });
    tarnwick::push_state(app);
    ASSERT_EQ(frame->delivered().size(), 1u) << c.name;
    EXPECT_EQ(frame->delivered()[0], c.expected) << c.name;
  }
}

TEST_F(State, NowIsTheProfileDefaultWhateverWasPicked) {
  // The report and the selector sync record the live choice elsewhere; the page's "now" stays
  // the profile's default.
  with_state([](LauncherState& s) {
    s.digest = tarnwick::parse_profile_digest(std::string(kProfile));
    s.report.emplace();
    s.report->udp_routes["Valorant"] = "relay-sg-mp";
  });
  tarnwick::set_state(app, StatusWord::On, "");
  auto msgs = delivered();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["state"], "on");
  EXPECT_EQ(msgs[0]["games"][0]["now"], "direct");
}

TEST_F(State, SetStateReplacesBothAndPushes) {
  tarnwick::set_state(app, StatusWord::Error, "sing-box did not start.\nline");
  EXPECT_EQ(with_state([](LauncherState& s) { return s.status; }), StatusWord::Error);
  auto msgs = delivered();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["state"], "error");
  EXPECT_EQ(msgs[0]["detail"], "sing-box did not start.\nline");
  tarnwick::set_state(app, StatusWord::SigningIn, "");
  EXPECT_EQ(delivered().back()["state"], "signing-in");
  EXPECT_EQ(delivered().back()["detail"], "");
}

TEST_F(State, UpdateMessageCarriesAllEightKeys) {
  tarnwick::push_update_status(app);
  with_state([](LauncherState& s) {
    s.update_phase = UpdatePhase::Downloading;
    s.update_next = "1.2.0";
    s.update_notes = "Faster";
    s.update_message = "download: x / y";
    s.percent = 42;
    s.pending_profile = "{}";
  });
  tarnwick::push_update_status(app);
  auto msgs = delivered();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], base::parse_json(R"({"type":"update","phase":"idle","current":"1.1.8","message":null,)"
                                      R"("next":null,"notes":null,"percent":0,"profilePending":false})")
                         .value());
  EXPECT_EQ(msgs[1], base::parse_json(R"({"type":"update","phase":"downloading","current":"1.1.8",)"
                                      R"("message":"download: x / y","next":"1.2.0","notes":"Faster",)"
                                      R"("percent":42,"profilePending":true})")
                         .value());
  EXPECT_TRUE(msgs[1]["percent"].is_number_integer());
}

TEST_F(State, PhaseWordsAreTheFiveOfThePage) {
  std::vector<std::string> words;
  for (auto p : {UpdatePhase::Idle, UpdatePhase::Checking, UpdatePhase::Downloading, UpdatePhase::Ready,
                 UpdatePhase::Error})
    words.emplace_back(tarnwick::phase_text(p));
  EXPECT_EQ(words, (std::vector<std::string>{"idle", "checking", "downloading", "ready", "error"}));
}

TEST_F(State, NothingIsSentWithoutTheMainWindow) {
  frame->set_main_window(false);
  tarnwick::set_state(app, StatusWord::Off, "");
  tarnwick::push_update_status(app);
  tarnwick::deliver_to_page(app, base::Json{{"type", "ping"}});
  tarnwick::send_ping_table(app);
  tarnwick::reload_page(app);
  EXPECT_TRUE(frame->scripts().empty());
  EXPECT_TRUE(frame->navigations().empty());
  // The state itself still changed.
  EXPECT_EQ(with_state([](LauncherState& s) { return s.status; }), StatusWord::Off);
  // A window that appears later gets the state at its next push.
  frame->set_main_window(true);
  tarnwick::push_state(app);
  ASSERT_EQ(delivered().size(), 1u);
  EXPECT_EQ(delivered()[0]["state"], "off");
}

TEST_F(State, TrayIsRefreshedFirstAndOutsideTheLock) {
  tarnwick::set_state(app, StatusWord::Starting, "");
  tarnwick::push_update_status(app);
  EXPECT_EQ(tray_refreshes.lock_free(), (std::vector<bool>{true, true}));
}

TEST_F(State, ReloadPageKeepsAPageOfTheSameOrigin) {
  struct Case {
    const char* name;
    std::optional<std::string> remembered;
    std::optional<std::string> current;
    std::optional<std::string> navigated;  // none: nothing happens
  };
  const std::string local(tarnwick::LOCAL_PAGE_URL);
  const Case cases[] = {
      {"local page shown", std::nullopt, local, std::nullopt},
      {"local page shown with another path and fragment", std::nullopt, "tarnwick://app.invalid/other#x",
       std::nullopt},
      {"dashboard shown", std::nullopt, "http://127.0.0.1:9090/ui/?v=1.1.8#secret=x", local},
      {"address unreadable", std::nullopt, std::nullopt, local},
      {"remembered page", std::string("http://localhost:1430/index.html"), "http://127.0.0.1:9090/ui/",
       std::string("http://localhost:1430/index.html")},
      {"remembered page, same origin shown", std::string("http://localhost:1430/index.html"),
       "http://LOCALHOST:1430/", std::nullopt},
      {"remembered page, other port shown", std::string("http://localhost:1430/index.html"),
       "http://localhost:1431/index.html", std::string("http://localhost:1430/index.html")},
      {"default port written out", std::string("http://localhost/index.html"), "http://localhost:80/x",
       std::nullopt},
      {"opaque origins never match", std::string("about:blank"), "about:blank", std::string("about:blank")},
  };
  for (const auto& c : cases) {
    frame->clear_records();
    frame->set_url(c.current);
    with_state([&](LauncherState& s) { s.page_url = c.remembered; });
    tarnwick::reload_page(app);
    auto nav = frame->navigations();
    if (c.navigated) {
      ASSERT_EQ(nav.size(), 1u) << c.name;
      EXPECT_EQ(nav[0], *c.navigated) << c.name;
    } else {
      EXPECT_TRUE(nav.empty()) << c.name;
    }
    EXPECT_TRUE(frame->scripts().empty()) << c.name;
  }
}

TEST_F(State, PingTableSendsEveryRelayWithNulls) {
  with_state([](LauncherState& s) {
    s.relay_pings["relay-jp"] = 41;
    s.relay_pings["relay-sg"] = std::nullopt;
  });
  tarnwick::send_ping_table(app);
  ASSERT_EQ(frame->delivered().size(), 1u);
  EXPECT_EQ(frame->delivered()[0], R"({"ms":{"relay-jp":41,"relay-sg":null},"type":"ping"})");
}

TEST_F(State, LanguageIsStoredWrittenAndPushed) {
  struct Case {
    const char* value;
    const char* lang;
  };
  for (const auto& c : {Case{"en", "en"}, Case{"EN", "my"}, Case{"", "my"}, Case{"fr", "my"}, Case{"my", "my"}}) {
    frame->clear_records();
    tarnwick::set_language(app, c.value);
    EXPECT_EQ(with_state([](LauncherState& s) { return s.lang; }), c.lang) << c.value;
    EXPECT_EQ(test_common::read_file(dir.path() / "lang"), c.lang) << c.value;
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0]["lang"], c.lang);
  }
}

TEST_F(State, LanguageFileFailureIsIgnored) {
  launcher->base_dir = dir.path() / "missing" / "folder";
  tarnwick::set_language(app, "en");
  EXPECT_EQ(with_state([](LauncherState& s) { return s.lang; }), "en");
  EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(State, InitialStateFollowsTheSavedLogin) {
  auto without = tarnwick::initial_state(std::nullopt);
  EXPECT_EQ(without.status, StatusWord::Login);
  auto with = tarnwick::initial_state(SavedLogin{"a@b", "u", ""});
  EXPECT_EQ(with.status, StatusWord::Off);
  EXPECT_TRUE(with.remember);
  EXPECT_FALSE(with.boost_wanted);
  EXPECT_EQ(with.update_phase, UpdatePhase::Idle);
  EXPECT_EQ(with.lang, "my");
  EXPECT_EQ(with.percent, 0);
}

TEST(Messages, ProgramToPageMessages) {
  using tarnwick::GamePing;
  EXPECT_EQ(base::dump_json(tarnwick::apps_message({{"Valorant", "data:image/png;base64,AA=="}})),
            R"({"custom":[],"icons":{"Valorant":"data:image/png;base64,AA=="},"type":"apps"})");
  EXPECT_EQ(base::dump_json(tarnwick::apps_message({})), R"({"custom":[],"icons":{},"type":"apps"})");
  std::map<std::string, GamePing> games;
  games["Dota"] = GamePing{std::nullopt, 55, {{"relay-sg", 55}, {"relay-jp", std::nullopt}}};
  EXPECT_EQ(base::dump_json(tarnwick::gameping_message(games)),
            R"({"games":{"Dota":{"regions":{"relay-jp":null,"relay-sg":55},"with":55,"without":null}},)"
            R"("type":"gameping"})");
  EXPECT_EQ(base::dump_json(tarnwick::gameping_message({})), R"({"games":{},"type":"gameping"})");
  EXPECT_EQ(base::dump_json(tarnwick::transport_message({"relay-sg", "relay-jp"})),
            R"({"tcp":["relay-sg","relay-jp"],"type":"transport"})");
  EXPECT_EQ(base::dump_json(tarnwick::transport_message({})), R"({"tcp":[],"type":"transport"})");
  EXPECT_EQ(tarnwick::option_string_json(std::nullopt), base::Json(nullptr));
  EXPECT_EQ(tarnwick::option_string_json(std::string("")), base::Json(""));
  EXPECT_EQ(tarnwick::deliver_script(R"({"a":1})"),
            R"(window.__tarnwickDeliver && window.__tarnwickDeliver({"a":1}))");
}

TEST(Messages, StateTextsStayWholeInTheScript) {
  // Texts with quotes, line breaks and Burmese reach the page as one JSON argument.
  tarnwick::StateMessage m;
  m.state = "error";
  m.detail = "sing-box did not start.\n\"x\" </script> ရပ်သွားပြီ";
  m.lang = "my";
  auto text = tarnwick::state_message_json(m);
  auto parsed = base::parse_json(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["detail"], m.detail);
}

}  // namespace
