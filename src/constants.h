// The program's fixed values, each in one place. Service addresses and keys are not here: they
// are settings (src/settings.h) so that tests and the local run can point them elsewhere. Texts
// shown to the user or written to the log stay beside the one module that shows them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mpath/client/constants.h"

namespace tarnwick {

// The running version: shown on the page, compared with the manifest's installer, sent in the
// report, carried in the user agent and in the dashboard address.
inline constexpr std::string_view PROGRAM_VERSION = "1.1.8";
inline constexpr std::string_view PRODUCT_NAME = "Tarnwick";
inline constexpr std::string_view APP_IDENTIFIER = "com.tarnwick.app";

// The file named in this variable replaces the settings' defaults (src/settings.h).
inline constexpr std::string_view SETTINGS_ENV = "TARNWICK_SETTINGS";

// ---- The window and the page ----

// The one window: its label, and its inner size at start and at the least (logical pixels).
inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr int MAIN_WINDOW_WIDTH = 440;
inline constexpr int MAIN_WINDOW_HEIGHT = 660;
inline constexpr int MAIN_WINDOW_MIN_WIDTH = 400;
inline constexpr int MAIN_WINDOW_MIN_HEIGHT = 520;
// Where the frame serves the embedded page. The ".invalid" host can never resolve, so allowing
// navigation by this host (whatever the scheme) lets nothing from the network in.
inline constexpr std::string_view LOCAL_PAGE_URL = "tarnwick://app.invalid/index.html";
// Host of the dashboard copy that sing-box serves.
inline constexpr std::string_view DASHBOARD_HOST = "127.0.0.1";
// The one command the frame offers to the page, and the script message handler through which
// the bridge reaches the frame (the bridge script names it too).
inline constexpr std::string_view PAGE_COMMAND = "page_message";
inline constexpr std::string_view FRAME_INVOKE_HANDLER = "tarnwickInvoke";

// ---- The tray ----

inline constexpr std::string_view TRAY_TOOLTIP = "Tarnwick";
// The items' ids, as setup creates them and the refresh addresses them.
struct TrayItems {
  static constexpr std::string_view header = "header";
  static constexpr std::string_view toggle = "toggle";
  static constexpr std::string_view region = "region";
  static constexpr std::string_view open = "open";
  static constexpr std::string_view account = "account";
  static constexpr std::string_view lang = "lang";
  static constexpr std::string_view update = "update";
  static constexpr std::string_view quit = "quit";
};
// A region item's id is this followed by the region tag.
inline constexpr std::string_view REGION_ITEM_PREFIX = "region:";
// Tray region choice: the switch of every selector that lists the region.
inline constexpr std::chrono::seconds REGION_CHOICE_TIMEOUT{5};

// Restarting the boost to install a downloaded profile: stop, pause, start.
inline constexpr std::chrono::milliseconds APPLY_PROFILE_PAUSE{1500};

// ---- The longest answers ----

// The most body bytes each request takes, with room to spare over what a real answer holds. A
// longer answer ends its request with an error naming the limit, and what it held is freed.
inline constexpr std::uint64_t KIB = 1024;
inline constexpr std::uint64_t MIB = 1024 * KIB;
// The sign-in answer: a few small fields.
inline constexpr std::uint64_t LOGIN_ANSWER_LIMIT = 64 * KIB;
// The signed manifest, which carries the relay profiles whole, and its 64-byte signature.
inline constexpr std::uint64_t MANIFEST_ANSWER_LIMIT = 8 * MIB;
inline constexpr std::uint64_t SIGNATURE_ANSWER_LIMIT = 4 * KIB;
// The report's answer is not read; a short acknowledgement is all there is.
inline constexpr std::uint64_t REPORT_ANSWER_LIMIT = 64 * KIB;
// sing-box's Clash API: "/connections" lists every open connection, about 600 bytes each.
inline constexpr std::uint64_t CLASH_ANSWER_LIMIT = 16 * MIB;
// A relay's ping endpoint answers {"ms": n}.
inline constexpr std::uint64_t RELAY_PING_ANSWER_LIMIT = 4 * KIB;
// The installer is limited to the size the manifest signs; one offered without a size, to this.
inline constexpr std::uint64_t INSTALLER_UNSIZED_LIMIT = 1024 * MIB;

// ---- Sign-in and the stored credential ----

inline constexpr std::string_view LOGIN_PATH = "/api/launcher/login";
// Sign-in: the whole request (connection, request, answer and body).
inline constexpr std::chrono::seconds LOGIN_TIMEOUT{20};
// The secret store's entry of the sign-in.
inline constexpr std::string_view CREDENTIAL_SERVICE = "Tarnwick";
inline constexpr std::string_view CREDENTIAL_USER = "relay-login";

// ---- Update check and installer ----

// Each manifest and signature request; the pause of the hourly loop.
inline constexpr std::chrono::seconds UPDATE_TIMEOUT{30};
inline constexpr std::chrono::seconds UPDATE_CHECK_PERIOD{3600};
// The data folder's folder of downloaded installers.
inline constexpr std::string_view UPDATES_DIR = "updates";
// A body that delivers no byte for this long, while its connection stays open, fails the
// download; until then the phase "downloading" keeps every later check out.
inline constexpr std::chrono::seconds INSTALLER_STALL_LIMIT{60};

// ---- Boost start ----

inline constexpr std::chrono::seconds STARTUP_UPDATE_WAIT{5};
inline constexpr int SINGBOX_ATTEMPTS = 3;
inline constexpr std::chrono::seconds SINGBOX_RESPAWN_PAUSE{2};
inline constexpr int API_WAIT_SECS = 20;
inline constexpr std::chrono::seconds API_REQUEST_TIMEOUT{1};
inline constexpr std::chrono::milliseconds API_POLL_PAUSE{300};
inline constexpr std::chrono::seconds REGION_SWITCH_TIMEOUT{3};
// sing-box's words for a tunnel adapter it could not set up.
inline constexpr std::string_view TUN_FAILURE_TEXT = "configure tun interface";
// The tunnel adapter's name, which the firewall rule names as its interface.
inline constexpr std::string_view TUNNEL_INTERFACE = "Tarnwick";
inline constexpr std::string_view TUNNEL_FIREWALL_RULE = "Tarnwick-Tunnel";
// The profile's places for the login token (Hysteria2 password) and the derived VLESS user id.
inline constexpr std::string_view LOGIN_PLACEHOLDER = "{{login}}";
inline constexpr std::string_view TCP_LOGIN_PLACEHOLDER = "{{tcp-login}}";

// Clash API: sing-box's own limit for each delay test (query "timeout", milliseconds), and the
// client's outer bound for the boost-path probe.
inline constexpr int OUTBOUND_DELAY_TIMEOUT_MS = 4000;
inline constexpr int BOOST_PATH_DELAY_TIMEOUT_MS = 6000;
inline constexpr std::chrono::seconds BOOST_PATH_PROBE_TIMEOUT{12};
inline constexpr int BOOST_PATH_TRIES = 2;

// ---- Session monitor ----

// Pause between passes; which passes measure games and check UDP paths; the UDP check's client
// and how many failed probes in a row move a region to TCP.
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

// The multipath transport's own (mpath/client/constants.h), which the relay table and the
// report use as well: the relays' multipath port, and how recently a relay must have been
// heard from to count as alive.
using mpath::client::ALIVE_WINDOW;
using mpath::client::RELAY_UDP_PORT;

// ---- The client report ----

inline constexpr std::string_view REPORT_PATH = "/api/client/report";
// The "os" the report names.
inline constexpr std::string_view REPORT_OS = "linux";
// The whole request of each base.
inline constexpr std::chrono::seconds REPORT_TIMEOUT{10};
// The report goes out once this many whole seconds of a period have passed.
inline constexpr int REPORT_PERIOD_SECS = 60;

// ---- Secrets ----

// Random bytes behind the dashboard secret and the per-start SOCKS password (24 characters of
// URL-safe Base64 each).
inline constexpr std::size_t SECRET_RANDOM_BYTES = 18;
// The dashboard secret read from "ui-secret" is used when it has at least this many bytes
// (after trimming); a shorter one is replaced.
inline constexpr std::size_t UI_SECRET_MIN_BYTES = 16;

// ---- The launcher log ----

// The launcher's event list keeps the newest lines only.
inline constexpr std::size_t EVENT_LIST_LIMIT = 50;
// Lines of the log shown with a failed start.
inline constexpr std::size_t LOG_TAIL_LINES = 6;

// ---- Outbound tags ----

// Default Clash API address when the profile names none.
inline constexpr std::string_view DEFAULT_CONTROLLER = "127.0.0.1:9090";

// Tag forms shared by the run configuration, the engine, the page and the tray.
inline constexpr std::string_view MULTIPATH_OUTBOUND_SUFFIX = "-mp";
inline constexpr std::string_view MULTIPATH_SELECTOR_SUFFIX = " (multipath)";
inline constexpr std::string_view UDP_MEMBER_SUFFIX = "-udp";
inline constexpr std::string_view TCP_MEMBER_SUFFIX = "-tcp";
inline constexpr std::string_view DIRECT_OUTBOUND = "direct";

// ---- Folders and files ----

// The data folder beside the executable, the page folder among the resources, and sing-box
// beside the executable.
inline constexpr std::string_view DATA_DIR = "data";
inline constexpr std::string_view UI_DIR = "ui";
inline constexpr std::string_view SINGBOX_EXE = "sing-box";

// Files of the base folder and the data folder.
inline constexpr std::string_view LANG_FILE = "lang";
inline constexpr std::string_view UI_SECRET_FILE = "ui-secret";
inline constexpr std::string_view NO_MULTIPATH_FILE = "no-multipath";
inline constexpr std::string_view MIGRATED_FILE = "migrated";
inline constexpr std::string_view SINGBOX_LOG_FILE = "sing-box.log";
inline constexpr std::string_view PROFILE_FILE = "profile.json";
inline constexpr std::string_view RUN_CONFIG_FILE = "run-config.json";
inline constexpr std::string_view CACHE_FILE = "cache.db";
inline constexpr std::string_view LAST_ISSUED_FILE = "last-issued";

// Folders of the base folder where the window's web engine keeps what pages store, and its
// cache.
inline constexpr std::string_view WEBSITE_DATA_DIR = "webkit";
inline constexpr std::string_view WEBSITE_CACHE_DIR = "webkit-cache";

// The icon cache: one PNG file per process name in this folder of the base folder.
inline constexpr std::string_view ICONS_DIR = "icons";
inline constexpr std::string_view ICON_FILE_SUFFIX = ".png";

// The earlier product's folder under "LOCALAPPDATA", and its protected sign-in.
inline constexpr std::string_view LOCAL_APP_DATA_ENV = "LOCALAPPDATA";
inline constexpr std::string_view OLD_PRODUCT_DIR = "Quillmere";
inline constexpr std::string_view OLD_LOGIN_FILE = "login.dat";

// ---- Game icons ----

// Processes running from these folders belong to the system and are never reported. The test
// is a plain prefix test on the lower-cased path, without a separator.
inline constexpr std::string_view SYSTEM_FOLDERS[] = {"/usr/lib", "/usr/libexec", "/usr/sbin", "/sbin", "/lib"};
// The same for a Wine process, named by its Windows path: Wine's own programs live in the
// Windows folder (lower-cased, the same plain prefix test).
inline constexpr std::string_view WINE_SYSTEM_FOLDER = "c:\\windows";
// The large icon size that the nearest image is chosen for.
inline constexpr int LARGE_ICON_SIZE = 32;
// Icons above this many pixels in either direction are not used.
inline constexpr std::uint32_t ICON_MAX_SIZE = 256;
// How icons are kept and sent to the page.
inline constexpr std::string_view PNG_DATA_URL_PREFIX = "data:image/png;base64,";

}  // namespace tarnwick
