// The page protocol, page to program: the bridge script that every document of the main window
// starts with, the one frame command `page_message`, and the operations its messages start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/runtime/runtime.h"
#include "src/state/app.h"

namespace tarnwick {

// Registered for the main frame of every document the main window loads, before the page's
// own script: defines window.__tarnwickHost (postMessage, addEventListener) and
// window.__tarnwickDeliver.
std::string_view bridge_script();

// What the frame does with a command from the page: only "page_message" with an argument
// "message" is run (and completes without a result); anything else is rejected with an error
// text. `sender_url` is the address of the web view that sent it, when it can be read.
base::Status invoke_command(const App& app, std::string_view command, const base::Json& args,
                            const std::optional<std::string>& sender_url);

// Dispatches one page message by its "type". Work that waits on the network or on processes
// is spawned as a task; the rest runs here. Unknown or missing types do nothing.
void page_message(const App& app, const base::Json& message, const std::optional<std::string>& sender_url);

// The value of `key` when `message` is an object and the value a string; else "".
std::string message_str(const base::Json& message, std::string_view key);

// The answer to every "ready": state, ping table, update status, icons.
void push_everything(const App& app);

// Deletes the stored credential, forgets the saved login, stops the boost.
void sign_out(const App& app);

// Stops the boost when it is wanted, else runs the start to its end.
platform::Task<void> toggle_boost(App app);
platform::Task<void> toggle_task(App app);

// With a pending profile: stop, pause APPLY_PROFILE_PAUSE, start (which installs it).
platform::Task<void> apply_profile_task(App app);

platform::Task<void> check_update_task(App app);

// ---- Quick actions the page shares with the tray ----

// Starts the desktop's opener with the target (an address or a file); not waited for, and a
// failure is ignored.
void open_with_explorer(std::string_view target);
// The first API base followed by "/account".
void open_account_page(const App& app);
// The launcher log file.
void open_log(const App& app);

}  // namespace tarnwick
