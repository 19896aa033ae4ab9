// Boost start and stop: the user's wish to boost turned into a running tunnel (profile,
// multipath transport, run configuration, sing-box, Clash API, region selectors, firewall,
// relay probe, dashboard) and taken down again.
//
// The boost-wanted flag is the only guard against two starts at once: a start sets it (and
// returns at once when it was set), every stop clears it. Each start also takes a number of its
// own (`boost_generation`). A stop does not cancel a running start; after every await the start
// asks whether boosting is still wanted, by it, and once it is not, it ends what it started
// itself and leaves the status, the run configuration, sing-box and the multipath transport of
// whatever came after it alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/runtime.h"
#include "src/state/app.h"
#include "src/state/launcher.h"

namespace platform::firewall {
class Firewall;
}

namespace tarnwick {

// Details of the start's failures.
inline constexpr std::string_view NO_PROFILE_DETAIL =
    "Can't reach Tarnwick to get the server list. Check your internet, then try again.";
inline constexpr std::string_view DAMAGED_PROFILE_DETAIL = "The server list is damaged. Restart Tarnwick.";
inline constexpr std::string_view NO_RELAY_DETAIL =
    "Can't reach the Tarnwick server right now. Check your internet, then try again.";
inline constexpr std::string_view SIGNIN_ENDED_DETAIL = "Your sign-in has ended. Please sign in again.";

// Launcher log lines of the start.
inline constexpr std::string_view NO_MULTIPATH_LINE = "multipath: off on this PC (no-multipath file)";
inline constexpr std::string_view TCP_FALLBACK_LINE =
    "UDP to the relays doesn't get through on this network; trying TCP";
inline constexpr std::string_view TCP_CONNECTED_LINE = "connected over TCP; it stays on TCP until boost is turned off";

// The start flow; awaited by its caller. A start while boosting is wanted does nothing.
platform::Task<void> start_boost(App app);

// The user's stop: flag cleared, sing-box and the multipath transport ended, status "off"
// ("login" without a saved login), the local page shown again.
void stop_boost(const App& app);

// The same stop ending in `status` ("error" or "login") with `detail`.
void abort_boost(const App& app, StatusWord status, std::string_view detail);

// At program start: the first update check (waited for at most STARTUP_UPDATE_WAIT, left
// running after that), then a start when a sign-in is saved.
platform::Task<void> startup_task(App app);

// Ends the client the slot holds (its tasks are told to stop, its relay table let go). The
// caller empties the slot under the same lock.
void shutdown_multipath_client(std::shared_ptr<mpath::client::MultipathClient>& slot);

// Under the slot's lock: the running multipath client ended and the slot emptied, unless a
// start newer than `up_to` (a boost generation) has taken the slot.
void end_multipath_client(Launcher& launcher, std::uint64_t up_to);

// How the wait for the Clash API ended.
struct ApiWait {
  bool up = false;
  // Set when the controller address cannot be trusted with the secret: the start's detail.
  std::optional<std::string> refusal;
};

// Up once the Clash API answers "/version" with a 2xx status, within API_WAIT_SECS; not up at
// the deadline, when boosting is no longer wanted by the start `generation`, or when sing-box
// has ended (its last output is then in the log). The secret is sent only to a listener proven
// to be the start's sing-box (see src/channel/controller.h); another program's listener there
// ends the wait at once with a refusal, also when it is what made sing-box end.
platform::Task<ApiWait> wait_for_clash_api(std::string controller, std::string secret, App app,
                                           std::uint64_t generation);

// The details of a start that does not trust the controller address.
std::string controller_held_detail(std::string_view controller);
std::string controller_unchecked_detail(std::string_view controller, std::string_view why);

// Blocking: the firewall rule that lets the tunnel adapter's inbound traffic in, made anew.
void add_tunnel_firewall_rule(platform::firewall::Firewall& firewall);

// The dashboard copy's address: "<controller>/ui/?v=<version>#secret=<secret>".
std::string dashboard_url(std::string_view controller, std::string_view secret);

}  // namespace tarnwick
