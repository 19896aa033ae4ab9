// The state operations every part of the program uses to change the status and to tell the page
// and the tray about it, and the window target (which page the main window shows).
//
// Lock rules: the tray refresh runs before the state lock is taken, never under it; the state
// lock is held only to copy or replace fields and to hand a script to the window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "src/state/app.h"
#include "src/state/launcher.h"

namespace tarnwick {

// Replaces status and detail under the lock, releases it, then push_state.
void set_state(const App& app, StatusWord status, std::string_view detail);

// The tray refresh, then the "state" message to the main window (nothing without one).
void push_state(const App& app);

// The tray refresh, then the "update" message.
void push_update_status(const App& app);

// Evaluates the delivery call of `message` in the main window; nothing without one, and a
// failure is ignored.
void deliver_to_page(const App& app, const base::Json& message);

// The relay ping table as the "ping" message (copied under the lock, delivered after it).
void send_ping_table(const App& app);

// "en" selects English, anything else Burmese: stored, written to the "lang" file (errors
// ignored), then push_state.
void set_language(const App& app, std::string_view value);

// Replaces page_url.
void remember_page_url(const App& app, std::string address);

// Brings the main window back to the local page, unless a page of the same origin is shown.
void reload_page(const App& app);

// Starts a navigation of the main window; the page's load is not awaited.
base::Status navigate_webview(const App& app, std::string address);

}  // namespace tarnwick
