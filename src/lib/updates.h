// The update check as the launcher runs it: the update phase as its guard (one check works at a
// time; a "ready" installer lets every check through, and those only apply profiles), the
// accepted manifest's profile installed or parked, and a newer installer downloaded until it is
// ready. Every outcome lands in the state and reaches the page through the update message.
// The network half is src/update/.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/process/launch.h"
#include "platform/runtime/runtime.h"
#include "src/constants.h"
#include "src/state/app.h"
#include "src/state/update_check.h"
#include "src/update/manifest.h"

namespace tarnwick {

platform::Task<void> check_updates(App app);

// The program's update check, for the launcher's `updates`.
std::shared_ptr<UpdateCheck> program_update_check();

// Forever: sleep `period`, then check.
platform::Task<void> hourly_update_check(App app, platform::Clock::duration period = UPDATE_CHECK_PERIOD);

// The installer stage of an update check that offered `entry`: "downloading" with its percent,
// then "ready" with the pending installer, or "error".
platform::Task<void> download_installer(App app, AppEntry entry, std::string manifest_source,
                                        std::chrono::seconds stall_limit = INSTALLER_STALL_LIMIT);

// Runs a ready installer: stops the boost, proves the file once more, starts it detached with
// the launcher's installer starter and ends the program. Without a pending installer it does
// nothing; a failure is the update status "error".
void install_update(const App& app);

}  // namespace tarnwick
