// The scan of running games: which of the wanted executables run in a user session, and the
// icon of each as a PNG data URL. One blocking job that reads no program state; several may
// run at once.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/procscan/procscan.h"

namespace tarnwick {

struct RunningApp {
  std::string name;  // the lower-case executable file name
  std::string icon;  // a PNG data URL

  bool operator==(const RunningApp&) const = default;
};

// Full Unicode lower case of UTF-8 text (root locale); invalid bytes become U+FFFD first.
std::string lower_text(std::string_view text);

// The last component of an image name: after the last "/", and for a Wine process also after
// the last "\". Empty when the name ends in a separator.
std::string_view image_file_name(const platform::ProcessImage& process);

// Name to the first process in the list that runs it: the program's own process and processes
// running from a system folder (for a Wine process also the Windows folder) are passed over;
// file names are compared lower-cased.
std::map<std::string, platform::ProcessImage> pick_running(const std::set<std::string>& wanted,
                                                           const std::vector<platform::ProcessImage>& processes,
                                                           int own_pid);

// The file to read a process's icon from: a native process's image; for a Wine process the
// mapped file with the same file name (compared lower-cased), else its first argument when that
// is an absolute Unix path. None when neither is there.
std::optional<std::string> executable_path(const platform::ProcessImage& process,
                                           const std::vector<std::string>& mapped_files);

// The body of the blocking job: the running wanted names and their icons, at most one per name,
// in no particular order.
std::vector<RunningApp> scan_running_apps(const std::set<std::string>& wanted, const platform::ProcessSource& source);
std::vector<RunningApp> scan_running_apps(const std::set<std::string>& wanted);

std::optional<RunningApp> make_running_app(std::string name, const std::filesystem::path& executable);

// The icon of an executable as a PNG data URL; none when it has no usable icon or cannot be
// read.
std::optional<std::string> exe_icon_data_url(const std::filesystem::path& executable);

}  // namespace tarnwick
