// Game icons for the page: process names by game from the profile's route rules, the "apps"
// message, and the follow-up of a page load that scans for missing icons and caches them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "platform/procscan/procscan.h"
#include "src/apps/apps.h"
#include "src/apps/icon_cache.h"
#include "src/lib/commands.h"
#include "tests/apps_support.h"
#include "tests/launcher_support.h"

namespace {

using tarnwick::ProcessNamesByGame;
using tarnwick::RunningApp;

TEST(AppsRulesTest, ProcessNamesByGameFromRouteRules) {
  struct Case {
    const char* name;
    std::optional<std::string> profile;
    ProcessNamesByGame expected;
  } cases[] = {
      {"no profile", std::nullopt, {}},
      {"not JSON", "{route", {}},
      {"not an object", R"([{"route":{"rules":[]}}])", {}},
      {"no route", R"({"outbounds":[]})", {}},
      {"route not an object", R"({"route":[{"outbound":"A","process_name":["a.exe"]}]})", {}},
      {"rules not an array", R"({"route":{"rules":{"outbound":"A","process_name":["a.exe"]}}})", {}},
      {"two rules of one outbound are joined in rule order, repeats kept",
       R"({"route":{"rules":[
            {"outbound":"Game B","process_name":["b.exe","B2.exe"]},
            {"outbound":"direct","process_name":["browser.exe"]},
            {"outbound":"Game B","process_name":["b3.exe","b.exe"]},
            {"outbound":"Game A","process_name":["a.exe"],"port":[1,2]}]}})",
       {{"Game A", {"a.exe"}}, {"Game B", {"b.exe", "B2.exe", "b3.exe", "b.exe"}}, {"direct", {"browser.exe"}}}},
      {"a single string counts as absent; so do rules that are no objects or lack a string outbound",
       R"({"route":{"rules":[
            {"outbound":"Solo","process_name":"solo.exe"},
            "rule", 7, null,
            {"outbound":5,"process_name":["five.exe"]},
            {"process_name":["none.exe"]},
            {"outbound":"Kept","process_name":["k.exe"]}]}})",
       {{"Kept", {"k.exe"}}}},
      {"elements that are no strings are skipped; an outbound with none keeps its empty entry",
       R"({"route":{"rules":[{"outbound":"Empty","process_name":[1,null,{}]},
                              {"outbound":"Mixed","process_name":["m.exe",2,"n.exe"]}]}})",
       {{"Empty", {}}, {"Mixed", {"m.exe", "n.exe"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tarnwick::route_rule_process_names(c.profile), c.expected) << c.name;
}

TEST(AppsRulesTest, WantedNamesAndIconsByGame) {
  tarnwick::LauncherState state;
  state.icons = {{"known.exe", "data:image/png;base64,Sw=="}, {"shared.exe", "data:image/png;base64,Uw=="}};
  std::set<std::string> wanted;
  tarnwick::names_without_icon({"Game.exe", "GAME.EXE", "game.exe", "Known.EXE", "new.exe"}, state.icons, wanted);
  EXPECT_EQ(wanted, (std::set<std::string>{"game.exe", "new.exe"}));

  const ProcessNamesByGame names = {
      {"Game A", {"missing.exe", "SHARED.exe", "known.exe"}},  // the first known name gives it
      {"Game B", {"shared.exe"}},                               // one process name, two games
      {"Game C", {"missing.exe"}},                              // left out
      {"Game D", {}},
  };
  EXPECT_EQ(tarnwick::icons_by_game(names, state.icons),
            (std::map<std::string, std::string>{{"Game A", "data:image/png;base64,Uw=="},
                                                {"Game B", "data:image/png;base64,Uw=="}}));
}

// ---- The page follow-up, driven through the page's "ready" ----

// The launcher's scan is the fixture's icon scan, which the test controls.
class AppsPageTest : public launcher_test::AppFixture {
 protected:
  void set_profile(std::string text) {
    launcher->inner.with([&](tarnwick::LauncherState& s) { s.profile_text = std::move(text); });
  }
  void set_icons(std::map<std::string, std::string> icons) {
    launcher->inner.with([&](tarnwick::LauncherState& s) { s.icons = std::move(icons); });
  }

  // Posts "ready" and waits for its follow-up to end: the one scan it is expected to make
  // (`scans`, none or one) returned, and after a scan that found icons the second "apps"
  // message; then a short while, in which one message or scan too many would show. Gives the
  // "apps" messages received.
  std::vector<base::Json> ready(std::size_t scans) {
    const std::size_t returned = icon_scan.returned();
    const std::size_t messages = delivered_of("apps").size();
    tarnwick::page_message(app, base::Json{{"type", "ready"}}, std::nullopt);
    EXPECT_TRUE(launcher_test::wait_until([&] { return icon_scan.returned() == returned + scans; }));
    const auto found = icon_scan.found();
    if (scans > 0 && !found.empty() && found.back() > 0) {
      EXPECT_TRUE(launcher_test::wait_until([&] { return delivered_of("apps").size() == messages + 2; }));
    }
    rt.block_on([]() -> platform::Task<void> { co_await platform::sleep_for(std::chrono::milliseconds(50)); }());
    return delivered_of("apps");
  }
};

base::Json apps_json(base::Json icons) {
  return base::Json{{"type", "apps"}, {"custom", base::Json::array()}, {"icons", std::move(icons)}};
}

const std::string kProfile = R"({"route":{"rules":[
    {"outbound":"Racer","process_name":["Racer.exe"]},
    {"outbound":"Shooter","process_name":["Game.exe","GAME.EXE"]},
    {"outbound":"Shooter","process_name":["shooter64.exe"]},
    {"outbound":"Arena","process_name":["game.exe"]}]}})";

TEST_F(AppsPageTest, WithoutProcessNamesNothingIsScanned) {
  for (const char* profile : {"", R"({"outbounds":[]})", R"({"route":{"rules":"none"}})"}) {
    if (*profile) set_profile(profile);
    frame->clear_records();
    EXPECT_EQ(ready(0), std::vector<base::Json>{apps_json(base::Json::object())}) << profile;
  }
  EXPECT_EQ(icon_scan.scans(), 0u);
}

TEST_F(AppsPageTest, AllIconsKnownGivesExactlyOneAppsMessageAndNoScan) {
  set_profile(kProfile);
  set_icons({{"racer.exe", "data:image/png;base64,UlI="}, {"game.exe", "data:image/png;base64,R0c="},
             {"shooter64.exe", "data:image/png;base64,U1M="}});
  EXPECT_EQ(ready(0), std::vector<base::Json>{apps_json({{"Racer", "data:image/png;base64,UlI="},
                                                         {"Shooter", "data:image/png;base64,R0c="},
                                                         {"Arena", "data:image/png;base64,R0c="}})});
  EXPECT_EQ(icon_scan.scans(), 0u);
}

TEST_F(AppsPageTest, FoundIconsAreCachedAndSentInASecondLargerMessage) {
  set_profile(kProfile);
  set_icons({{"racer.exe", "data:image/png;base64,UlI="}});
  const base::Bytes png = apps_test::png(1, 1, {{1, 2, 3, 255}});
  const std::string url = tarnwick::png_data_url(png);
  icon_scan.finds = [&](const std::set<std::string>&) { return std::vector<RunningApp>{{"game.exe", url}}; };

  const auto apps = ready(1);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0], apps_json({{"Racer", "data:image/png;base64,UlI="}}));
  EXPECT_EQ(apps[1], apps_json({{"Racer", "data:image/png;base64,UlI="}, {"Shooter", url}, {"Arena", url}}));
  // Names that differ in case are wanted once.
  EXPECT_EQ(icon_scan.asked(), (std::vector<std::set<std::string>>{{"game.exe", "shooter64.exe"}}));
  // Game.exe is cached as game.exe.png, holding the PNG bytes.
  const auto cached = dir.path() / "icons" / "game.exe.png";
  std::ifstream in(cached, std::ios::binary);
  ASSERT_TRUE(in.good());
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(base::to_bytes(bytes), png);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "icons"), {}), 1);
  launcher->inner.with([&](tarnwick::LauncherState& s) { EXPECT_EQ(s.icons.at("game.exe"), url); });
}

TEST_F(AppsPageTest, AScanThatFindsNothingOrFailsEndsQuietly) {
  set_profile(kProfile);
  std::function<std::vector<RunningApp>(const std::set<std::string>&)> scans[] = {
      [](const auto&) { return std::vector<RunningApp>{}; },
      [](const auto&) -> std::vector<RunningApp> { throw std::runtime_error("scan broke"); },
  };
  for (auto& scan : scans) {
    icon_scan.finds = scan;
    frame->clear_records();
    EXPECT_EQ(ready(1), std::vector<base::Json>{apps_json(base::Json::object())});
  }
  EXPECT_EQ(icon_scan.scans(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "icons"));
}

TEST_F(AppsPageTest, AnIconTheCacheCannotTakeStillReachesThePage) {
  set_profile(kProfile);
  // A data URL that does not decode, and an icon folder that cannot be made.
  std::ofstream(dir.path() / "icons") << "a file where the folder should be";
  icon_scan.finds = [](const std::set<std::string>&) {
    return std::vector<RunningApp>{{"game.exe", "data:image/png;base64,not base64!"},
                                   {"racer.exe", tarnwick::png_data_url(base::to_bytes("png"))}};
  };
  const auto apps = ready(1);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[1]["icons"]["Shooter"], "data:image/png;base64,not base64!");
  EXPECT_EQ(apps[1]["icons"]["Racer"], tarnwick::png_data_url(base::to_bytes("png")));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "icons"));
}

TEST_F(AppsPageTest, CacheFileNamesStayInsideTheCacheFolder) {
  EXPECT_EQ(tarnwick::icon_file_name("game.exe"), "game.exe.png");
  for (const char* bad : {"", ".", "..", "a/b.exe", "../x"}) EXPECT_FALSE(tarnwick::icon_file_name(bad)) << bad;
  tarnwick::LauncherState state;
  const std::string url = tarnwick::png_data_url(base::to_bytes("x"));
  tarnwick::store_found_icons(state.icons, dir.path(), {{"../escape.exe", url}});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.exe.png"));
  EXPECT_EQ(state.icons.at("../escape.exe"), url);
}

TEST_F(AppsPageTest, TheRealScanOverAProcessListFindsAWineGame) {
  // The whole way: wanted names from the profile, the scan over a process list, the icon read
  // from the executable the Wine process has mapped.
  const auto exe = dir.path() / "prefix" / "drive_c" / "Games" / "Game.exe";
  std::filesystem::create_directories(exe.parent_path());
  {
    const auto bytes = apps_test::simple_icon_pe({40, 50, 60, 255});
    std::ofstream(exe, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  }
  auto source = std::make_shared<platform::FakeProcessSource>(1);
  source->add(100, "C:\\Games\\Game.exe", true, {exe.string()});
  icon_scan.finds = [source](const std::set<std::string>& wanted) {
    return tarnwick::scan_running_apps(wanted, *source);
  };
  set_profile(kProfile);

  const auto apps = ready(1);
  ASSERT_EQ(apps.size(), 2u);
  const std::string url = tarnwick::exe_icon_data_url(exe).value();
  EXPECT_EQ(apps[1], apps_json({{"Shooter", url}, {"Arena", url}}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "icons" / "game.exe.png"));

  // The next page load knows every icon it can: it scans only for the names still missing.
  frame->clear_records();
  EXPECT_EQ(ready(1).size(), 1u);
  EXPECT_EQ(icon_scan.asked().back(), (std::set<std::string>{"racer.exe", "shooter64.exe"}));
}

}  // namespace
