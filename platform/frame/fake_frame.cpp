/*
 * Implements the recording Frame for tests. Each call takes the one mutex and checks the flags the
 * test set for the main window, the tray and script failure, then either returns an error or
 * appends to a record. Tests flip those flags through the setters and read copies of the records
 * through the const getters. post and post_and_wait run the work on the caller's thread with no
 * lock held, so the work may call back into the frame without deadlocking on mutex_.
 */
#include "platform/frame/fake_frame.h"

#include <string_view>

namespace platform {
namespace {

// The launcher's delivery call around a message; the fake unwraps it for delivered().
constexpr std::string_view kDeliverHead = "window.__tarnwickDeliver && window.__tarnwickDeliver(";

// The constructor seeds one entry per id here, so the tray setters accept exactly these ids and
// report an error for any other.
const std::vector<std::string> kTrayIds = {"header", "toggle", "region", "open",
                                           "account", "lang", "update", "quit"};

}  // namespace

// Every item starts enabled with empty text; "header" and "region" are then overwritten with a
// label and start disabled.
FakeFrame::FakeFrame(bool main_window, bool tray) : main_window_(main_window), tray_(tray) {
  for (const auto& id : kTrayIds) tray_items_[id] = TrayItem{};
  tray_items_["header"] = TrayItem{"Tarnwick", false};
  tray_items_["region"] = TrayItem{"Region", false};
}

bool FakeFrame::has_main_window() {
  std::lock_guard lock(mutex_);
  return main_window_;
}

base::Status FakeFrame::eval_main(std::string script) {
  std::lock_guard lock(mutex_);
  // The missing window is checked before the failure switch, so a test sees "no main window" even
  // while set_fail_scripts is on; a failed call records nothing.
  if (!main_window_) return base::error("no main window");
  if (fail_scripts_) return base::error("script could not be evaluated");
  scripts_.push_back(std::move(script));
  return {};
}

std::optional<std::string> FakeFrame::main_url() {
  std::lock_guard lock(mutex_);
  if (!main_window_) return std::nullopt;
  return url_;
}

base::Status FakeFrame::navigate_main(std::string url) {
  std::lock_guard lock(mutex_);
  if (!main_window_) return base::error("no main window");
  // A failed navigation leaves both url_ and the navigation record unchanged.
  if (fail_scripts_) return base::error("navigation failed");
  navigations_.push_back(url);
  url_ = std::move(url);
  return {};
}

void FakeFrame::show_main() {
  std::lock_guard lock(mutex_);
  // Without a window the call is ignored and not counted.
  if (main_window_) ++show_count_;
}

bool FakeFrame::has_tray() {
  std::lock_guard lock(mutex_);
  return tray_;
}

base::Status FakeFrame::set_tray_item_text(std::string_view id, std::string text) {
  std::lock_guard lock(mutex_);
  auto it = tray_items_.find(std::string(id));
  // An unknown id and a missing tray give the same error, which names the id.
  if (!tray_ || it == tray_items_.end()) return base::error("no tray item " + std::string(id));
  it->second.text = std::move(text);
  return {};
}

base::Status FakeFrame::set_tray_item_enabled(std::string_view id, bool enabled) {
  std::lock_guard lock(mutex_);
  auto it = tray_items_.find(std::string(id));
  if (!tray_ || it == tray_items_.end()) return base::error("no tray item " + std::string(id));
  it->second.enabled = enabled;
  return {};
}

base::Status FakeFrame::set_region_items(std::vector<TrayMenuItem> items) {
  std::lock_guard lock(mutex_);
  if (!tray_) return base::error("no tray");
  region_items_ = std::move(items);
  // Counted even for an empty list, so a test can tell a replacement with nothing from no
  // replacement at all.
  ++region_replacements_;
  return {};
}

base::Status FakeFrame::set_tray_tooltip(std::string text) {
  std::lock_guard lock(mutex_);
  if (!tray_) return base::error("no tray icon");
  tooltip_ = std::move(text);
  return {};
}

void FakeFrame::post(std::function<void()> fn) { fn(); }
void FakeFrame::post_and_wait(std::function<void()> fn) { fn(); }

void FakeFrame::exit_app(int code) {
  std::lock_guard lock(mutex_);
  // Only records the code; nothing stops, and a later call overwrites it.
  exit_code_ = code;
}

void FakeFrame::set_main_window(bool exists) {
  std::lock_guard lock(mutex_);
  main_window_ = exists;
}

void FakeFrame::set_tray(bool exists) {
  std::lock_guard lock(mutex_);
  tray_ = exists;
}

void FakeFrame::set_url(std::optional<std::string> url) {
  std::lock_guard lock(mutex_);
  url_ = std::move(url);
}

void FakeFrame::set_fail_scripts(bool fail) {
  std::lock_guard lock(mutex_);
  fail_scripts_ = fail;
}

std::vector<std::string> FakeFrame::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

std::vector<std::string> FakeFrame::delivered() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& s : scripts_) {
    std::string_view v = s;
    // Only scripts that start with the delivery head and end in ')' count. For example
    // "window.__tarnwickDeliver && window.__tarnwickDeliver({\"a\":1})" yields {"a":1}; any other
    // script is skipped.
    if (v.substr(0, kDeliverHead.size()) == kDeliverHead && !v.empty() && v.back() == ')') {
      v.remove_prefix(kDeliverHead.size());
      v.remove_suffix(1);
      out.emplace_back(v);
    }
  }
  return out;
}

std::vector<std::string> FakeFrame::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}

std::map<std::string, FakeFrame::TrayItem> FakeFrame::tray_items() const {
  std::lock_guard lock(mutex_);
  return tray_items_;
}

std::vector<TrayMenuItem> FakeFrame::region_items() const {
  std::lock_guard lock(mutex_);
  return region_items_;
}

int FakeFrame::region_replacements() const {
  std::lock_guard lock(mutex_);
  return region_replacements_;
}

std::optional<std::string> FakeFrame::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}

int FakeFrame::show_count() const {
  std::lock_guard lock(mutex_);
  return show_count_;
}

std::optional<int> FakeFrame::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// Tray items, region items, the tooltip, the url and the test switches are kept.
void FakeFrame::clear_records() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
  navigations_.clear();
  region_replacements_ = 0;
  show_count_ = 0;
  exit_code_.reset();
}

}  // namespace platform
