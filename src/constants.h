// The program's fixed values, each in one place. Service addresses and keys are not here: they
// are settings (src/settings.h) so that tests and the local run can point them elsewhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick {

// The running version: shown on the page, compared with the manifest's installer, sent in the
// report, carried in the user agent and in the dashboard address.
inline constexpr std::string_view PROGRAM_VERSION = "1.1.8";
inline constexpr std::string_view PRODUCT_NAME = "Tarnwick";
inline constexpr std::string_view APP_IDENTIFIER = "com.tarnwick.app";

// The one window.
inline constexpr std::string_view MAIN_WINDOW = "main";
// Where the frame serves the embedded page. The ".invalid" host can never resolve, so allowing
// navigation by this host (whatever the scheme) lets nothing from the network in.
inline constexpr std::string_view LOCAL_PAGE_URL = "tarnwick://app.invalid/index.html";
// Host of the dashboard copy that sing-box serves.
inline constexpr std::string_view DASHBOARD_HOST = "127.0.0.1";

// Restarting the boost to install a downloaded profile: stop, pause, start.
inline constexpr std::chrono::milliseconds APPLY_PROFILE_PAUSE{1500};

// Sign-in: the whole request (connection, request, answer and body).
inline constexpr std::chrono::seconds LOGIN_TIMEOUT{20};

// Update check: each manifest and signature request; the pause of the hourly loop.
inline constexpr std::chrono::seconds UPDATE_TIMEOUT{30};
inline constexpr std::chrono::seconds UPDATE_CHECK_PERIOD{3600};

// Boost start.
inline constexpr std::chrono::seconds STARTUP_UPDATE_WAIT{5};
inline constexpr int SINGBOX_ATTEMPTS = 3;
inline constexpr std::chrono::seconds SINGBOX_RESPAWN_PAUSE{2};
inline constexpr int API_WAIT_SECS = 20;
inline constexpr std::chrono::seconds API_REQUEST_TIMEOUT{1};
inline constexpr std::chrono::milliseconds API_POLL_PAUSE{300};
inline constexpr std::chrono::seconds REGION_SWITCH_TIMEOUT{3};

// Clash API: sing-box's own limit for each delay test (query "timeout", milliseconds), and the
// client's outer bound for the boost-path probe.
inline constexpr int OUTBOUND_DELAY_TIMEOUT_MS = 4000;
inline constexpr int BOOST_PATH_DELAY_TIMEOUT_MS = 6000;
inline constexpr std::chrono::seconds BOOST_PATH_PROBE_TIMEOUT{12};
inline constexpr int BOOST_PATH_TRIES = 2;

// Tray region choice: the switch of every selector that lists the region.
inline constexpr std::chrono::seconds REGION_CHOICE_TIMEOUT{5};

// Session monitor: pause between passes; which passes measure games and check UDP paths;
// the UDP check's client and how many failed probes in a row move a region to TCP.
inline constexpr int MONITOR_TICK_SECS = 3;
inline constexpr int GAMEPING_EVERY = 3;
inline constexpr int UDP_CHECK_EVERY = 2;
inline constexpr std::chrono::seconds UDP_CHECK_TIMEOUT{8};
inline constexpr std::uint8_t UDP_FAILS_BEFORE_TCP = 2;

// Game latency probes.
inline constexpr std::chrono::milliseconds ICMP_TIMEOUT{1500};
inline constexpr int GAME_ECHOES = 3;
inline constexpr std::chrono::seconds CONNECTIONS_TIMEOUT{3};
inline constexpr std::chrono::seconds RELAY_PING_TIMEOUT{8};
inline constexpr std::size_t ECHO_PAYLOAD = 32;  // bytes, each "a"
inline constexpr std::size_t ECHO_REPLY_SIZE = 80;

// The selector sync does not judge a multipath client in its first seconds.
inline constexpr std::chrono::seconds MULTIPATH_GRACE{8};

// Random bytes behind the dashboard secret and the per-start SOCKS password (24 characters of
// URL-safe Base64 each).
inline constexpr std::size_t SECRET_RANDOM_BYTES = 18;
// The dashboard secret read from "ui-secret" is used when it has at least this many bytes.
inline constexpr std::size_t UI_SECRET_MIN_BYTES = 16;

// The client report: the whole request of each base.
inline constexpr std::chrono::seconds REPORT_TIMEOUT{10};

// The report goes out once this many whole seconds of a period have passed.
inline constexpr int REPORT_PERIOD_SECS = 60;
// A multipath relay heard from within this window counts as alive.
inline constexpr std::chrono::seconds ALIVE_WINDOW{4};
// Relays' multipath endpoint port.
inline constexpr std::uint16_t RELAY_UDP_PORT = 30000;

// The launcher's event list keeps the newest lines only.
inline constexpr std::size_t EVENT_LIST_LIMIT = 50;
// Lines of the log shown with a failed start.
inline constexpr std::size_t LOG_TAIL_LINES = 6;

// Default Clash API address when the profile names none.
inline constexpr std::string_view DEFAULT_CONTROLLER = "127.0.0.1:9090";

// Outbound tag forms shared by the run configuration, the engine, the page and the tray.
inline constexpr std::string_view MULTIPATH_OUTBOUND_SUFFIX = "-mp";
inline constexpr std::string_view MULTIPATH_SELECTOR_SUFFIX = " (multipath)";
inline constexpr std::string_view UDP_MEMBER_SUFFIX = "-udp";
inline constexpr std::string_view TCP_MEMBER_SUFFIX = "-tcp";
inline constexpr std::string_view DIRECT_OUTBOUND = "direct";

// Files of the base folder and the data folder.
inline constexpr std::string_view LANG_FILE = "lang";
inline constexpr std::string_view UI_SECRET_FILE = "ui-secret";
inline constexpr std::string_view NO_MULTIPATH_FILE = "no-multipath";
inline constexpr std::string_view SINGBOX_LOG_FILE = "sing-box.log";
inline constexpr std::string_view PROFILE_FILE = "profile.json";
inline constexpr std::string_view RUN_CONFIG_FILE = "run-config.json";
inline constexpr std::string_view CACHE_FILE = "cache.db";

}  // namespace tarnwick
