// Game icons for the page: which executables belong to which game (from the installed
// profile's route rules), the "apps" message that gives each game one icon, and the follow-up
// of every page load that scans the running processes for the icons still missing and caches
// what it finds.
//
// Locks: the state lock is held while the "apps" message is built and handed to the window and
// while found icons are written and entered; never across the scan.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "src/apps/scan.h"
#include "src/state/app.h"
#include "src/state/launcher.h"

namespace tarnwick {

// Outbound tag (for the rules that matter, a game's selector tag) to the process names its
// route rules list, as written, in rule order, repeats kept.
using ProcessNamesByGame = std::map<std::string, std::vector<std::string>>;

// Empty without a text, for text that is not a JSON object, and without an object "route"
// holding an array "rules". A rule counts when it is an object with a string "outbound" and an
// array "process_name"; its string elements are appended to that outbound's list.
ProcessNamesByGame route_rule_process_names(const std::optional<std::string>& profile_text);

// Adds to `wanted` the lower-cased names that have no entry in the state's icons.
void names_without_icon(const std::vector<std::string>& names, const LauncherState& state,
                        std::set<std::string>& wanted);

// Each game's icon: the first of its process names whose lower-cased form has one. Games
// without are left out.
std::map<std::string, std::string> icons_by_game(const ProcessNamesByGame& names,
                                                 const std::map<std::string, std::string>& icons);

// Enters found icons into the state's icons (replacing older entries) and writes each one's
// PNG bytes to the cache in `base_dir`. A data URL that does not decode and a file that cannot
// be written only leave the cache without it.
void store_found_icons(LauncherState& state, const std::filesystem::path& base_dir,
                       const std::vector<RunningApp>& found);

// Builds the "apps" message under the state lock and delivers it.
void send_apps(const App& app);

// The blocking scan the follow-up runs; scan_running_apps over the machine's processes unless
// a test gives another.
using ScanJob = std::function<std::vector<RunningApp>(const std::set<std::string>&)>;

// The follow-up of a page's "ready": nothing when every process name of the profile has an
// icon; otherwise one scan on the blocking pool, and when it finds icons, they are cached and
// a second "apps" message is sent.
platform::Task<void> ready_task(App app);
platform::Task<void> ready_task(App app, ScanJob scan);

}  // namespace tarnwick
