// Game icons for the page: which executables belong to which game (from the installed
// profile's route rules), which of them still lack an icon, each game's one icon, and the
// cache of icons found by the scan of running processes. Functions of the values they are
// given; the page follow-up that runs the scan lives with the page commands.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/apps/scan.h"

namespace tarnwick {

// Outbound tag (for the rules that matter, a game's selector tag) to the process names its
// route rules list, as written, in rule order, repeats kept.
using ProcessNamesByGame = std::map<std::string, std::vector<std::string>>;

// Empty without a text, for text that is not a JSON object, and without an object "route"
// holding an array "rules". A rule counts when it is an object with a string "outbound" and an
// array "process_name"; its string elements are appended to that outbound's list.
ProcessNamesByGame route_rule_process_names(const std::optional<std::string>& profile_text);

// Process name (lower-cased) to PNG data URL.
using IconMap = std::map<std::string, std::string>;

// Adds to `wanted` the lower-cased names that have no entry in `icons`.
void names_without_icon(const std::vector<std::string>& names, const IconMap& icons, std::set<std::string>& wanted);

// Each game's icon: the first of its process names whose lower-cased form has one. Games
// without are left out.
std::map<std::string, std::string> icons_by_game(const ProcessNamesByGame& names, const IconMap& icons);

// Enters found icons into `icons` (replacing older entries) and writes each one's PNG bytes to
// the cache in `base_dir`. A data URL that does not decode and a file that cannot be written
// only leave the cache without it.
void store_found_icons(IconMap& icons, const std::filesystem::path& base_dir, const std::vector<RunningApp>& found);

// The blocking scan for the wanted process names: scan_running_apps over the machine's
// processes in the program, another one in tests.
using ScanJob = std::function<std::vector<RunningApp>(const std::set<std::string>&)>;
ScanJob machine_scan();

}  // namespace tarnwick
