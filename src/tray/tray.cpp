#include "src/tray/tray.h"

#include "base/log.h"
#include "base/text.h"
#include "base/unicase.h"
#include "platform/http/http.h"
#include "platform/opener/opener.h"
#include "src/channel/clash.h"
#include "src/constants.h"
#include "src/lib/commands.h"
#include "src/lib/entry.h"
#include "src/state/actions.h"
#include "src/state/state.h"

namespace tarnwick {
namespace {

// English and Burmese, used exactly; "{}" is where a value goes.
struct Phrase {
  const char* en;
  const char* my;
};

constexpr Phrase kHeaderOn{"Boost on · {}", "Boost ဖွင့်ထား · {}"};
constexpr Phrase kHeaderStarting{"Connecting…", "ချိတ်ဆက်နေဆဲ…"};
constexpr Phrase kHeaderSignedOut{"Signed out", "အကောင့်မဝင်ရသေး"};
constexpr Phrase kHeaderStopped{"Stopped", "ရပ်သွားပြီ"};
constexpr Phrase kHeaderOff{"Boost off", "Boost ပိတ်ထား"};
constexpr Phrase kTogglePause{"Pause boost", "Boost ခဏရပ်မယ်"};
constexpr Phrase kToggleTurnOn{"Turn on boost", "Boost ဖွင့်မယ်"};
constexpr Phrase kRegion{"Region", "ဒေသ"};
constexpr Phrase kOpen{"Open Tarnwick", "Tarnwick ဖွင့်မယ်"};
constexpr Phrase kAccount{"My account (web)", "ကျွန်ုပ်၏ အကောင့် (web)"};
constexpr Phrase kLang{"မြန်မာ", "English"};
constexpr Phrase kUpdateTo{"Update to {}", "{} သို့ update လုပ်မယ်"};
constexpr Phrase kUpdateCheck{"Check for updates", "Update စစ်မယ်"};
constexpr Phrase kQuit{"Quit", "ထွက်မယ်"};
constexpr Phrase kTooltip{"Tarnwick — {}", "Tarnwick — {}"};

std::string pick(const Phrase& p, bool burmese) { return burmese ? p.my : p.en; }

// The phrase with its one "{}" filled.
std::string fill(const Phrase& p, bool burmese, std::string_view value) {
  std::string text = pick(p, burmese);
  if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

}  // namespace

std::vector<TrayMenuEntry> tray_menu_entries() {
  using K = TrayMenuEntry::Kind;
  return {
      {K::Item, std::string(TrayItems::header), std::string(PRODUCT_NAME), false},
      {K::Separator, "", "", true},
      {K::Item, std::string(TrayItems::toggle), "", true},
      {K::Submenu, std::string(TrayItems::region), "Region", false},
      {K::Item, std::string(TrayItems::open), "", true},
      {K::Item, std::string(TrayItems::account), "", true},
      {K::Item, std::string(TrayItems::lang), "", true},
      {K::Item, std::string(TrayItems::update), "", true},
      {K::Separator, "", "", true},
      {K::Item, std::string(TrayItems::quit), "", true},
  };
}

std::string stopped_text(std::string_view lang) { return pick(kHeaderStopped, lang == "my"); }

std::string relay_display_name(std::string_view tag) {
  constexpr std::string_view prefix = "relay-";
  if (tag.starts_with(prefix)) tag.remove_prefix(prefix.size());
  std::string out;
  const auto pieces = base::split(tag, '-');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ' ';
    out += base::upper_first(pieces[i]);
  }
  return out;
}

TrayTexts tray_texts(const TraySnapshot& s) {
  const bool my = s.lang == "my";
  TrayTexts t;
  switch (s.status) {
    case StatusWord::On:
      t.header = fill(kHeaderOn, my, s.regions.empty() ? std::string() : relay_display_name(s.regions.front()));
      break;
    case StatusWord::Starting: t.header = pick(kHeaderStarting, my); break;
    case StatusWord::Login:
    case StatusWord::SigningIn: t.header = pick(kHeaderSignedOut, my); break;
    case StatusWord::Error: t.header = stopped_text(s.lang); break;
    case StatusWord::Off: t.header = pick(kHeaderOff, my); break;
  }
  const bool running = s.status == StatusWord::On || s.status == StatusWord::Starting;
  t.toggle = pick(running ? kTogglePause : kToggleTurnOn, my);
  t.toggle_enabled = s.status != StatusWord::Login && s.status != StatusWord::SigningIn;
  t.region = pick(kRegion, my);
  t.region_enabled = s.status == StatusWord::On && !s.regions.empty();
  t.open = pick(kOpen, my);
  t.account = pick(kAccount, my);
  t.lang = pick(kLang, my);
  t.update = s.ready_version ? fill(kUpdateTo, my, *s.ready_version) : pick(kUpdateCheck, my);
  t.quit = pick(kQuit, my);
  t.tooltip = fill(kTooltip, my, t.header);
  return t;
}

TraySnapshot tray_snapshot(const LauncherState& state) {
  TraySnapshot s;
  s.status = state.status;
  s.lang = state.lang;
  if (state.digest)
    for (const auto& [tag, server] : state.digest->relays) s.regions.push_back(tag);
  if (state.pending_installer) s.ready_version = state.update_next;
  return s;
}

void refresh_tray(const App& app) {
  auto launcher = app.find_launcher();
  if (!launcher) return;
  const TraySnapshot snapshot = launcher->inner.with([](LauncherState& s) { return tray_snapshot(s); });
  platform::Frame& frame = app.frame();
  if (!frame.has_tray()) return;
  const TrayTexts t = tray_texts(snapshot);

  // One trip to the main thread for the whole refresh; each change's error is skipped.
  frame.post_and_wait([&] {
    (void)frame.set_tray_item_text(TrayItems::header, t.header);
    (void)frame.set_tray_item_text(TrayItems::toggle, t.toggle);
    (void)frame.set_tray_item_enabled(TrayItems::toggle, t.toggle_enabled);
    (void)frame.set_tray_item_text(TrayItems::region, t.region);
    (void)frame.set_tray_item_enabled(TrayItems::region, t.region_enabled);
    (void)frame.set_tray_item_text(TrayItems::open, t.open);
    (void)frame.set_tray_item_text(TrayItems::account, t.account);
    (void)frame.set_tray_item_text(TrayItems::lang, t.lang);
    (void)frame.set_tray_item_text(TrayItems::update, t.update);
    (void)frame.set_tray_item_text(TrayItems::quit, t.quit);
    (void)frame.set_tray_tooltip(t.tooltip);

    // Taken here, on the main thread: a caller that held it while waiting for the main thread
    // could meet a refresh running there.
    auto& tags = frame.region_tags();
    std::lock_guard lock(tags.mutex);
    if (tags.tags == snapshot.regions) return;
    std::vector<platform::TrayMenuItem> items;
    items.reserve(snapshot.regions.size());
    for (const auto& tag : snapshot.regions)
      items.push_back({std::string(REGION_ITEM_PREFIX) + tag, relay_display_name(tag)});
    (void)frame.set_region_items(std::move(items));
    tags.tags = snapshot.regions;
  });
}

void on_tray_menu_event(const App& app, std::string_view id, SyncMultipath sync) {
  if (!app.find_launcher()) return;
  const Actions& actions = app.actions();
  if (id == TrayItems::toggle) {
    platform::spawn(app.executor(), tray_toggle_task(app), "tray_toggle_task");
  } else if (id == TrayItems::update) {
    const bool ready = app.launcher().inner.with([](LauncherState& s) { return s.pending_installer.has_value(); });
    if (ready)
      actions.install_update(app);
    else
      platform::spawn(app.executor(), tray_update_task(app), "tray_update_task");
  } else if (id == TrayItems::open) {
    show_main_window(app);
  } else if (id == TrayItems::account) {
    actions.open_account_page(app);
  } else if (id == TrayItems::lang) {
    const std::string lang = app.launcher().inner.with([](LauncherState& s) { return s.lang; });
    set_language(app, lang == "my" ? "en" : "my");
  } else if (id == TrayItems::quit) {
    actions.stop_boost(app);
    app.frame().exit_app(0);
  } else if (id.starts_with(REGION_ITEM_PREFIX)) {
    platform::spawn(app.executor(), select_region_task(app, std::string(id.substr(REGION_ITEM_PREFIX.size())), sync),
                    "select_region_task");
  }
}

void on_tray_icon_event(const App& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
      event.state == TrayIconEvent::ButtonState::Up)
    show_main_window(app);
}

void open_with_explorer(std::string_view target) {
  // Nothing the user must know about: the page or the menu simply stays as it is.
  (void)platform::opener::open_detached(target);
}

void open_account_page(const App& app) {
  const auto& bases = app.launcher().settings.api_bases;
  if (bases.empty()) return;
  open_with_explorer(bases.front() + "/account");
}

void open_log(const App& app) { open_with_explorer(app.launcher().singbox.log_path.string()); }

platform::Task<void> tray_toggle_task(App app) {
  if (!app.find_launcher()) co_return;
  co_await toggle_boost(app);
}

platform::Task<void> tray_update_task(App app) {
  if (!app.find_launcher()) co_return;
  co_await app.actions().check_updates(app);
}

platform::Task<void> select_region_task(App app, std::string tag, SyncMultipath sync) {
  auto launcher = app.find_launcher();
  if (!launcher) co_return;
  auto digest = launcher->inner.with([](LauncherState& s) { return s.digest; });
  if (!digest) co_return;
  const bool running = launcher->inner.with(
      [](LauncherState& s) { return s.boost_wanted && s.status == StatusWord::On; });
  if (!running) co_return;

  namespace http = platform::http;
  http::ClientOptions options;
  options.timeout = REGION_CHOICE_TIMEOUT;
  auto client = http::Client::build(options);
  if (!client) co_return;
  const std::string& secret = launcher->ui_secret;
  auto response = co_await client->send(
      with_secret_header(clash_request(http::Method::Get, digest->controller + "/proxies"), secret));
  if (!response) co_return;
  auto doc = co_await response_json(*response);
  if (!doc) co_return;

  if (const auto* proxies = base::json_object(*doc, "proxies")) {
    for (const auto& [name, proxy] : proxies->items()) {
      const auto* type = base::json_string(proxy, "type");
      if (type == nullptr || *type != "Selector") continue;
      const auto* all = base::json_array(proxy, "all");
      bool offers = false;
      if (all != nullptr)
        for (const auto& member : *all) offers = offers || (member.is_string() && member.get<std::string>() == tag);
      if (!offers) continue;
      if (name.ends_with(MULTIPATH_SELECTOR_SUFFIX)) continue;
      const auto* now = base::json_find(proxy, "now");
      if (now == nullptr || now->is_null() || (now->is_string() && now->get<std::string>() == DIRECT_OUTBOUND))
        continue;
      // The answer is not looked at: a selector that refuses simply keeps its member.
      (void)co_await select_proxy(*client, digest->controller, secret, name, tag);
    }
  }
  if (sync != nullptr) co_await sync(app, std::move(*digest));
}

}  // namespace tarnwick
