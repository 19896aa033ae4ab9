// A frame for tests: nothing is shown, everything asked of it is recorded. The test decides
// whether the main window and the tray exist and what address the window shows. Work "posted
// to the main thread" runs at once on the calling thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/frame/frame.h"

namespace platform {

class FakeFrame : public Frame {
 public:
  struct TrayItem {
    std::string text;
    bool enabled = true;
  };

  explicit FakeFrame(bool main_window = true, bool tray = true);

  // ---- Frame ----
  bool has_main_window() override;
  base::Status eval_main(std::string script) override;
  std::optional<std::string> main_url() override;
  base::Status navigate_main(std::string url) override;
  void show_main() override;
  bool has_tray() override;
  base::Status set_tray_item_text(std::string_view id, std::string text) override;
  base::Status set_tray_item_enabled(std::string_view id, bool enabled) override;
  base::Status set_region_items(std::vector<TrayMenuItem> items) override;
  base::Status set_tray_tooltip(std::string text) override;
  bool is_main_thread() override { return true; }
  void post(std::function<void()> fn) override;
  void post_and_wait(std::function<void()> fn) override;
  void exit_app(int code) override;

  // ---- Test controls ----
  void set_main_window(bool exists);
  void set_tray(bool exists);
  // The address the window shows (none at first: it cannot be read); a navigation sets it.
  void set_url(std::optional<std::string> url);
  // Makes eval_main and navigate_main fail.
  void set_fail_scripts(bool fail);

  // ---- Records ----
  std::vector<std::string> scripts() const;
  // The JSON arguments of the scripts that were delivery calls, in order.
  std::vector<std::string> delivered() const;
  std::vector<std::string> navigations() const;
  std::map<std::string, TrayItem> tray_items() const;
  std::vector<TrayMenuItem> region_items() const;
  // How often the region submenu was replaced.
  int region_replacements() const;
  std::optional<std::string> tooltip() const;
  int show_count() const;
  std::optional<int> exit_code() const;
  void clear_records();

 private:
  mutable std::mutex mutex_;
  bool main_window_;
  bool tray_;
  bool fail_scripts_ = false;
  std::optional<std::string> url_;
  std::vector<std::string> scripts_;
  std::vector<std::string> navigations_;
  std::map<std::string, TrayItem> tray_items_;
  std::vector<TrayMenuItem> region_items_;
  int region_replacements_ = 0;
  std::optional<std::string> tooltip_;
  int show_count_ = 0;
  std::optional<int> exit_code_;
};

}  // namespace platform
