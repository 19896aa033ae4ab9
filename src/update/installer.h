// The newer installer: fetched into the data folder's "updates", proven against the signed
// manifest while it streams in, left as the pending installer with the phase "ready", and
// started on the user's word.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/launch.h"
#include "platform/runtime/runtime.h"
#include "src/constants.h"
#include "src/state/app.h"
#include "src/update/file_digest.h"
#include "src/update/manifest.h"

namespace tarnwick {

// "Tarnwick-Setup-<version>.exe", the version exactly as the manifest gives it.
std::string installer_file_name(std::string_view version);

// The download candidates in order: the copy beside the manifest source (only when `url`
// holds "/update/": the source followed by what comes after its first "/update/"), then `url`.
std::vector<std::string> download_candidates(std::string_view url, std::string_view manifest_source);

// The download percentage: min(100, received * 100 / total), rounded down.
std::uint8_t download_percent(std::uint64_t received, std::uint64_t total);

// The installer stage of an update check that offered `entry`; the outcome lands in the state.
platform::Task<void> download_installer(App app, AppEntry entry, std::string manifest_source,
                                        std::chrono::seconds stall_limit = INSTALLER_STALL_LIMIT);

// Runs a ready installer: stops the boost, proves the file once more, starts it detached with
// "/S", "/UPDATE", "/R" and ends the program. Without a pending installer it does nothing.
void install_update(const App& app, platform::process::ProcessStarter& starter);

}  // namespace tarnwick
