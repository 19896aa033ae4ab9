/*
 * Builds the tray menu, keeps its texts in step with the launcher state, and turns menu clicks
 * into actions. setup lays out the items from tray_menu_entries. refresh_tray copies a
 * TraySnapshot under the state lock and posts apply_tray_snapshot to the main thread, which
 * computes TrayTexts with tray_texts, sets each item, and rebuilds the region submenu only when
 * the tag list differs. Menu events are dispatched by item id, and slower work (toggle, update
 * check, region choice) is spawned as a task on the app's executor. select_region_task asks the
 * Clash controller for its proxies, moves every eligible selector to the chosen tag, then syncs
 * the multipath selectors.
 */
#include "src/tray/tray.h"

#include <mutex>

#include "base/text.h"
#include "base/unicase.h"
#include "src/channel/clash.h"
#include "src/constants.h"
#include "src/lib/commands.h"
#include "src/lib/entry.h"
#include "src/lib/updates.h"
#include "src/state/boost.h"
#include "src/state/state.h"
#include "src/state/update_check.h"

namespace tarnwick {
namespace {

// English and Burmese, used exactly; "{}" is where a value goes.
struct Phrase {
  const char* en;
  const char* my;
};

// Filled with the display name of the first region.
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
// Each language's entry names the other language, which is the one a click on this item switches
// to.
constexpr Phrase kLang{"မြန်မာ", "English"};
constexpr Phrase kUpdateTo{"Update to {}", "{} သို့ update လုပ်မယ်"};
constexpr Phrase kUpdateCheck{"Check for updates", "Update စစ်မယ်"};
constexpr Phrase kQuit{"Quit", "ထွက်မယ်"};
// The same in both languages; the header text goes into it.
constexpr Phrase kTooltip{"Tarnwick — {}", "Tarnwick — {}"};

std::string pick(const Phrase& p, bool burmese) { return burmese ? p.my : p.en; }

// A selector the region choice moves to `tag`: it offers the tag, is not a game's multipath
// selector, and is not on "direct" (or on nothing).
bool offers_region(const std::string& name, const base::Json& proxy, const std::string& tag) {
  // Only proxies of type "Selector" can be moved; a missing type also rejects.
  const auto* type = base::json_string(proxy, "type");
  if (type == nullptr || *type != "Selector") return false;
  const auto* all = base::json_array(proxy, "all");
  bool offers = false;
  if (all != nullptr)
    for (const auto& member : *all) offers = offers || (member.is_string() && member.get<std::string>() == tag);
  // Multipath selectors are left alone here; select_region_task runs sync_multipath after the
  // region choice.
  if (!offers || name.ends_with(MULTIPATH_SELECTOR_SUFFIX)) return false;
  const auto* now = base::json_find(proxy, "now");
  // A selector with no current member, a null one, or one set to DIRECT_OUTBOUND keeps its choice.
  return !(now == nullptr || now->is_null() || (now->is_string() && now->get<std::string>() == DIRECT_OUTBOUND));
}

// The phrase with its one "{}" filled.
std::string fill(const Phrase& p, bool burmese, std::string_view value) {
  std::string text = pick(p, burmese);
  // Only the first "{}" is replaced, and a phrase without one is returned unchanged, so kUpdateTo
  // with "1.2.0" gives "Update to 1.2.0".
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
  // The prefix is removed once, and a tag without it is used whole: "tokyo-2" gives "Tokyo 2".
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
      // With no regions, "{}" is replaced by nothing, giving "Boost on · ".
      t.header = fill(kHeaderOn, my, s.regions.empty() ? std::string() : relay_display_name(s.regions.front()));
      break;
    case StatusWord::Starting: t.header = pick(kHeaderStarting, my); break;
    case StatusWord::Login:
    // Both sign-in states count as signed out.
    case StatusWord::SigningIn: t.header = pick(kHeaderSignedOut, my); break;
    // An error shows the same text as a stop.
    case StatusWord::Error: t.header = stopped_text(s.lang); break;
    case StatusWord::Off: t.header = pick(kHeaderOff, my); break;
  }
  // Starting counts as running, so the toggle offers to pause a start that is still connecting.
  const bool running = s.status == StatusWord::On || s.status == StatusWord::Starting;
  t.toggle = pick(running ? kTogglePause : kToggleTurnOn, my);
  // The toggle is disabled only while signed out or signing in.
  t.toggle_enabled = s.status != StatusWord::Login && s.status != StatusWord::SigningIn;
  t.region = pick(kRegion, my);
  // The region submenu needs a running tunnel with at least one region to choose from.
  t.region_enabled = s.status == StatusWord::On && !s.regions.empty();
  t.open = pick(kOpen, my);
  t.account = pick(kAccount, my);
  t.lang = pick(kLang, my);
  // A ready version means an installer is waiting; on_tray_menu_event then installs it instead of
  // checking again.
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
  // The version is only shown while an installer is pending.
  if (state.pending_installer) s.ready_version = state.update_next;
  return s;
}

void refresh_tray(const App& app) {
  auto launcher = app.find_launcher();
  // Without a launcher or a tray, the refresh does nothing.
  if (!launcher) return;
  platform::Frame& frame = app.frame();
  if (!frame.has_tray()) return;
  // Snapshots are posted in the order they are taken, so that of two refreshes at once the
  // newer snapshot is applied last. Posting does not wait, so the turn is short.
  static std::mutex turn;
  const std::lock_guard<std::mutex> in_turn(turn);
  // The lock order is the turn first, then the state lock, so a caller holding the state lock here
  // would break that order.
  TraySnapshot snapshot = launcher->inner.with([](LauncherState& s) { return tray_snapshot(s); });
  // Not waited for: a runtime worker never stands still while the main thread is busy.
  frame.post([app, snapshot = std::move(snapshot)] { apply_tray_snapshot(app.frame(), snapshot); });
}

void apply_tray_snapshot(platform::Frame& frame, const TraySnapshot& snapshot) {
  const TrayTexts t = tray_texts(snapshot);
  // Each change's error is skipped.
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

  // The submenu only when the region list changed.
  auto& tags = frame.region_tags();
  // The stored tag list is compared and replaced under its own mutex, separate from the state
  // lock.
  std::lock_guard lock(tags.mutex);
  if (tags.tags == snapshot.regions) return;
  std::vector<platform::TrayMenuItem> items;
  items.reserve(snapshot.regions.size());
  for (const auto& tag : snapshot.regions)
    items.push_back({std::string(REGION_ITEM_PREFIX) + tag, relay_display_name(tag)});
  (void)frame.set_region_items(std::move(items));
  tags.tags = snapshot.regions;
}

void on_tray_menu_event(const App& app, std::string_view id) {
  // Without a launcher, every menu event is ignored.
  if (!app.find_launcher()) return;
  if (id == TrayItems::toggle) {
    platform::spawn(app.executor(), tray_toggle_task(app), "tray_toggle_task");
  } else if (id == TrayItems::update) {
    const bool ready = app.launcher().inner.with([](LauncherState& s) { return s.pending_installer.has_value(); });
    // While an installer is pending, the update item installs it; otherwise it starts a check in
    // its own task.
    if (ready)
      install_update(app);
    else
      platform::spawn(app.executor(), tray_update_task(app), "tray_update_task");
  } else if (id == TrayItems::open) {
    show_main_window(app);
  } else if (id == TrayItems::account) {
    open_account_page(app);
  } else if (id == TrayItems::lang) {
    const std::string lang = app.launcher().inner.with([](LauncherState& s) { return s.lang; });
    // Any language other than "my" switches to "my"; "my" switches to "en".
    set_language(app, lang == "my" ? "en" : "my");
  } else if (id == TrayItems::quit) {
    // Boosting is stopped before the app exits with code 0.
    stop_boost(app);
    app.frame().exit_app(0);
  } else if (id.starts_with(REGION_ITEM_PREFIX)) {
    platform::spawn(app.executor(), select_region_task(app, std::string(id.substr(REGION_ITEM_PREFIX.size()))),
                    "select_region_task");
  }
}

void on_tray_icon_event(const App& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
      event.state == TrayIconEvent::ButtonState::Up)
    show_main_window(app);
}

platform::Task<void> tray_toggle_task(App app) {
  if (!app.find_launcher()) co_return;
  co_await toggle_boost(app);
}

platform::Task<void> tray_update_task(App app) {
  if (!app.find_launcher()) co_return;
  co_await check_for_updates(app);
}

platform::Task<void> select_region_task(App app, std::string tag) {
  auto launcher = app.find_launcher();
  if (!launcher) co_return;
  // The digest is copied under the lock and then used after the lock is released, for the
  // controller address and the final sync.
  auto digest = launcher->inner.with([](LauncherState& s) { return s.digest; });
  if (!digest) co_return;
  std::shared_ptr<BoostRun> run = launcher->inner.with(
      [](LauncherState& s) { return s.boost_wanted && s.status == StatusWord::On ? s.run : nullptr; });
  if (!run) co_return;

  // If the client cannot be built or the proxy list cannot be fetched, the task ends without
  // changing or syncing anything.
  auto clash = ClashClient::build(digest->controller, launcher->ui_secret, REGION_CHOICE_TIMEOUT);
  if (!clash) co_return;
  auto doc = co_await get_json(*clash, "/proxies");
  if (!doc) co_return;

  // Without a "proxies" object, no selector is changed, but the multipath sync still runs.
  if (const auto* proxies = base::json_object(*doc, "proxies")) {
    for (const auto& [name, proxy] : proxies->items()) {
      if (!offers_region(name, proxy, tag)) continue;
      // The answer is not looked at: a selector that refuses simply keeps its member.
      (void)co_await select_proxy(*clash, name, tag);
    }
  }
  // Both the run and the digest copy are handed over to the sync, which ends this task's use of
  // them.
  co_await sync_multipath(std::move(run), std::move(*digest));
}

}  // namespace tarnwick
