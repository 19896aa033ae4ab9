#include "src/lib/entry.h"

#include "src/channel/sync.h"
#include "src/constants.h"
#include "src/lib/commands.h"
#include "src/lib/page_post.h"
#include "src/tray/tray.h"

namespace tarnwick {

base::Result<std::string> on_page_post(const App& app, std::string_view json, const std::string& sender) {
  auto posted = read_page_post(json);
  if (!posted) return posted.error();
  auto done = invoke_command(app, posted->command, posted->args, sender);
  if (!done) return done.error();
  return std::string("null");
}

platform::MainWindowOptions main_window_options() {
  platform::MainWindowOptions o;
  o.label = std::string(MAIN_WINDOW);
  o.title = std::string(PRODUCT_NAME);
  o.width = MAIN_WINDOW_WIDTH;
  o.height = MAIN_WINDOW_HEIGHT;
  o.min_width = MAIN_WINDOW_MIN_WIDTH;
  o.min_height = MAIN_WINDOW_MIN_HEIGHT;
  o.url = std::string(LOCAL_PAGE_URL);
  o.init_script = std::string(bridge_script());
  o.message_handler = std::string(FRAME_INVOKE_HANDLER);
  o.allow_navigation = [](const std::string& url) { return allow_navigation(url); };
  o.accept_messages_from = [](const std::string& url) { return accepts_page_messages(url); };
  return o;
}

namespace {

// The multipath selectors follow a region chosen in the tray, from the digest the choice used.
platform::Task<void> sync_after_region_choice(App app, ProfileDigest digest) {
  co_await sync_multipath(app.launcher(), std::move(digest));
}

}  // namespace

platform::TrayOptions tray_options(const App& app) {
  platform::TrayOptions o;
  o.tooltip = std::string(TRAY_TOOLTIP);
  for (const auto& e : tray_menu_entries()) {
    using K = TrayMenuEntry::Kind;
    using FK = platform::TrayEntry::Kind;
    const FK kind = e.kind == K::Item ? FK::Item : e.kind == K::Submenu ? FK::Submenu : FK::Separator;
    o.menu.push_back({kind, e.id, e.text, e.enabled});
  }
  o.secondary_target = std::string(TrayItems::open);
  o.on_menu_event = [app](const std::string& id) { on_tray_menu_event(app, id, sync_after_region_choice); };
  return o;
}

void show_main_window(const App& app) {
  if (app.frame().has_main_window()) app.frame().show_main();
}

void on_second_instance(const App& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

void on_window_event(platform::WindowHandle& window, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEvent::Kind::CloseRequested) return;
  event.prevent_default = true;
  (void)window.hide();
}

}  // namespace tarnwick
