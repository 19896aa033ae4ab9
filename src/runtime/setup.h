// Setup's reading half, run once on the main thread before the event loop: it fixes the three
// folders, migrates the earlier product's data once, reads the small state files, the stored
// profile and the stored credential, and makes or reads the dashboard secret. What setup then
// builds from these values (the record, the window, the tasks, the tray) is the entry's
// (src/lib/entry.h).
//
// Every file and folder operation is best effort: a failure gives the fallback named with each
// step below. Files are read only when they are plain files of this user. Only the random
// source (for a new dashboard secret) and a base or data folder of another user fail it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "src/credentials/saved_login.h"
#include "src/runtime/digest.h"
#include "src/settings.h"

namespace tarnwick {

// Unprotects the earlier product's "login.dat" with its entropy.
using Unprotect = std::function<base::Result<std::string>(base::ByteView blob, std::string_view entropy)>;

// This platform has no unprotect for that file: every blob fails, so the step is skipped.
base::Result<std::string> unprotect_unavailable(base::ByteView blob, std::string_view entropy);

// What setup reads with: the system's folders and the stored credential.
struct SetupInputs {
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
base::Result<Folders> resolve_folders(const SetupInputs& env);

// The earlier product's data, once per base folder; see the .cpp for the order.
void migrate_once(const Folders& folders, const SetupInputs& env);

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

// Everything setup reads, in the order it reads it.
struct SetupValues {
  Folders folders;
  std::string lang;
  std::optional<std::string> profile;
  std::optional<ProfileDigest> digest;
  std::map<std::string, std::string> icons;
  std::optional<SavedLogin> saved_login;
  std::string ui_secret;
};

// The folders, the leftovers of a start that never ended removed, the migration, then every
// file and the stored credential read. Errors: a folder of another user, no random source.
base::Result<SetupValues> read_setup(const SetupInputs& env);

}  // namespace tarnwick
