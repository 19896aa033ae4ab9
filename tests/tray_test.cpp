// The tray: its texts in both languages, the refresh through the frame interface, the menu's
// and the icon's handlers, and the region choice against a Clash API on loopback.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "mpath/client/multipath.h"
#include "src/constants.h"
#include "src/state/boost.h"
#include "src/tray/tray.h"
#include "src/update/file_digest.h"
#include "tests/launcher_support.h"
#include "tools/common/http_test_server.h"

namespace {

using tarnwick::StatusWord;
using tarnwick::TraySnapshot;
using tarnwick::TrayTexts;

// ---- Texts ----

TEST(TrayTexts, ByStatusInBothLanguages) {
  struct Case {
    StatusWord status;
    const char* header_en;
    const char* header_my;
    bool pause;  // the toggle offers to pause
    bool toggle_enabled;
  };
  const Case cases[] = {
      {StatusWord::Login, "Signed out",
       "\u1021\u1000\u1031\u102C\u1004\u1037\u103A\u1019\u101D\u1004\u103A\u101B\u101E\u1031\u1038", false, false},
      {StatusWord::SigningIn, "Signed out",
       "\u1021\u1000\u1031\u102C\u1004\u1037\u103A\u1019\u101D\u1004\u103A\u101B\u101E\u1031\u1038", false, false},
      {StatusWord::Off, "Boost off", "Boost \u1015\u102D\u1010\u103A\u1011\u102C\u1038", false, true},
      {StatusWord::Starting, "Connecting\u2026",
       "\u1001\u103B\u102D\u1010\u103A\u1006\u1000\u103A\u1014\u1031\u1006\u1032\u2026", true, true},
      {StatusWord::On, "Boost on \u00B7 Jp", "Boost \u1016\u103D\u1004\u1037\u103A\u1011\u102C\u1038 \u00B7 Jp", true,
       true},
      {StatusWord::Error, "Stopped", "\u101B\u1015\u103A\u101E\u103D\u102C\u1038\u1015\u103C\u102E", false, true},
  };
  for (const auto& c : cases) {
    for (const bool burmese : {false, true}) {
      SCOPED_TRACE(std::string(tarnwick::status_text(c.status)) + (burmese ? " my" : " en"));
      const TrayTexts t = tarnwick::tray_texts({c.status, burmese ? "my" : "en", {"relay-jp", "relay-sg"}, {}});
      EXPECT_EQ(t.header, burmese ? c.header_my : c.header_en);
      EXPECT_EQ(t.tooltip, "Tarnwick \u2014 " + t.header);
      EXPECT_EQ(t.toggle, c.pause ? (burmese ? "Boost \u1001\u100F\u101B\u1015\u103A\u1019\u101A\u103A" : "Pause boost")
                                  : (burmese ? "Boost \u1016\u103D\u1004\u1037\u103A\u1019\u101A\u103A" : "Turn on boost"));
      EXPECT_EQ(t.toggle_enabled, c.toggle_enabled);
      EXPECT_EQ(t.region_enabled, c.status == StatusWord::On);
    }
  }
}

TEST(TrayTexts, FixedItemsAndTheUpdateItem) {
  const TrayTexts en = tarnwick::tray_texts({StatusWord::Off, "en", {}, {}});
  EXPECT_EQ(en.region, "Region");
  EXPECT_EQ(en.open, "Open Tarnwick");
  EXPECT_EQ(en.account, "My account (web)");
  EXPECT_EQ(en.lang, "\u1019\u103C\u1014\u103A\u1019\u102C");
  EXPECT_EQ(en.update, "Check for updates");
  EXPECT_EQ(en.quit, "Quit");

  const TrayTexts my = tarnwick::tray_texts({StatusWord::Off, "my", {}, {}});
  EXPECT_EQ(my.region, "\u1012\u1031\u101E");
  EXPECT_EQ(my.open, "Tarnwick \u1016\u103D\u1004\u1037\u103A\u1019\u101A\u103A");
  EXPECT_EQ(my.account, "\u1000\u103B\u103D\u1014\u103A\u102F\u1015\u103A\u104F \u1021\u1000\u1031\u102C\u1004\u1037\u103A (web)");
  EXPECT_EQ(my.lang, "English");
  EXPECT_EQ(my.update, "Update \u1005\u1005\u103A\u1019\u101A\u103A");
  EXPECT_EQ(my.quit, "\u1011\u103D\u1000\u103A\u1019\u101A\u103A");

  EXPECT_EQ(tarnwick::tray_texts({StatusWord::Off, "en", {}, "1.2.0"}).update, "Update to 1.2.0");
  EXPECT_EQ(tarnwick::tray_texts({StatusWord::Off, "my", {}, "1.2.0"}).update,
            "1.2.0 \u101E\u102D\u102F\u1037 update \u101C\u102F\u1015\u103A\u1019\u101A\u103A");
  // Only "my" is Burmese.
  EXPECT_EQ(tarnwick::tray_texts({StatusWord::Off, "", {}, {}}).quit, "Quit");
  EXPECT_EQ(tarnwick::tray_texts({StatusWord::Off, "MY", {}, {}}).quit, "Quit");
  EXPECT_EQ(tarnwick::stopped_text("my"), "\u101B\u1015\u103A\u101E\u103D\u102C\u1038\u1015\u103C\u102E");
  EXPECT_EQ(tarnwick::stopped_text("fr"), "Stopped");
}

TEST(TrayTexts, OnWithoutRegionsEndsInABlank) {
  const TrayTexts t = tarnwick::tray_texts({StatusWord::On, "en", {}, {}});
  EXPECT_EQ(t.header, "Boost on \u00B7 ");
  EXPECT_FALSE(t.region_enabled);
  EXPECT_EQ(t.tooltip, "Tarnwick \u2014 Boost on \u00B7 ");
}

TEST(TrayTexts, ReadyVersionOnlyWithAnInstaller) {
  tarnwick::LauncherState s;
  s.update_next = "9.0.0";
  EXPECT_EQ(tarnwick::tray_snapshot(s).ready_version, std::nullopt);
  s.pending_installer = tarnwick::PendingInstaller{"/tmp/x", "00"};
  EXPECT_EQ(tarnwick::tray_snapshot(s).ready_version, "9.0.0");
}

TEST(RelayDisplayName, Examples) {
  const std::pair<const char*, const char*> cases[] = {
      {"relay-hong-kong", "Hong Kong"},
      {"relay-sg", "Sg"},
      {"sg-2", "Sg 2"},
      {"relay-", ""},
      {"Relay-x", "Relay X"},
      {"relay--x", " X"},
      {"relay-x-", "X "},
      {"relay", "Relay"},
      {"", ""},
      {"relay-\u00E9lan", "\u00C9lan"},
      // Full mappings: one character may become two.
      {"relay-\u00DFa", "SSa"},
      {"relay-\uFB01x", "FIx"},
      // The same in every locale: no Turkish dotted capital.
      {"relay-istanbul", "Istanbul"},
      {"relay-\u1019\u103C\u1014\u103A", "\u1019\u103C\u1014\u103A"},
  };
  for (const auto& [tag, label] : cases) EXPECT_EQ(tarnwick::relay_display_name(tag), label) << tag;
}

// ---- Refresh through the frame ----

class TrayTest : public launcher_test::AppFixture {
 protected:
  void set_regions(std::vector<std::string> tags) {
    with_state([&](tarnwick::LauncherState& s) {
      tarnwick::ProfileDigest d;
      for (auto& t : tags) d.relays[t] = "server";
      s.digest = std::move(d);
    });
  }
  std::vector<std::string> region_ids() const {
    std::vector<std::string> out;
    for (const auto& it : frame->region_items()) out.push_back(it.id + "=" + it.text);
    return out;
  }
};

TEST_F(TrayTest, RefreshSetsEveryItemAndTheTooltip) {
  with_state([](tarnwick::LauncherState& s) {
    s.status = StatusWord::On;
    s.lang = "en";
  });
  set_regions({"relay-jp", "relay-sg"});
  tarnwick::refresh_tray(app);

  const auto items = frame->tray_items();
  EXPECT_EQ(items.at("header").text, "Boost on \u00B7 Jp");
  EXPECT_FALSE(items.at("header").enabled);
  EXPECT_EQ(items.at("toggle").text, "Pause boost");
  EXPECT_TRUE(items.at("toggle").enabled);
  EXPECT_EQ(items.at("region").text, "Region");
  EXPECT_TRUE(items.at("region").enabled);
  EXPECT_EQ(items.at("open").text, "Open Tarnwick");
  EXPECT_EQ(items.at("quit").text, "Quit");
  EXPECT_EQ(frame->tooltip(), "Tarnwick \u2014 Boost on \u00B7 Jp");
  EXPECT_EQ(region_ids(), (std::vector<std::string>{"region:relay-jp=Jp", "region:relay-sg=Sg"}));
}

TEST_F(TrayTest, SubmenuIsReplacedOnlyWhenTheListChanges) {
  set_regions({"relay-jp", "relay-sg"});
  tarnwick::refresh_tray(app);
  tarnwick::refresh_tray(app);
  EXPECT_EQ(frame->region_replacements(), 1);

  set_regions({"relay-sg", "relay-kr-2"});
  tarnwick::refresh_tray(app);
  EXPECT_EQ(frame->region_replacements(), 2);
  EXPECT_EQ(region_ids(), (std::vector<std::string>{"region:relay-kr-2=Kr 2", "region:relay-sg=Sg"}));

  // Without a digest the list is empty, and the submenu is emptied once.
  with_state([](tarnwick::LauncherState& s) { s.digest.reset(); });
  tarnwick::refresh_tray(app);
  tarnwick::refresh_tray(app);
  EXPECT_EQ(frame->region_replacements(), 3);
  EXPECT_TRUE(frame->region_items().empty());
}

TEST_F(TrayTest, NothingBeforeTheTrayExists) {
  frame->set_tray(false);
  set_regions({"relay-jp"});
  tarnwick::refresh_tray(app);
  EXPECT_EQ(frame->tray_items().at("toggle").text, "");
  EXPECT_EQ(frame->region_replacements(), 0);
  std::lock_guard lock(frame->region_tags().mutex);
  EXPECT_TRUE(frame->region_tags().tags.empty());
}

TEST_F(TrayTest, RefreshFromAnotherThreadWithTheStateLockFree) {
  // The refresh takes the state lock itself; from a runtime thread it must not deadlock and
  // must leave the lock free.
  rt.block_on([](tarnwick::App a) -> platform::Task<void> {
    tarnwick::refresh_tray(a);
    co_return;
  }(app));
  EXPECT_TRUE(launcher->inner.mutex().try_lock());
  launcher->inner.mutex().unlock();
  // The language starts Burmese.
  EXPECT_EQ(frame->tray_items().at("header").text,
            "\u1021\u1000\u1031\u102C\u1004\u1037\u103A\u1019\u101D\u1004\u103A\u101B\u101E\u1031\u1038");
}

// A frame whose first post waits, a while at most, until a second refresh has run its course:
// the first refresh's poster falls behind, as a worker thread that is descheduled would.
class HeldFrame : public platform::FakeFrame {
 public:
  std::atomic<int> posts{0};
  std::atomic<bool> second_done{false};
  void post(std::function<void()> fn) override {
    if (posts++ == 0)
      (void)launcher_test::wait_until([&] { return second_done.load(); }, std::chrono::milliseconds(300));
    fn();
  }
};

TEST_F(TrayTest, OfTwoRefreshesAtOnceTheNewerSnapshotIsAppliedLast) {
  auto held = std::make_shared<HeldFrame>();
  tarnwick::App a(held, rt.executor());
  ASSERT_TRUE(a.set_launcher(launcher));
  with_state([](tarnwick::LauncherState& s) {
    s.status = StatusWord::Off;
    s.lang = "en";
  });
  std::thread first([&] { tarnwick::refresh_tray(a); });
  // The first has taken its snapshot and is posting it.
  EXPECT_TRUE(launcher_test::wait_until([&] { return held->posts == 1; }));
  with_state([](tarnwick::LauncherState& s) { s.status = StatusWord::Starting; });
  std::thread second([&] {
    tarnwick::refresh_tray(a);
    held->second_done = true;
  });
  second.join();
  first.join();
  EXPECT_EQ(held->tray_items().at("header").text, "Connecting\u2026");
}

// ---- Menu and icon events ----

TEST_F(TrayTest, LangItemTwiceReturnsToTheFirstLanguage) {
  with_state([](tarnwick::LauncherState& s) { s.lang = "my"; });
  auto file_text = [&] { return test_common::read_file(dir.path() / "lang").value_or(""); };
  tarnwick::on_tray_menu_event(app, "lang");
  EXPECT_EQ(with_state([](tarnwick::LauncherState& s) { return s.lang; }), "en");
  EXPECT_EQ(file_text(), "en");
  tarnwick::on_tray_menu_event(app, "lang");
  EXPECT_EQ(with_state([](tarnwick::LauncherState& s) { return s.lang; }), "my");
  EXPECT_EQ(file_text(), "my");
  // Each change reached the page as a state message.
  EXPECT_EQ(delivered_types(), (std::vector<std::string>{"state", "state"}));
}

TEST_F(TrayTest, MenuItemsReachTheirWork) {
  launcher_test::OpenerStandIn opener;
  // A profile the start cannot read: it ends in "error" at once, without the update check
  // that a start without a profile runs first.
  with_state([](tarnwick::LauncherState& s) { s.profile_text = "not json"; });
  tarnwick::on_tray_menu_event(app, "toggle");
  EXPECT_TRUE(launcher_test::wait_until([&] { return pushed_states().size() == 2; }));
  EXPECT_EQ(pushed_states(), (std::vector<std::string>{"starting", "error"}));
  EXPECT_EQ(updates->started(), 0);

  tarnwick::on_tray_menu_event(app, "update");
  EXPECT_TRUE(launcher_test::wait_until([&] { return updates->started() == 1; }));
  // With a ready installer (the file its digest proves) the item installs in place of a check.
  const auto installer = dir.path() / "Tarnwick-Setup-9.0.0.exe";
  test_common::write_file(installer, "installer");
  with_state([&](tarnwick::LauncherState& s) {
    s.pending_installer = tarnwick::PendingInstaller{installer, tarnwick::sha256_file_hex(installer).value()};
  });
  tarnwick::on_tray_menu_event(app, "update");
  ASSERT_EQ(starter->starts().size(), 1u);
  EXPECT_EQ(starter->starts()[0].program, installer);
  EXPECT_EQ(frame->exit_code(), 0);  // a started installer ends the program
  EXPECT_EQ(updates->started(), 1);
  frame->clear_records();

  tarnwick::on_tray_menu_event(app, "open");
  EXPECT_EQ(frame->show_count(), 1);
  tarnwick::on_tray_menu_event(app, "account");
  EXPECT_EQ(opener.opened(1), std::vector<std::string>{launcher->settings.api_bases.front() + "/account\n"});

  // Ids are exact.
  for (const char* id : {"Toggle", "region", "header", "", "quit "}) tarnwick::on_tray_menu_event(app, id);
  EXPECT_EQ(frame->exit_code(), std::nullopt);

  // The quit stops the boost: "login" (no saved login) and the local page in place of the
  // dashboard.
  frame->set_url("http://127.0.0.1:9090/ui/");
  tarnwick::on_tray_menu_event(app, "quit");
  EXPECT_EQ(frame->navigations(), (std::vector<std::string>{std::string(tarnwick::LOCAL_PAGE_URL)}));
  EXPECT_EQ(pushed_states(), (std::vector<std::string>{"login"}));
  EXPECT_EQ(frame->exit_code(), 0);
}

TEST_F(TrayTest, IconLeftClickReleaseShowsTheWindow) {
  using E = tarnwick::TrayIconEvent;
  const std::pair<E, bool> cases[] = {
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Up}, true},
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Down}, false},
      {{E::Kind::Click, E::Button::Right, E::ButtonState::Up}, false},
      {{E::Kind::Click, E::Button::Middle, E::ButtonState::Up}, false},
      {{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Enter, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Move, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Leave, E::Button::Left, E::ButtonState::Up}, false},
  };
  for (const auto& [event, shows] : cases) {
    frame->clear_records();
    tarnwick::on_tray_icon_event(app, event);
    EXPECT_EQ(frame->show_count(), shows ? 1 : 0);
  }
}

// ---- The region choice against a Clash API on loopback ----

// A controller that takes every connection and closes it unanswered: each request fails, and
// each attempt is counted.
class DroppingListener {
 public:
  DroppingListener() : thread_([this] { run(); }) {}
  ~DroppingListener() {
    stopping_ = true;
    boost::asio::ip::tcp::socket wake(io_);
    boost::system::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int accepted() const { return accepted_; }

 private:
  void run() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      if (!ec) ++accepted_;
    }
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

constexpr const char* kProxies = R"json({"proxies":{
  "Game A": {"type":"Selector","all":["relay-jp","relay-sg","direct"],"now":"relay-sg"},
  "Game B": {"type":"Selector","all":["relay-jp"],"now":"direct"},
  "Game A (multipath)": {"type":"Selector","all":["relay-jp","relay-jp-mp"],"now":"relay-jp-mp"},
  "Game C": {"type":"Selector","all":["relay-jp"],"now":null},
  "Game D": {"type":"Selector","all":["relay-jp"]},
  "Game E": {"type":"Selector","all":["relay-sg"],"now":"relay-sg"},
  "Game/F": {"type":"Selector","all":["relay-jp"],"now":"relay-sg"},
  "relay-jp": {"type":"URLTest","all":["relay-jp"],"now":"relay-jp-udp"},
  "Fallback": {"type":"Fallback","all":["relay-jp"],"now":"relay-sg"}
}})json";

class RegionTest : public launcher_test::AppFixture {
 protected:
  std::string answer = kProxies;
  int answer_status = 200;
  std::mutex mutex;
  tools::HttpTestServer clash{[this](const tools::RecordedRequest& r) {
    std::lock_guard lock(mutex);
    if (r.method == "GET" && r.path() == "/proxies") return tools::Reply::json(answer_status, answer);
    return tools::Reply::text(204, "");
  }};

  // The running boost, with a multipath client of no relays: after a choice its sync reads
  // the selectors again and, no relay's session being alive, points each multipath selector
  // at what its game's selector shows.
  std::shared_ptr<tarnwick::BoostRun> run = std::make_shared<tarnwick::BoostRun>(app);

  RegionTest() {
    run->keep_multipath(std::make_shared<mpath::client::MultipathClient>(
                            mpath::client::RelayTable{}, platform::WatchSender<bool>(false), 0, std::weak_ptr<void>{}),
                        std::nullopt);
    with_state([&](tarnwick::LauncherState& s) {
      tarnwick::ProfileDigest d;
      d.controller = clash.base_url();
      d.relays = {{"relay-jp", "a"}, {"relay-sg", "b"}};
      s.digest = d;
      s.status = StatusWord::On;
      s.boost_wanted = true;
      s.run = run;
    });
  }

  void choose(std::string tag) { rt.block_on(tarnwick::select_region_task(app, std::move(tag))); }

  std::vector<std::string> puts() const {
    std::vector<std::string> out;
    for (const auto& r : clash.requests())
      if (r.method == "PUT") out.push_back(r.target + " " + r.body);
    return out;
  }
  // The switches of the choice itself: the sync's go to the multipath selectors.
  std::vector<std::string> choice_puts() const {
    std::vector<std::string> out;
    for (auto& p : puts())
      if (p.find("%28multipath%29") == std::string::npos) out.push_back(p);
    return out;
  }
  // The syncs after a choice: every read of the selectors but the choice's own.
  int syncs() const {
    int reads = 0;
    for (const auto& r : clash.requests()) reads += r.method == "GET" && r.path() == "/proxies";
    return reads > 0 ? reads - 1 : 0;
  }
};

TEST_F(RegionTest, SwitchesOnlyTheSelectorsThatMayFollow) {
  choose("relay-jp");
  // The choice's two switches, then the sync's one.
  EXPECT_EQ(puts(), (std::vector<std::string>{R"(/proxies/Game%20A {"name":"relay-jp"})",
                                              R"(/proxies/Game%2FF {"name":"relay-jp"})",
                                              R"(/proxies/Game%20A%20%28multipath%29 {"name":"relay-sg"})"}));
  for (const auto& r : clash.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer s3cr3t-s3cr3t-s3cr3t-s3c");
    if (r.method == "PUT") {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
  EXPECT_EQ(syncs(), 1);
}

TEST_F(RegionTest, AnyAnswerStatusIsRead) {
  answer_status = 500;
  choose("relay-jp");
  EXPECT_EQ(choice_puts().size(), 2u);
  EXPECT_EQ(syncs(), 1);
}

TEST_F(RegionTest, NotJsonSwitchesNothingAndSkipsTheSync) {
  answer = "<html>no</html>";
  choose("relay-jp");
  EXPECT_TRUE(puts().empty());
  EXPECT_EQ(syncs(), 0);
}

TEST_F(RegionTest, ProxiesNotAnObjectStillSyncs) {
  answer = R"({"proxies":[]})";
  choose("relay-jp");
  EXPECT_TRUE(puts().empty());
  EXPECT_EQ(syncs(), 1);
}

TEST_F(RegionTest, NothingUnlessBoostingRuns) {
  struct Case {
    bool wanted;
    StatusWord status;
    bool digest;
  };
  for (const Case c : {Case{false, StatusWord::On, true}, Case{true, StatusWord::Starting, true},
                       Case{true, StatusWord::Off, true}, Case{true, StatusWord::On, false}}) {
    with_state([&](tarnwick::LauncherState& s) {
      s.boost_wanted = c.wanted;
      s.status = c.status;
      if (!c.digest) s.digest.reset();
    });
    choose("relay-jp");
  }
  EXPECT_EQ(clash.request_count(), 0u);
  EXPECT_EQ(syncs(), 0);
}

TEST_F(RegionTest, ControllerDownEndsQuietly) {
  with_state([](tarnwick::LauncherState& s) { s.digest->controller = "http://127.0.0.1:1"; });
  choose("relay-jp");
  EXPECT_EQ(clash.request_count(), 0u);
  // One that drops every request shows what a sync would do: ask again.
  DroppingListener dropping;
  with_state([&](tarnwick::LauncherState& s) { s.digest->controller = dropping.base_url(); });
  choose("relay-jp");
  EXPECT_EQ(dropping.accepted(), 1);
  EXPECT_EQ(clash.request_count(), 0u);
}

TEST_F(RegionTest, RegionItemStartsTheChoice) {
  tarnwick::on_tray_menu_event(app, "region:relay-jp");
  EXPECT_TRUE(launcher_test::wait_until([&] { return puts().size() == 3; }));
  EXPECT_EQ(syncs(), 1);
  EXPECT_EQ(choice_puts().size(), 2u);
}

}  // namespace
