// Setup: run once on the main thread before the event loop. It fixes the three folders,
// migrates the earlier product's data once, reads the small state files, the stored profile
// and the stored credential, makes or reads the dashboard secret, builds the `Launcher`
// record and hands it over, then opens the main window, starts the two background tasks and
// builds the tray.
//
// Every file and folder operation is best effort: a failure gives the fallback named with each
// step below. Files are read only when they are plain files of this user.
// Only the window and the tray (and the random source, for a new dashboard secret, and a base
// or data folder of another user) can fail setup, and with it the program.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "src/settings.h"
#include "src/state/app.h"
#include "src/state/launcher.h"
#include "src/state/saved_login.h"

namespace tarnwick {

// Unprotects the earlier product's "login.dat" with its entropy.
using Unprotect = std::function<base::Result<std::string>(base::ByteView blob, std::string_view entropy)>;

// This platform has no unprotect for that file: every blob fails, so the step is skipped.
base::Result<std::string> unprotect_unavailable(base::ByteView blob, std::string_view entropy);

// What setup takes from the system and from the rest of the program.
struct SetupEnv {
  // The application-data folder for the identifier; none gives ".".
  std::optional<std::filesystem::path> app_data_dir;
  // The running executable's folder, and the resource folder (none when unknown).
  std::optional<std::filesystem::path> exe_dir;
  std::optional<std::filesystem::path> resource_dir;
  // The value of "LOCALAPPDATA", when set.
  std::optional<std::string> local_app_data;
  Settings settings = Settings::defaults();

  std::function<std::optional<SavedLogin>()> load_saved_login;
  std::function<void(const SavedLogin&)> save_login;
  Unprotect unprotect = unprotect_unavailable;
  std::function<base::Result<base::Bytes>(std::size_t)> random_bytes;
  // The host firewall the boost start opens for the tunnel adapter; none makes no rule.
  std::shared_ptr<platform::firewall::Firewall> firewall;

  // Step by step after the record is handed over; an error from the window or the tray ends
  // setup with it.
  std::function<base::Status(const App&)> build_main_window;
  std::function<void(const App&)> start_background_tasks;
  std::function<base::Status(const App&)> build_tray;
};

// "$XDG_DATA_HOME/<app id>", else "<home>/.local/share/<app id>"; none without either.
std::optional<std::filesystem::path> app_data_dir(std::string_view app_id, const std::optional<std::string>& xdg_data_home,
                                                  const std::optional<std::string>& home);

// ---- The steps, each a function of its inputs ----

struct Folders {
  std::filesystem::path base_dir;
  std::filesystem::path data_dir;
  std::filesystem::path ui_dir;
};

// Creates the base folder (and its missing parents) readable by its owner only, and makes an
// existing one of this user so, also through a link of ours. The only error: the folder, or
// the link that names it, is another user's (the message names it); other failures are
// ignored.
base::Status create_base_folder(const std::filesystem::path& dir);

// Base and data folders (created, failures ignored) and the page folder (not created). An
// error naming the folder when the base or the data folder is another user's: nothing in it
// may be read or written.
base::Result<Folders> resolve_folders(const SetupEnv& env);

// The earlier product's data, once per base folder; see the .cpp for the order.
void migrate_once(const Folders& folders, const SetupEnv& env);

// "en" when the trimmed content of "lang" is exactly "en", else "my".
std::string read_language(const std::filesystem::path& base_dir);

// "profile.json" as it is; none when it cannot be read.
std::optional<std::string> read_profile(const std::filesystem::path& data_dir);

// The "icons" folder's "<name>.png" files as PNG data URLs, keyed by the lower-cased name.
std::map<std::string, std::string> load_icon_cache(const std::filesystem::path& base_dir);

// The trimmed "ui-secret" when it is long enough; else a new one, written owner-only (a
// failed write is ignored). An error only when the random source fails.
base::Result<std::string> read_or_create_ui_secret(const std::filesystem::path& base_dir,
                                                   const std::function<base::Result<base::Bytes>(std::size_t)>& random);

// The whole of setup.
base::Status setup_app(const App& app, const SetupEnv& env);

}  // namespace tarnwick
