// The tray menu: its items, their texts in English and Burmese as they follow the state, the
// menu's and the icon's handlers, and the tasks the menu starts.
//
// The refresh runs on any thread: it copies what it needs under the state lock, releases it,
// then posts every change to the main thread in one piece without waiting for it (posts run in
// the order they were made, so the newest snapshot is applied last). It is never called with
// the state lock held.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/frame/frame.h"
#include "platform/runtime/runtime.h"
#include "src/runtime/digest.h"
#include "src/state/app.h"
#include "src/state/launcher.h"

namespace tarnwick {

// ---- The menu as setup builds it ----

struct TrayMenuEntry {
  enum class Kind { Item, Submenu, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
};

// header, separator, toggle, region, open, account, lang, update, separator, quit: the header
// "Tarnwick" and the submenu "Region" disabled, the rest enabled with empty texts until the
// first refresh.
std::vector<TrayMenuEntry> tray_menu_entries();

// ---- Texts ----

// What the refresh reads from the state.
struct TraySnapshot {
  StatusWord status = StatusWord::Login;
  std::string lang;
  std::vector<std::string> regions;      // keys of the digest's relays, in their order
  std::optional<std::string> ready_version;  // update_next while an installer is ready
};

struct TrayTexts {
  std::string header;
  std::string toggle;
  bool toggle_enabled = false;
  std::string region;
  bool region_enabled = false;
  std::string open, account, lang, update, quit;
  std::string tooltip;

  bool operator==(const TrayTexts&) const = default;
};

// Burmese exactly when lang is "my", English otherwise.
TrayTexts tray_texts(const TraySnapshot& snapshot);

// "Stopped", or "ရပ်သွားပြီ" when lang is exactly "my".
std::string stopped_text(std::string_view lang);

// A region tag as a label: "relay-" dropped, the rest split at "-", each piece's first
// character upper-cased (full Unicode mapping), joined with blanks. "relay-hong-kong" gives
// "Hong Kong".
std::string relay_display_name(std::string_view tag);

// ---- Refresh ----

TraySnapshot tray_snapshot(const LauncherState& state);

// Texts, enabled flags, region submenu (only when the region list changed) and tooltip.
// Every error of the frame is ignored.
void refresh_tray(const App& app);
// The same on the main thread, from a snapshot already taken.
void apply_tray_snapshot(platform::Frame& frame, const TraySnapshot& snapshot);

// ---- Events ----

// By the item's exact id; see the table in the .cpp. Runs on the main thread.
void on_tray_menu_event(const App& app, std::string_view id);

// A click or pointer event on the tray icon, for hosts that report them.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

// A left click, on its release, shows the main window; everything else is ignored.
void on_tray_icon_event(const App& app, const TrayIconEvent& event);

// ---- Tasks ----

platform::Task<void> tray_toggle_task(App app);
platform::Task<void> tray_update_task(App app);
// Switches the running tunnel's selectors that offer `tag` to it, then syncs the multipath
// selectors. Does nothing unless boosting is wanted and the status is "on".
platform::Task<void> select_region_task(App app, std::string tag);

}  // namespace tarnwick
