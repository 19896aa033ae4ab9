// The handlers the frame is assembled with: the navigation filter, the page-message gate, the
// command bridge, a second start and the close button.
#include <gtest/gtest.h>

#include <string>

#include "src/constants.h"
#include "src/lib/entry.h"
#include "tests/launcher_support.h"

namespace {

using tarnwick::accepts_page_messages;
using tarnwick::allow_navigation;

struct Case {
  const char* url;
  bool allowed;
};

TEST(AllowNavigation, ExactlyThePageCopies) {
  const Case cases[] = {
      // The page's own scheme, whatever follows it.
      {"tarnwick://app.invalid/index.html", true},
      {"tarnwick://app.invalid/fonts/NotoSansMyanmar.woff2", true},
      {"tarnwick://other.host/x", true},
      {"TARNWICK://app.invalid/index.html", true},
      {"tarnwick:opaque", true},
      // The page's own host, whatever the scheme.
      {"https://app.invalid/", true},
      {"http://APP.invalid:8080/x", true},
      // The dashboard copy: http, host exactly 127.0.0.1, any port, path under /ui/.
      {"http://127.0.0.1:9090/ui/", true},
      {"http://127.0.0.1:9090/ui/?v=1.1.8#secret=abc", true},
      {"http://127.0.0.1/ui/index.html", true},
      {"http://127.0.0.1:1/ui/fonts/OFL.txt", true},
      {"HTTP://127.0.0.1:9090/ui/", true},
      {"http://user@127.0.0.1:9090/ui/", true},
      {"http://127.0.0.1:9090/ui", false},
      {"http://127.0.0.1:9090/uix/", false},
      {"http://127.0.0.1:9090/proxies", false},
      {"http://127.0.0.1:9090/", false},
      {"http://127.0.0.1:9090?x=/ui/", false},
      {"http://127.0.0.1:9090#/ui/", false},
      {"https://127.0.0.1:9090/ui/", false},
      {"ws://127.0.0.1:9090/ui/", false},
      {"http://localhost:9090/ui/", false},
      {"http://127.0.0.2:9090/ui/", false},
      {"http://[::1]:9090/ui/", false},
      {"http://127.0.0.1.evil.example/ui/", false},
      {"http://127.0.0.1@evil.example/ui/", false},
      {"http://evil.example/#@127.0.0.1/ui/", false},
      // Read as the browser reads them: "\" ends the host, dot segments leave /ui/, tabs and
      // percent-encoded dots do not hide the host.
      {"http://evil.com\\@127.0.0.1/ui/", false},
      {"http://evil.com\\@127.0.0.1:9090/ui/", false},
      {"http://127.0.0.1\\@evil.com/ui/", false},
      {"http://127.0.0.1:9090/ui/../proxies", false},
      {"http://127.0.0.1:9090/ui/%2e%2e/proxies", false},
      {"http://127.0.0.1:9090/ui\\..\\proxies", false},
      {"http://127.0.0.1:9090\\ui\\", true},
      {"http://127.0.0.1:9090/x/../ui/", true},
      {"http://127.0.0.1:90\t90/ui/", true},
      {"http://127%2e0%2e0%2e1:9090/ui/", true},
      {"http://127.0.0.1%2e.evil.example/ui/", false},
      {"http://[::ffff:127.0.0.1]:9090/ui/", false},
      // Everything else.
      {"https://tarnwick.app/account", false},
      {"https://example.com/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"", false},
      {"index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allow_navigation(c.url), c.allowed) << c.url;
}

TEST(AcceptsPageMessages, TheLocalPageAndTheDashboardCopy) {
  const Case cases[] = {
      {"tarnwick://app.invalid/index.html", true},
      {"tarnwick://app.invalid/other.html?x#y", true},
      {"http://127.0.0.1:9090/ui/?v=1.1.8#secret=s", true},
      // Allowed to load, but not one of the two copies.
      {"tarnwick://other.host/index.html", false},
      {"tarnwick:opaque", false},
      {"https://app.invalid/index.html", false},
      {"http://127.0.0.1:9090/other", false},
      {"http://evil.com\\@127.0.0.1:9090/ui/", false},
      {"http://127.0.0.1:9090/ui/../proxies", false},
      {"tarnwick://app.invalid\\@evil/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_page_messages(c.url), c.allowed) << c.url;
}

class EntryTest : public launcher_test::AppFixture {};

TEST_F(EntryTest, PagePostRunsPageMessageAndRejectsTheRest) {
  // A "lang" runs inside the command: its effect is visible at once.
  auto done = tarnwick::on_page_post(app, R"({"command":"page_message","args":{"message":{"type":"lang","lang":"en"}}})",
                                     std::string(tarnwick::LOCAL_PAGE_URL));
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(*done, "null");
  EXPECT_EQ(with_state([](tarnwick::LauncherState& s) { return s.lang; }), "en");

  const char* refused[] = {
      R"({"command":"other","args":{"message":{}}})",
      R"({"command":"page_message","args":{}})",
      R"({"command":"page_message"})",
      R"({"args":{"message":{}}})",
      R"([1,2])",
      "not json",
  };
  for (const char* text : refused) EXPECT_FALSE(tarnwick::on_page_post(app, text, "").ok()) << text;
}

TEST_F(EntryTest, ASecondStartShowsTheWindowAndNothingElse) {
  tarnwick::on_second_instance(app, {"--flag", "x"}, "/somewhere");
  EXPECT_EQ(frame->show_count(), 1);
  EXPECT_TRUE(frame->scripts().empty());
  EXPECT_TRUE(frame->navigations().empty());
  // No work of the page or the tray began: no sign-in or start (the status), no update check,
  // no icon scan, no installer.
  EXPECT_EQ(with_state([](tarnwick::LauncherState& s) { return s.status; }), tarnwick::StatusWord::Login);
  EXPECT_FALSE(with_state([](tarnwick::LauncherState& s) { return s.boost_wanted; }));
  EXPECT_EQ(tray_refreshes.count(), 0u);
  EXPECT_EQ(updates->started(), 0);
  EXPECT_EQ(icon_scan.scans(), 0u);
  EXPECT_TRUE(starter->starts().empty());

  // Before the window exists there is nothing to show.
  frame->set_main_window(false);
  tarnwick::on_second_instance(app, {}, "");
  frame->set_main_window(true);
  EXPECT_EQ(frame->show_count(), 1);
}

struct CountingWindow : platform::WindowHandle {
  int hides = 0;
  base::Status hide() override {
    ++hides;
    return base::error("hiding fails, which changes nothing");
  }
};

TEST(WindowEvent, CloseHidesAndKeepsTheWindow) {
  CountingWindow window;
  platform::WindowEvent event{platform::WindowEvent::Kind::CloseRequested, false};
  tarnwick::on_window_event(window, event);
  EXPECT_TRUE(event.prevent_default);
  EXPECT_EQ(window.hides, 1);
}

}  // namespace
