// Game icons on the page: the "apps" message, and the follow-up of every page load that scans
// the running processes for the icons still missing and caches what it finds (what a game's
// icon is and where it is cached is src/apps/apps.h).
//
// Locks: the state lock is held while the "apps" message is built and handed to the window and
// while found icons are written and entered; never across the scan.
#pragma once

#include "platform/runtime/runtime.h"
#include "src/state/app.h"

namespace tarnwick {

// Builds the "apps" message under the state lock and delivers it.
void send_apps(const App& app);

// Nothing when every process name of the profile has an icon; otherwise one scan (the
// launcher's `scan_apps`) on the blocking pool, and when it finds icons, they are cached and a
// second "apps" message is sent.
platform::Task<void> ready_task(App app);

}  // namespace tarnwick
