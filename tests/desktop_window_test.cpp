// The real window under Xvfb and a private D-Bus session (tests/desktop/xvfb_run.sh): setup
// builds the window with the embedded page and the tray; the page reports "ready" through the
// bridge; deliveries and state pushes reach it; navigations elsewhere are refused; the
// dashboard copy may talk too, and what it stores stays in the web engine's private folder; the
// close button hides; the tray follows the state, also when changed from work posted to the main
// thread, and its items act; "quit" ends the loop with 0.
//
// GTK runs on this test's main thread; a driver thread acts as the rest of the program does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "client-ui/assets.h"
#include "platform/frame/gtk_frame.h"
#include "platform/frame/gtk_probe.h"
#include "src/constants.h"
#include "src/lib/commands.h"
#include "src/lib/entry.h"
#include "src/runtime/setup.h"
#include "src/state/messages.h"
#include "src/state/state.h"
#include "src/state/update_check.h"
#include "src/tray/tray.h"
#include "tests/launcher_support.h"
#include "tests/test_common.h"
#include "tools/common/http_test_server.h"

namespace {

namespace fs = std::filesystem;

std::optional<platform::EmbeddedFile> page_file(std::string_view path) {
  const auto* a = ui::find_embedded_asset(path);
  if (a == nullptr) return std::nullopt;
  return platform::EmbeddedFile{a->mime, a->bytes};
}

class Navigations {
 public:
  void add(const std::string& url) {
    std::lock_guard lock(m_);
    asked_.push_back(url);
  }
  bool asked(const std::string& url) const {
    std::lock_guard lock(m_);
    return std::find(asked_.begin(), asked_.end(), url) != asked_.end();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> asked_;
};

TEST(DesktopWindow, PageBridgeNavigationCloseAndTray) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run through tests/desktop/xvfb_run.sh)";
  launcher_test::TempDir dir;

  // The dashboard copy as sing-box would serve it.
  tools::HttpTestServer dashboard{[](const tools::RecordedRequest& r) {
    if (r.path() == "/ui/index.html")
      return tools::Reply::text(200,
                                "<!doctype html><title>dash</title><script>"
                                "window.__tarnwickHost.postMessage({type:'ready'});</script>",
                                "text/html");
    return tools::Reply::text(404, "no");
  }};

  platform::GtkFrameOptions options;
  options.app_id = "com.tarnwick.test";
  options.product_name = "Tarnwick";
  options.asset_scheme = "tarnwick";
  options.asset_host = "app.invalid";
  options.find_asset = page_file;
  const fs::path base_dir = dir.path() / "share" / "com.tarnwick.app";
  options.website_data_dir = (base_dir / "webkit").string();
  options.website_cache_dir = (base_dir / "webkit-cache").string();
  auto created = platform::GtkFrame::create(options);
  ASSERT_TRUE(created.ok()) << created.message();
  std::shared_ptr<platform::GtkFrame> frame = *created;
  platform::GtkProbe probe(*frame);

  // Every page load that says "ready" scans once for the icons its profile's games lack: a
  // profile whose only game has none makes the scans count the loads.
  launcher_test::FakeIconScan icon_scan;
  const fs::path data_dir = dir.path() / "app" / tarnwick::DATA_DIR;
  fs::create_directories(data_dir);
  test_common::write_file(data_dir / tarnwick::PROFILE_FILE,
                          R"({"route":{"rules":[{"outbound":"game-one","process_name":["nonesuch.exe"]}]}})");

  platform::Runtime rt(2);
  tarnwick::App app(frame, rt.executor());
  app.set_tray_refresh(tarnwick::refresh_tray);
  frame->set_page_message_handler(
      [app](const std::string& json, const std::string& sender) { return tarnwick::on_page_post(app, json, sender); });
  frame->set_window_event_handler(tarnwick::on_window_event);

  auto navigations = std::make_shared<Navigations>();
  tarnwick::SetupEnv env;
  env.app_data_dir = base_dir;
  env.exe_dir = dir.path() / "app";
  env.resource_dir = env.exe_dir;
  env.updates = std::make_shared<tarnwick::FakeUpdateCheck>();
  env.credentials = std::make_shared<platform::credentials::MemoryCredentialStore>();
  env.installer_starter = std::make_shared<platform::process::RecordingProcessStarter>();
  env.build_main_window = [frame, navigations, &icon_scan](const tarnwick::App& a) {
    // Before the page can load.
    a.launcher().scan_apps = icon_scan.job();
    auto o = tarnwick::main_window_options();
    o.allow_navigation = [navigations](const std::string& url) {
      navigations->add(url);
      return tarnwick::allow_navigation(url);
    };
    return frame->build_main_window(std::move(o));
  };
  env.build_tray = [frame](const tarnwick::App& a) { return frame->build_tray(tarnwick::tray_options(a)); };

  auto state = [&app](auto f) { return app.launcher().inner.with(f); };
  auto eval = [&probe](const std::string& script) {
    auto r = probe.evaluate_main(script);
    return r.ok() ? *r : "error: " + r.message();
  };
  auto wait_eval = [&](const std::string& script, const std::string& want) {
    return launcher_test::wait_until([&] { return eval(script) == want; }, std::chrono::seconds(60));
  };
  const std::string local(tarnwick::LOCAL_PAGE_URL);

  std::thread driver([&] {
    // Whatever happens, the loop ends; "quit" below ends it with 0.
    struct EndLoop {
      platform::GtkFrame& f;
      bool quit = false;
      ~EndLoop() {
        if (!quit) f.exit_app(1);
      }
    } end{*frame};
    ASSERT_TRUE(launcher_test::wait_until([&] { return frame->has_main_window() && frame->has_tray(); }));

    // The embedded page loads and says "ready" through the bridge.
    ASSERT_TRUE(launcher_test::wait_until([&] { return icon_scan.scans() == 1; }, std::chrono::seconds(90)))
        << "no ready from the local page";
    EXPECT_EQ(frame->main_url(), local);
    EXPECT_EQ(state([](tarnwick::LauncherState& s) { return s.page_url; }), local);
    EXPECT_EQ(eval("typeof window.__tarnwickHost"), "\"object\"");
    EXPECT_EQ(eval("document.title"), "\"Tarnwick\"");
    // The page's own scheme keeps local storage and serves the Burmese font.
    EXPECT_EQ(eval("localStorage.setItem('kestrel.t', '1'), localStorage.getItem('kestrel.t')"), "\"1\"");
    eval("window.__font = null; document.fonts.load('16px \\\"Tarnwick Myanmar\\\"', '\\u1019').then("
         "function (faces) { window.__font = faces.length; }, function () { window.__font = -1; }); 0");
    EXPECT_TRUE(wait_eval("window.__font", "1"));

    // The answer to "ready" reached the page (Burmese at first); a state push changes it.
    EXPECT_TRUE(wait_eval("document.documentElement.lang", "\"my\""));
    tarnwick::set_language(app, "en");
    EXPECT_TRUE(wait_eval("document.documentElement.lang", "\"en\""));
    // And a raw delivery is evaluated in the page.
    ASSERT_TRUE(frame->eval_main(tarnwick::deliver_script(R"({"type":"state","state":"login","lang":"my"})")).ok());
    EXPECT_TRUE(wait_eval("document.documentElement.lang", "\"my\""));

    // Tray changes posted to the main thread without waiting apply there, in the order posted:
    // a read waits behind them.
    platform::GtkFrame* f = frame.get();
    f->post([f] { (void)f->set_tray_item_text("header", "posted 1"); });
    f->post([f] {
      EXPECT_TRUE(f->set_tray_item_text("header", "posted 2").ok());
      EXPECT_TRUE(f->set_tray_tooltip("posted tooltip").ok());
    });
    EXPECT_EQ(probe.tray_item_text("header"), "posted 2");
    EXPECT_EQ(probe.tray_tooltip(), "posted tooltip");

    // The tray followed the state pushes.
    tarnwick::set_language(app, "en");
    EXPECT_EQ(probe.tray_item_text("header"), "Signed out");
    EXPECT_EQ(probe.tray_item_text("toggle"), "Turn on boost");
    EXPECT_EQ(probe.tray_item_enabled("toggle"), false);
    EXPECT_EQ(probe.tray_item_enabled("header"), false);
    EXPECT_EQ(probe.tray_item_text("quit"), "Quit");
    EXPECT_EQ(probe.tray_tooltip(), "Tarnwick \u2014 Signed out");

    // A command other than page_message is rejected; the page sees its promise fail.
    eval("window.__r = null; window.webkit.messageHandlers.tarnwickInvoke.postMessage("
         "{command: 'other', args: {}}).then(function () { window.__r = 'resolved'; },"
         " function (e) { window.__r = 'rejected'; }); 0");
    EXPECT_TRUE(wait_eval("window.__r", "\"rejected\""));
    eval("window.__r = null; window.__tarnwickHost.postMessage({type: 'nothing'}).then("
         "function (v) { window.__r = 'resolved ' + v; }); 0");
    EXPECT_TRUE(wait_eval("window.__r", "\"resolved null\""));

    // Navigations elsewhere are refused: the same document stays.
    eval("window.__marker = 42");
    ASSERT_TRUE(frame->navigate_main("https://example.com/").ok());
    EXPECT_TRUE(launcher_test::wait_until([&] { return navigations->asked("https://example.com/"); }));
    const std::string other = dashboard.url("/other");
    eval("location.href = '" + other + "'; 0");
    EXPECT_TRUE(launcher_test::wait_until([&] { return navigations->asked(other); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(eval("window.__marker"), "42");
    EXPECT_EQ(frame->main_url(), local);
    EXPECT_EQ(dashboard.request_count(), 0u);

    // The dashboard copy loads and may talk; its "ready" leaves the remembered page alone.
    ASSERT_TRUE(frame->navigate_main(dashboard.url("/ui/index.html")).ok());
    EXPECT_TRUE(launcher_test::wait_until([&] { return icon_scan.scans() == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(state([](tarnwick::LauncherState& s) { return s.page_url; }), local);
    // What the dashboard copy stores (the secret among it) lands in the web engine's own
    // folder, which only its owner may enter, and nowhere else.
    EXPECT_EQ(eval("localStorage.setItem('kestrel.secret', 'dash-secret-7f3a'), 1"), "1");
    const auto holders = [&] {
      std::vector<fs::path> found;
      for (const fs::path& root : {dir.path(), fs::path(std::getenv("HOME"))}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), stop; !ec && it != stop; it.increment(ec)) {
          if (!it->is_regular_file(ec)) continue;
          const auto bytes = test_common::read_file(it->path()).value_or("");
          if (bytes.find("dash-secret-7f3a") != std::string::npos ||
              bytes.find(std::string("d\0a\0s\0h\0-\0s\0e\0c\0r\0e\0t\0-\0" "7\0f\0" "3\0a\0", 32)) !=
                  std::string::npos)
            found.push_back(it->path());
        }
      }
      return found;
    };
    EXPECT_TRUE(launcher_test::wait_until([&] { return !holders().empty(); }, std::chrono::seconds(60)))
        << "the stored secret was never written";
    for (const auto& p : holders()) {
      const auto rel = fs::relative(p, base_dir / "webkit");
      EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << p;
    }
    for (const auto& folder : {base_dir, base_dir / "webkit", base_dir / "webkit-cache"})
      EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    // Back to the local page, which reports ready again.
    tarnwick::reload_page(app);
    EXPECT_TRUE(launcher_test::wait_until([&] { return icon_scan.scans() == 3; }, std::chrono::seconds(60)));
    EXPECT_EQ(frame->main_url(), local);

    // The close button hides the window; the tray's secondary activation brings it back.
    EXPECT_EQ(probe.main_visible(), true);
    ASSERT_TRUE(probe.request_close_main().ok());
    EXPECT_TRUE(launcher_test::wait_until([&] { return probe.main_visible() == false; }));
    EXPECT_TRUE(frame->has_main_window());
    ASSERT_TRUE(probe.secondary_activate_tray().ok());
    EXPECT_TRUE(launcher_test::wait_until([&] { return probe.main_visible() == true; }));
    tarnwick::on_second_instance(app, {}, "/");

    // A menu choice through GTK: "lang" switches to Burmese.
    ASSERT_TRUE(probe.activate_tray_item("lang").ok());
    EXPECT_EQ(state([](tarnwick::LauncherState& s) { return s.lang; }), "my");
    EXPECT_EQ(probe.tray_item_text("quit"), "\u1011\u103D\u1000\u103A\u1019\u101A\u103A");

    // "quit" stops the boost and ends the loop with 0.
    state([](tarnwick::LauncherState& s) {
      s.boost_wanted = true;
      s.status = tarnwick::StatusWord::On;
    });
    end.quit = true;
    EXPECT_TRUE(probe.activate_tray_item("quit").ok());
  });

  auto code = frame->run([&] { return tarnwick::setup_app(app, env); });
  driver.join();
  ASSERT_TRUE(code.ok()) << code.message();
  EXPECT_EQ(*code, 0);
  // The stop: boosting no longer wanted, "login" without a sign-in.
  EXPECT_FALSE(state([](tarnwick::LauncherState& s) { return s.boost_wanted; }));
  EXPECT_EQ(state([](tarnwick::LauncherState& s) { return s.status; }), tarnwick::StatusWord::Login);
  frame->release_handlers();
  rt.stop();
}

}  // namespace
