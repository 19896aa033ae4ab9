// Setup: folders, the one-time migration, the small state files, the icon cache, the dashboard
// secret, and the whole sequence with its hooks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "base/encoding.h"
#include "platform/fs/file.h"
#include "src/constants.h"
#include "src/lib/entry.h"
#include "src/runtime/setup.h"
#include "tests/launcher_support.h"
#include "tests/other_user.h"

namespace {

namespace fs = std::filesystem;
using tarnwick::SavedLogin;

using test_common::read_file;

// The file with its folders.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  test_common::write_file(p, text);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A fake of the earlier product's data protection: "sealed:" followed by the plain text,
// opened only with the right entropy.
base::Result<std::string> fake_unprotect(base::ByteView blob, std::string_view entropy) {
  const std::string text(base::as_text(blob));
  if (entropy != "quillmere-login-1") return base::error("wrong entropy");
  if (text.rfind("sealed:", 0) != 0) return base::error("not protected data");
  return text.substr(7);
}

class SetupTest : public ::testing::Test {
 protected:
  launcher_test::TempDir dir;
  fs::path base = dir.path() / "share" / "com.tarnwick.app";
  fs::path exe = dir.path() / "app";
  fs::path local = dir.path() / "local";
  fs::path old = local / "Quillmere";
  std::optional<SavedLogin> stored;
  std::vector<std::string> hooks;
  tarnwick::SetupEnv env;

  SetupTest() {
    env.app_data_dir = base;
    env.exe_dir = exe;
    env.resource_dir = exe;
    env.local_app_data = local.string();
    env.load_saved_login = [this] { return stored; };
    env.save_login = [this](const SavedLogin& l) { stored = l; };
    env.unprotect = fake_unprotect;
    env.build_main_window = [this](const tarnwick::App&) -> base::Status {
      hooks.push_back("window");
      return {};
    };
    env.start_background_tasks = [this](const tarnwick::App&) { hooks.push_back("tasks"); };
    env.build_tray = [this](const tarnwick::App&) -> base::Status {
      hooks.push_back("tray");
      return {};
    };
  }

  tarnwick::Folders folders() {
    auto f = tarnwick::resolve_folders(env);
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.message());
    return f.ok() ? *f : tarnwick::Folders{};
  }
  void migrate() { tarnwick::migrate_once(folders(), env); }
};

// ---- Folders ----

TEST_F(SetupTest, FoldersAndTheirFallbacks) {
  auto f = folders();
  EXPECT_EQ(f.base_dir, base);
  EXPECT_EQ(f.data_dir, exe / "data");
  EXPECT_EQ(f.ui_dir, exe / "ui");
  EXPECT_TRUE(fs::is_directory(base));
  EXPECT_TRUE(fs::is_directory(exe / "data"));
  EXPECT_FALSE(fs::exists(exe / "ui"));

  env.exe_dir.reset();
  env.resource_dir.reset();
  f = folders();
  EXPECT_EQ(f.data_dir, base);
  EXPECT_EQ(f.ui_dir, fs::path("ui"));
}

// The base folder holds the dashboard secret, the log and the web engine's storage: no other
// user may look inside, also when an older start made it open to all.
TEST_F(SetupTest, TheBaseFolderIsTheOwnersOnly) {
  const mode_t mask = ::umask(022);
  folders();
  EXPECT_EQ(mode_of(base), 0700u);
  // Its parents are ordinary folders.
  EXPECT_EQ(mode_of(base.parent_path()), 0755u);
  fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(mode_of(base), 0755u);
  folders();
  EXPECT_EQ(mode_of(base), 0700u);
  // The working folder, the fallback without a home, is the user's own and stays as it is.
  env.app_data_dir.reset();
  EXPECT_EQ(folders().base_dir, fs::path("."));
  ::umask(mask);
}

// A link of ours to a folder of ours is followed, and the folder narrowed like a plain one.
TEST_F(SetupTest, ALinkToAWiderFolderOfOursIsNarrowed) {
  const fs::path ours = dir.path() / "elsewhere" / "tarnwick";
  fs::create_directories(ours);
  fs::permissions(ours, fs::perms::all);
  fs::create_directories(base.parent_path());
  fs::create_directory_symlink(ours, base);
  EXPECT_EQ(folders().base_dir, base);
  EXPECT_EQ(mode_of(ours), 0700u);
}

TEST(AppDataDir, XdgRules) {
  using tarnwick::app_data_dir;
  EXPECT_EQ(app_data_dir("com.tarnwick.app", "/x/share", "/home/u"), fs::path("/x/share/com.tarnwick.app"));
  EXPECT_EQ(app_data_dir("com.tarnwick.app", std::nullopt, "/home/u"),
            fs::path("/home/u/.local/share/com.tarnwick.app"));
  // A relative or empty XDG_DATA_HOME is not used.
  EXPECT_EQ(app_data_dir("com.tarnwick.app", "rel/share", "/home/u"), fs::path("/home/u/.local/share/com.tarnwick.app"));
  EXPECT_EQ(app_data_dir("com.tarnwick.app", "", "/home/u"), fs::path("/home/u/.local/share/com.tarnwick.app"));
  EXPECT_EQ(app_data_dir("com.tarnwick.app", std::nullopt, std::nullopt), std::nullopt);
}

// ---- Language and profile ----

TEST_F(SetupTest, LanguageFile) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"en", "en"},      {"en\n", "en"}, {" en\r\n", "en"}, {"EN", "my"}, {"fr", "my"},
      {"my", "my"},      {"", "my"},     {"en en", "my"},   {"\xff", "my"}, {std::nullopt, "my"},
  };
  for (const auto& [content, lang] : cases) {
    fs::remove(base / "lang");
    if (content) write(base / "lang", *content);
    EXPECT_EQ(tarnwick::read_language(base), lang) << (content ? *content : "(none)");
  }
}

TEST_F(SetupTest, AFolderWhereAFileBelongsReadsAsMissing) {
  fs::create_directories(base / "lang");
  fs::create_directories(base / "ui-secret");
  EXPECT_EQ(tarnwick::read_language(base), "my");
  // The secret cannot be written there; the new one is still used for this run.
  auto secret = tarnwick::read_or_create_ui_secret(base, {});
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(secret->size(), 24u);
}

TEST_F(SetupTest, ProfileIsReadAsItIs) {
  fs::create_directories(exe / "data");
  EXPECT_EQ(tarnwick::read_profile(exe / "data"), std::nullopt);
  write(exe / "data" / "profile.json", " {\"outbounds\":[]}\n");
  EXPECT_EQ(tarnwick::read_profile(exe / "data"), " {\"outbounds\":[]}\n");
}

// ---- Dashboard secret ----

base::Result<base::Bytes> no_random(std::size_t) { return base::error("no entropy"); }

TEST_F(SetupTest, DashboardSecretKeptOrReplaced) {
  struct Case {
    std::optional<std::string> content;
    std::optional<std::string> kept;  // none: a new one is made
  };
  const Case cases[] = {
      {"0123456789abcdef", "0123456789abcdef"},
      {"  0123456789abcdef\n", "0123456789abcdef"},
      {"0123456789abcdef0123456789abcdef-longer", "0123456789abcdef0123456789abcdef-longer"},
      {"0123456789abcde", std::nullopt},
      {"   0123456789abcde   \n", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? *c.content : "(no file)");
    fs::remove_all(base);
    if (c.content) write(base / "ui-secret", *c.content);
    auto secret = tarnwick::read_or_create_ui_secret(base, {});
    ASSERT_TRUE(secret.ok()) << secret.message();
    if (c.kept) {
      EXPECT_EQ(*secret, *c.kept);
      EXPECT_EQ(read_file(base / "ui-secret"), c.content);
    } else {
      EXPECT_EQ(secret->size(), 24u);
      auto decoded = base::base64url_decode(*secret);
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ(decoded->size(), 18u);
      EXPECT_EQ(read_file(base / "ui-secret"), *secret);
      EXPECT_EQ(mode_of(base / "ui-secret"), 0600u);
    }
  }
}

TEST_F(SetupTest, DashboardSecretWithoutRandomnessFailsSetup) {
  auto secret = tarnwick::read_or_create_ui_secret(base, no_random);
  EXPECT_FALSE(secret.ok());
  EXPECT_FALSE(fs::exists(base / "ui-secret"));

  env.random_bytes = no_random;
  platform::Runtime rt(2);
  tarnwick::App app(std::make_shared<platform::FakeFrame>(), rt.executor());
  EXPECT_FALSE(tarnwick::setup_app(app, env).ok());
  EXPECT_TRUE(hooks.empty());
}

TEST_F(SetupTest, NewSecretIsOwnerOnlyEvenOverAWiderFile) {
  write(base / "ui-secret", "short");
  ::chmod((base / "ui-secret").c_str(), 0644);
  auto secret = tarnwick::read_or_create_ui_secret(base, {});
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(mode_of(base / "ui-secret"), 0600u);
}

// ---- Migration ----

TEST_F(SetupTest, MigrationCopiesOnceAndWritesTheMarker) {
  write(old / "lang", "en");
  write(old / "cache.db", "cache");
  write(old / "icons" / "game.png", "png1");
  migrate();
  EXPECT_EQ(read_file(base / "lang"), "en");
  EXPECT_EQ(read_file(exe / "data" / "cache.db"), "cache");
  EXPECT_EQ(read_file(base / "icons" / "game.png"), "png1");
  EXPECT_EQ(read_file(base / "migrated"), "");

  // The old folder changes (or appears) later: nothing more is taken.
  write(old / "icons" / "other.png", "png2");
  fs::remove(base / "lang");
  migrate();
  EXPECT_FALSE(fs::exists(base / "icons" / "other.png"));
  EXPECT_FALSE(fs::exists(base / "lang"));
}

TEST_F(SetupTest, MigrationNeverOverwrites) {
  write(old / "lang", "en");
  write(old / "cache.db", "old cache");
  write(old / "icons" / "game.png", "old png");
  write(old / "icons" / "new.png", "new png");
  write(old / "login.dat", "sealed:old@x\nolduser\noldsecret\n");
  write(base / "lang", "my");
  write(exe / "data" / "cache.db", "mine");
  write(base / "icons" / "game.png", "my png");
  stored = SavedLogin{"me@x", "me", "mysecret"};
  migrate();
  EXPECT_EQ(read_file(base / "lang"), "my");
  EXPECT_EQ(read_file(exe / "data" / "cache.db"), "mine");
  EXPECT_EQ(read_file(base / "icons" / "game.png"), "my png");
  EXPECT_EQ(read_file(base / "icons" / "new.png"), "new png");
  EXPECT_EQ(stored, (SavedLogin{"me@x", "me", "mysecret"}));
}

TEST_F(SetupTest, MigrationWaitsForLocalAppData) {
  write(old / "lang", "en");
  env.local_app_data.reset();
  migrate();
  EXPECT_FALSE(fs::exists(base / "lang"));
  EXPECT_FALSE(fs::exists(base / "migrated"));

  // Set, but without the old folder: tried, and marked.
  env.local_app_data = (dir.path() / "elsewhere").string();
  migrate();
  EXPECT_FALSE(fs::exists(base / "lang"));
  EXPECT_TRUE(fs::exists(base / "migrated"));
}

TEST_F(SetupTest, MigrationOfTheOldSignIn) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<SavedLogin> saved;
  };
  const Case cases[] = {
      {"three lines", "sealed:a@b.c\nuser\nsecret\n", SavedLogin{"a@b.c", "user", "secret"}},
      {"trimmed, more lines ignored", "sealed:  a@b.c \r\n user\r\n s:e:c \nmore\n", SavedLogin{"a@b.c", "user", "s:e:c"}},
      {"no final line feed", "sealed:a@b.c\nuser\nsecret", SavedLogin{"a@b.c", "user", "secret"}},
      {"empty second line", "sealed:a@b.c\n\nsecret\n", std::nullopt},
      {"blank third line", "sealed:a@b.c\nuser\n  \n", std::nullopt},
      {"two lines", "sealed:a@b.c\nuser", std::nullopt},
      {"not UTF-8", "sealed:a@b.c\nus\xff" "er\nsecret\n", std::nullopt},
      {"cannot be unprotected", "a@b.c\nuser\nsecret\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    stored.reset();
    write(old / "login.dat", c.file);
    migrate();
    EXPECT_EQ(stored, c.saved);
    EXPECT_TRUE(fs::exists(base / "migrated"));
  }
}

TEST_F(SetupTest, OnThisPlatformTheOldSignInIsNotRead) {
  env.unprotect = tarnwick::unprotect_unavailable;
  write(old / "login.dat", "sealed:a@b.c\nuser\nsecret\n");
  write(old / "lang", "en");
  migrate();
  EXPECT_EQ(stored, std::nullopt);
  EXPECT_EQ(read_file(base / "lang"), "en");
}

// ---- Icon cache ----

TEST_F(SetupTest, IconCacheTakesLowerCasePngOnly) {
  write(base / "icons" / "Valorant.exe.png", "\x89PNG-v");
  write(base / "icons" / "X.PNG", "upper");
  write(base / "icons" / "notes.txt", "text");
  write(base / "icons" / ".png", "hidden");
  write(base / "icons" / "\xff.png", "bad name");
  write(base / "icons" / "\xC3\x89" "COLE.png", "accent");
  fs::create_directories(base / "icons" / "folder.png");
  ::mkfifo((base / "icons" / "pipe.png").c_str(), 0600);
  const auto icons = tarnwick::load_icon_cache(base);
  EXPECT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons.at("valorant.exe"), "data:image/png;base64," + base::base64_encode(std::string_view("\x89PNG-v")));
  EXPECT_EQ(icons.at("\xC3\xA9" "cole"), "data:image/png;base64," + base::base64_encode(std::string_view("accent")));
  EXPECT_TRUE(tarnwick::load_icon_cache(dir.path() / "none").empty());
}

// ---- The whole of setup ----

class SetupAppTest : public SetupTest {
 protected:
  platform::Runtime rt{2};
  std::shared_ptr<platform::FakeFrame> frame = std::make_shared<platform::FakeFrame>(false, false);
  tarnwick::App app{frame, rt.executor()};
};

TEST_F(SetupAppTest, BuildsTheRecordThenWindowTasksTray) {
  write(old / "login.dat", "sealed:a@b.c\nuser\nsecret\n");
  write(base / "lang", "en\n");
  write(base / "icons" / "game.png", "p");
  const std::string profile = R"({"outbounds":[{"type":"vless","tag":"relay-jp","server":"1.2.3.4"}]})";
  write(exe / "data" / "profile.json", profile);
  env.credentials = std::make_shared<platform::credentials::MemoryCredentialStore>();
  env.updates = std::make_shared<tarnwick::FakeUpdateCheck>();
  env.installer_starter = std::make_shared<platform::process::RecordingProcessStarter>();
  env.settings.api_bases = {"http://127.0.0.1:1"};

  ASSERT_TRUE(tarnwick::setup_app(app, env).ok());
  EXPECT_EQ(hooks, (std::vector<std::string>{"window", "tasks", "tray"}));
  auto l = app.find_launcher();
  ASSERT_TRUE(l);
  // What the program works with outside itself is handed to the record as given.
  EXPECT_EQ(l->credentials, env.credentials);
  EXPECT_EQ(l->updates, env.updates);
  EXPECT_EQ(l->installer_starter, env.installer_starter);
  EXPECT_EQ(l->firewall, nullptr);
  EXPECT_EQ(l->settings.api_bases, env.settings.api_bases);
  EXPECT_EQ(l->base_dir, base);
  EXPECT_EQ(l->data_dir, exe / "data");
  EXPECT_EQ(l->ui_dir, exe / "ui");
  EXPECT_EQ(l->ui_secret.size(), 24u);
  EXPECT_EQ(read_file(base / "ui-secret"), l->ui_secret);
  EXPECT_EQ(l->singbox.exe, exe / "sing-box");
  EXPECT_EQ(l->singbox.dir, base);
  EXPECT_EQ(l->singbox.log_path, base / "sing-box.log");
  l->inner.with([&](tarnwick::LauncherState& s) {
    // The migrated sign-in is found, so the start is "off", not "login".
    EXPECT_EQ(s.status, tarnwick::StatusWord::Off);
    EXPECT_EQ(s.saved_login, (SavedLogin{"a@b.c", "user", "secret"}));
    EXPECT_EQ(s.lang, "en");
    EXPECT_EQ(s.profile_text, profile);
    ASSERT_TRUE(s.digest);
    EXPECT_EQ(s.digest->relays.count("relay-jp"), 1u);
    EXPECT_EQ(s.icons.count("game"), 1u);
    EXPECT_EQ(s.update_phase, tarnwick::UpdatePhase::Idle);
    EXPECT_TRUE(s.remember);
    EXPECT_FALSE(s.boost_wanted);
  });
}

// ---- Folders and files of another user ----

void give_to_nobody(const fs::path& p) {
  ASSERT_EQ(::lchown(p.c_str(), other_user::NOBODY, other_user::NOBODY), 0) << p;
}

// What another user plants before the first start where the base folder goes: a folder of
// theirs, open to all, or a link to one. Setup ends naming it, and nothing in it is read
// (their secret never becomes the dashboard's) or written.
TEST_F(SetupAppTest, AnotherUsersBaseFolderIsRefusedUnread) {
  if (!other_user::can_become_another_user()) GTEST_SKIP() << "another user's folder needs root";
  const fs::path theirs = dir.path() / "theirs";
  const fs::path ours = dir.path() / "ours";
  const struct {
    const char* name;
    fs::path target;   // where the planted secret lies
    bool link;         // the base folder is a link to the target
    bool their_link;   // made by them
  } cases[] = {
      {"their folder", base, false, false},
      {"our link to their folder", theirs, true, false},
      {"their link to our folder", ours, true, true},
  };
  const std::string planted = "planted-secret-of-another-user";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    fs::remove_all(theirs);
    fs::remove_all(ours);
    fs::create_directories(c.target);
    fs::permissions(c.target, fs::perms::all);
    write(c.target / "ui-secret", planted);
    write(c.target / "lang", "en");
    if (c.target != ours) {
      give_to_nobody(c.target / "ui-secret");
      give_to_nobody(c.target);
    }
    if (c.link) fs::create_directory_symlink(c.target, base);
    if (c.their_link) give_to_nobody(base);

    hooks.clear();
    tarnwick::App fresh(frame, rt.executor());
    auto st = tarnwick::setup_app(fresh, env);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(base.string()), std::string::npos) << st.message();
    EXPECT_FALSE(fresh.find_launcher());
    EXPECT_TRUE(hooks.empty());
    EXPECT_EQ(read_file(c.target / "ui-secret"), planted);
    EXPECT_FALSE(fs::exists(c.target / "migrated"));
    EXPECT_EQ(mode_of(c.target), 0777u);
  }
}

// A data folder beside the executable that another user made: its profile (whose log
// settings would choose where sing-box writes) never reaches the program.
TEST_F(SetupAppTest, AnotherUsersDataFolderIsRefused) {
  if (!other_user::can_become_another_user()) GTEST_SKIP() << "another user's folder needs root";
  const fs::path data = exe / "data";
  write(data / "profile.json", R"({"log":{"output":"/etc/passwd"},"outbounds":[]})");
  give_to_nobody(data / "profile.json");
  give_to_nobody(data);
  auto st = tarnwick::setup_app(app, env);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find(data.string()), std::string::npos) << st.message();
  EXPECT_FALSE(app.find_launcher());
  EXPECT_TRUE(hooks.empty());
}

// Files another user left in our folders while they were open to all are passed over: their
// secret is replaced by one of ours, their language and icon and profile are not read.
TEST_F(SetupAppTest, FilesOfAnotherUserInOurFoldersAreNotRead) {
  if (!other_user::can_become_another_user()) GTEST_SKIP() << "another user's file needs root";
  const std::string planted = "planted-secret-of-another-user";
  write(base / "ui-secret", planted);
  write(base / "lang", "en");
  write(base / "icons" / "game.png", "p");
  write(exe / "data" / "profile.json", R"({"outbounds":[]})");
  for (const auto& f : {base / "ui-secret", base / "lang", base / "icons" / "game.png", exe / "data" / "profile.json"})
    give_to_nobody(f);
  ASSERT_TRUE(tarnwick::setup_app(app, env).ok());
  auto& l = app.launcher();
  EXPECT_NE(l.ui_secret, planted);
  EXPECT_EQ(read_file(base / "ui-secret"), l.ui_secret);
  struct stat st {};
  ASSERT_EQ(::stat((base / "ui-secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  l.inner.with([](tarnwick::LauncherState& s) {
    EXPECT_EQ(s.lang, "my");
    EXPECT_TRUE(s.icons.empty());
    EXPECT_FALSE(s.profile_text.has_value());
  });
}

TEST_F(SetupAppTest, WithoutASignInTheStartIsLogin) {
  env.local_app_data.reset();
  write(exe / "data" / "profile.json", "not json");
  ASSERT_TRUE(tarnwick::setup_app(app, env).ok());
  app.launcher().inner.with([](tarnwick::LauncherState& s) {
    EXPECT_EQ(s.status, tarnwick::StatusWord::Login);
    EXPECT_EQ(s.lang, "my");
    EXPECT_TRUE(s.profile_text.has_value());
    EXPECT_FALSE(s.digest.has_value());
  });
}

TEST_F(SetupAppTest, WindowOrTrayFailureEndsSetup) {
  env.build_main_window = [this](const tarnwick::App&) -> base::Status {
    hooks.push_back("window");
    return base::error("no display");
  };
  auto st = tarnwick::setup_app(app, env);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "no display");
  EXPECT_EQ(hooks, (std::vector<std::string>{"window"}));

  launcher_test::TempDir other;
  env.app_data_dir = other.path();
  env.build_main_window = {};
  env.build_tray = [](const tarnwick::App&) -> base::Status { return base::error("no tray"); };
  tarnwick::App second(frame, rt.executor());
  st = tarnwick::setup_app(second, env);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "no tray");
  EXPECT_EQ(hooks, (std::vector<std::string>{"window", "tasks"}));
}

// A start killed while it ran leaves the run configuration (the relay login, the SOCKS password,
// the dashboard secret) and maybe a staged copy of it in the data folder: the next setup removes
// them before anything else runs, and leaves the folder's other files alone.
TEST_F(SetupAppTest, RunConfigurationLeftByAKilledStartIsRemoved) {
  const fs::path data = exe / "data";
  write(data / "run-config.json", "{\"secret\":\"s\"}");
  write(data / "profile.json", "{}");
  write(data / ".profile.json.7.0.tmp", "{}");
  write(data / "cache.db", "c");
  // A writer that dies between staging and committing, as a kill -9 leaves it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto staged = platform::fs::StagedFile::stage(data / "run-config.json", "{}", platform::fs::Access::OwnerOnly);
    ::_exit(staged.ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(data)) before.push_back(e.path().filename().string());
  ASSERT_EQ(before.size(), 5u);

  ASSERT_TRUE(tarnwick::setup_app(app, env).ok());
  std::set<std::string> after;
  for (const auto& e : fs::directory_iterator(data)) after.insert(e.path().filename().string());
  EXPECT_EQ(after, (std::set<std::string>{"profile.json", ".profile.json.7.0.tmp", "cache.db"}));
}

}  // namespace
