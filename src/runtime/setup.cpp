#include "src/runtime/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/random.h"
#include "base/text.h"
#include "base/unicase.h"
#include "platform/fs/file.h"
#include "src/apps/png.h"
#include "src/constants.h"
#include "src/runtime/digest.h"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

using platform::fs::read_file;

void create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A file of our folders read as text: none when it cannot be read, is not UTF-8, or is not a
// plain file of ours.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = platform::fs::read_own_file(path);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// Copies a file only when nothing of that name is at the destination yet.
void copy_if_absent(const fs::path& from, const fs::path& to) {
  if (path_exists(to)) return;
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::none, ec);
}

// The earlier product's sign-in: e-mail, login user, login secret on the first three lines.
std::optional<SavedLogin> parse_old_login(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  const auto lines = base::split(text, '\n');
  if (lines.size() < 3) return std::nullopt;
  SavedLogin login{std::string(base::trim(lines[0])), std::string(base::trim(lines[1])),
                   std::string(base::trim(lines[2]))};
  if (login.email.empty() || login.login_user.empty() || login.login_secret.empty()) return std::nullopt;
  return login;
}

// The run configuration holds the relay login, the SOCKS password and the dashboard secret, and
// exists only while a boost start runs: one found at start-up, or a staged copy of it, was left
// by a start that never ended (a crash, a kill). No start runs yet, so all of them go.
void remove_left_run_config(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / RUN_CONFIG_FILE, ec);
  fs::directory_iterator it(data_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (platform::fs::is_staged_name(it->path().filename().string(), RUN_CONFIG_FILE)) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

}  // namespace

base::Result<std::string> unprotect_unavailable(base::ByteView, std::string_view) {
  return base::error("data protection is not available on this platform");
}

std::optional<fs::path> app_data_dir(std::string_view app_id, const std::optional<std::string>& xdg_data_home,
                                     const std::optional<std::string>& home) {
  // The XDG rule: a relative XDG_DATA_HOME is invalid and ignored.
  if (xdg_data_home && !xdg_data_home->empty() && fs::path(*xdg_data_home).is_absolute())
    return fs::path(*xdg_data_home) / app_id;
  if (home && !home->empty()) return fs::path(*home) / ".local" / "share" / app_id;
  return std::nullopt;
}

base::Status create_base_folder(const fs::path& dir) {
  // Owner-only, and an older one of ours made so: the dashboard secret, the launcher log and
  // what the window's web engine keeps all lie in it.
  return platform::fs::claim_folder(dir, platform::fs::FolderAccess::OwnerOnly);
}

base::Result<Folders> resolve_folders(const SetupInputs& env) {
  Folders f;
  if (env.app_data_dir) {
    f.base_dir = *env.app_data_dir;
    if (auto mine = create_base_folder(f.base_dir); !mine) return mine.error();
  } else {
    // The working folder is the user's own choice: it is used as it is.
    f.base_dir = fs::path(".");
  }
  f.data_dir = env.exe_dir ? *env.exe_dir / DATA_DIR : f.base_dir;
  if (auto mine = platform::fs::claim_folder(f.data_dir, platform::fs::FolderAccess::Default); !mine)
    return mine.error();
  f.ui_dir = env.resource_dir ? *env.resource_dir / UI_DIR : fs::path(UI_DIR);
  return f;
}

void migrate_once(const Folders& folders, const SetupInputs& env) {
  if (path_exists(folders.base_dir / MIGRATED_FILE)) return;
  // Without the variable the marker is not written: the next start tries again.
  if (!env.local_app_data) return;
  const fs::path old = fs::path(*env.local_app_data) / OLD_PRODUCT_DIR;
  std::error_code ec;
  if (fs::is_directory(old, ec)) {
    copy_if_absent(old / LANG_FILE, folders.base_dir / LANG_FILE);
    copy_if_absent(old / CACHE_FILE, folders.data_dir / CACHE_FILE);

    const fs::path icons = folders.base_dir / ICONS_DIR;
    fs::directory_iterator it(old / ICONS_DIR, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      create_dirs(icons);
      copy_if_absent(it->path(), icons / it->path().filename());
    }

    // A sign-in already stored is never replaced by the old one.
    const bool stored = env.load_saved_login && env.load_saved_login().has_value();
    if (!stored && env.unprotect && env.save_login) {
      if (auto blob = read_file(old / OLD_LOGIN_FILE)) {
        auto plain = env.unprotect(base::as_bytes(*blob), env.settings.login_dat_entropy);
        if (plain) {
          if (auto login = parse_old_login(*plain)) env.save_login(*login);
        }
      }
    }
  }
  (void)platform::fs::write_file_atomic(folders.base_dir / MIGRATED_FILE, "");
}

std::string read_language(const fs::path& base_dir) {
  const auto text = read_text(base_dir / LANG_FILE);
  return text && base::trim(*text) == "en" ? "en" : "my";
}

std::optional<std::string> read_profile(const fs::path& data_dir) { return read_text(data_dir / PROFILE_FILE); }

std::map<std::string, std::string> load_icon_cache(const fs::path& base_dir) {
  std::map<std::string, std::string> icons;
  std::error_code ec;
  fs::directory_iterator it(base_dir / ICONS_DIR, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // Exactly "png": a file written "X.PNG" is not one of the cache's.
    if (p.extension() != ICON_FILE_SUFFIX) continue;
    const std::string stem = p.stem().string();
    if (!base::is_valid_utf8(stem)) continue;
    const auto key = base::unicode_lower(stem);
    if (!key) continue;
    const auto bytes = platform::fs::read_own_file(p);
    if (!bytes) continue;
    icons[*key] = png_data_url(base::as_bytes(*bytes));
  }
  return icons;
}

base::Result<std::string> read_or_create_ui_secret(const fs::path& base_dir,
                                                   const std::function<base::Result<base::Bytes>(std::size_t)>& random) {
  const fs::path file = base_dir / UI_SECRET_FILE;
  if (const auto text = read_text(file)) {
    const std::string_view trimmed = base::trim(*text);
    if (trimmed.size() >= UI_SECRET_MIN_BYTES) return std::string(trimmed);
  }
  auto bytes = random ? random(SECRET_RANDOM_BYTES) : base::random_bytes(SECRET_RANDOM_BYTES);
  // Without randomness there is no secret worth the name, and the Clash API would be open to
  // anyone on this machine: setup stops here.
  if (!bytes) return base::error("no dashboard secret could be made: " + bytes.message());
  std::string secret = base::base64url_encode(*bytes);
  create_dirs(file.parent_path());
  // The file holds a secret.
  (void)platform::fs::write_file_atomic(file, secret, platform::fs::Access::OwnerOnly);
  return secret;
}

base::Result<SetupValues> read_setup(const SetupInputs& env) {
  auto resolved = resolve_folders(env);
  if (!resolved) return resolved.error();
  SetupValues v;
  v.folders = std::move(*resolved);
  remove_left_run_config(v.folders.data_dir);
  migrate_once(v.folders, env);
  v.lang = read_language(v.folders.base_dir);
  v.profile = read_profile(v.folders.data_dir);
  v.icons = load_icon_cache(v.folders.base_dir);
  v.digest = parse_profile_digest(v.profile);
  // After the migration, so that a migrated sign-in is found.
  if (env.load_saved_login) v.saved_login = env.load_saved_login();
  auto secret = read_or_create_ui_secret(v.folders.base_dir, env.random_bytes);
  if (!secret) return secret.error();
  v.ui_secret = std::move(*secret);
  return v;
}

}  // namespace tarnwick
