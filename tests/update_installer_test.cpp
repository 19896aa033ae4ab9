// The installer download, its proof and its start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "base/digest.h"
#include "platform/process/launch.h"
#include "src/lib/updates.h"
#include "src/update/installer.h"
#include "src/update/update.h"
#include "tests/update_support.h"

namespace {

using tarnwick::StatusWord;
using tarnwick::UpdatePhase;
using tools::Reply;
using tools::service::ManifestContent;

}  // namespace

namespace test_support {
// One announced update message reduced to its phase and percent. The defaulted equality lets whole
// progress sequences be compared with EXPECT_EQ.
struct Progress {
  std::string phase;
  unsigned percent;
  bool operator==(const Progress&) const = default;
};
// gtest looks this up by argument-dependent lookup in the type's namespace, so failing Progress
// values print as "phase percent" and not as raw bytes.
inline void PrintTo(const Progress& p, std::ostream* os) { *os << p.phase << " " << p.percent; }
}  // namespace test_support

namespace {

// Fixture for the download tests, built on ServiceWorld. It adds one installer payload, a builder
// for signed offers of it, and readers for the announced progress and the contents of the updates
// folder.
class Installer : public test_support::ServiceWorld {
 protected:
  // 300 KiB, so the body arrives in several chunks.
  std::string payload = [] {
    std::string s;
    // Each appended line carries its own counter, so the content never repeats. The loop stops at
    // the first length of at least 300 KiB.
    for (int i = 0; s.size() < 300 * 1024; ++i) s += "installer block " + std::to_string(i) + "\n";
    return s;
  }();
  // The file name the installer is expected under, both on the hosts beneath "/update/" and in
  // updates_dir().
  std::string name = "Tarnwick-Setup-1.2.0.exe";
  std::filesystem::path updates_dir() { return launcher->data_dir / "updates"; }

  // Builds a 1.2.0 offer whose size and sha256 are computed from payload, so a download of exactly
  // payload passes both checks. A nullopt url gives an offer without a download link.
  ManifestContent offer(std::optional<std::string> url) {
    ManifestContent s;
    s.version = "1.2.0";
    s.notes = "faster";
    s.url = std::move(url);
    s.size = payload.size();
    s.sha256 = base::sha256_hex(payload);
    return s;
  }
  // Runs the whole update check to completion through block_on, so the state and the delivered
  // messages are settled when this returns.
  void check() { run(tarnwick::check_updates(app)); }

  using Progress = test_support::Progress;
  // Reads every "update" message delivered to the frame, in delivery order, keeping only its
  // "phase" and "percent" fields.
  std::vector<Progress> progress() {
    std::vector<Progress> out;
    for (auto& m : delivered_of("update")) out.push_back({m["phase"], m["percent"]});
    return out;
  }
  std::vector<unsigned> download_percents() {
    std::vector<unsigned> out;
    for (auto& p : progress())
      if (p.phase == "downloading") out.push_back(p.percent);
    return out;
  }
  // Lists only the direct entries of updates_dir(), files and sub-folders alike, without
  // descending. directory_iterator throws if the folder is missing, so callers use it only where
  // the folder must exist.
  std::set<std::string> folder() {
    std::set<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(updates_dir())) out.insert(e.path().filename().string());
    return out;
  }
};


// api0 serves the manifest but not the installer, so the first candidate fails and the update
// host's copy named by "url" is fetched.
TEST_F(Installer, BesideTheManifestFirstThenUrl) {
  // The manifest comes from the first API base, which has no installer: the update host's copy
  // at "url" is used.
  update_host.put_file("/update/" + name, payload);
  publish(api0, offer(update_host.update_base() + name));
  check();
  auto s = state();
  ASSERT_EQ(s.update_phase, UpdatePhase::Ready) << s.update_message.value_or("");
  ASSERT_TRUE(s.pending_installer);
  EXPECT_EQ(s.pending_installer->path, updates_dir() / name);
  EXPECT_EQ(s.pending_installer->sha256, base::sha256_hex(payload));
  EXPECT_EQ(s.update_next, "1.2.0");
  EXPECT_EQ(s.update_notes, "faster");
  EXPECT_EQ(s.update_message, std::nullopt);
  EXPECT_EQ(s.percent, 100);
  EXPECT_EQ(test_support::read_file(updates_dir() / name), payload);
  EXPECT_EQ(folder(), (std::set<std::string>{name}));
  // api0 is asked exactly once for a copy beside its manifest before the url is tried.
  EXPECT_EQ(api0.requests_to("/update/" + name).size(), 1u);
  ASSERT_EQ(update_host.requests_to("/update/" + name).size(), 1u);
  EXPECT_EQ(update_host.requests_to("/update/" + name)[0].header("User-Agent"), "Tarnwick/1.1.8");
  // The last announcement closes the download at ready, 100.
  EXPECT_EQ(progress().back(), (Progress{"ready", 100}));

  // The copy beside the manifest wins when it is there.
  api0.put_file("/update/" + name, payload);
  // Removing the folder and resetting the phase makes the next check start over, with no intact
  // file to reuse.
  std::filesystem::remove_all(updates_dir());
  with_state([](tarnwick::LauncherState& st) { st.update_phase = UpdatePhase::Idle; });
  check();
  EXPECT_EQ(state().update_phase, UpdatePhase::Ready);
  // The count is still one from the first round, so this round was served by api0's copy.
  EXPECT_EQ(update_host.requests_to("/update/" + name).size(), 1u);  // not asked again
}

TEST_F(Installer, AUrlWithoutUpdateIsFetchedUnchanged) {
  api1.put_file("/files/setup.exe", payload);
  publish(api0, offer(api1.base_url() + "/files/setup.exe"));
  check();
  EXPECT_EQ(state().update_phase, UpdatePhase::Ready);
  // Two requests, and neither is for the installer: with no "/update/" in the url, api0 is never
  // tried.
  EXPECT_EQ(api0.requests().size(), 2u);  // manifest and signature only
  EXPECT_EQ(tarnwick::download_candidates("https://x/files/a.exe", "https://m/update/"),
            (std::vector<std::string>{"https://x/files/a.exe"}));
  EXPECT_EQ(tarnwick::download_candidates("https://x/a/update/b/update/c.exe", "https://m/update/"),
            (std::vector<std::string>{"https://m/update/b/update/c.exe", "https://x/a/update/b/update/c.exe"}));
}

// A file with the signed digest already in place is taken as is. Neither host is asked, and
// unrelated files stay.
TEST_F(Installer, AnIntactFileIsReusedWithoutARequest) {
  std::filesystem::create_directories(updates_dir());
  test_support::write_file(updates_dir() / name, payload);
  test_support::write_file(updates_dir() / "Tarnwick-Setup-1.0.0.exe", "old");
  publish(api0, offer(update_host.update_base() + name));
  check();
  EXPECT_EQ(state().update_phase, UpdatePhase::Ready);
  EXPECT_EQ(update_host.requests().size(), 0u);
  EXPECT_EQ(api0.requests_to("/update/" + name).size(), 0u);
  EXPECT_EQ(folder(), (std::set<std::string>{name, "Tarnwick-Setup-1.0.0.exe"}));  // not emptied
  // With nothing fetched, the downloading phase is announced only at 0 before ready jumps to 100.
  EXPECT_EQ(progress(), (std::vector<Progress>{{"checking", 0}, {"idle", 0}, {"downloading", 0}, {"ready", 100}}));
}

// A file under the installer's name with the wrong content causes every file in the folder to be
// deleted before the fresh download. This includes other installers and .part files.
TEST_F(Installer, AChangedFileEmptiesTheFolder) {
  std::filesystem::create_directories(updates_dir() / "keep-me");
  test_support::write_file(updates_dir() / name, "tampered");
  test_support::write_file(updates_dir() / "Tarnwick-Setup-1.0.0.exe", "old");
  test_support::write_file(updates_dir() / "Tarnwick-Setup-1.1.0.part", "partial");
  update_host.put_file("/update/" + name, payload);
  publish(api0, offer(update_host.update_base() + name));
  check();
  EXPECT_EQ(state().update_phase, UpdatePhase::Ready);
  EXPECT_EQ(folder(), (std::set<std::string>{name, "keep-me"}));  // sub-folders are passed over
  EXPECT_EQ(test_support::read_file(updates_dir() / name), payload);
}

// Both candidates return 404, so the download fails as a whole.
TEST_F(Installer, BothCandidatesFailing) {
  publish(api0, offer(update_host.update_base() + name));
  check();
  auto s = state();
  EXPECT_EQ(s.update_phase, UpdatePhase::Error);
  // The message joins each candidate's error with " / " in the order tried, api0 first.
  // update_next is cleared while the notes from the manifest stay.
  EXPECT_EQ(s.update_message, "download: " + api0.base_url() + "/update/" + name + ": HTTP 404 Not Found / " +
                                  update_host.base_url() + "/update/" + name + ": HTTP 404 Not Found");
  EXPECT_EQ(s.update_next, std::nullopt);
  EXPECT_EQ(s.update_notes, "faster");
  EXPECT_FALSE(s.pending_installer);
}

TEST_F(Installer, PercentagesAreAnnouncedOnlyWhenTheyChange) {
  // Three pieces of 75 KiB, 75 KiB and the 150 KiB rest, with 30 ms pauses, so progress can be
  // announced between chunks. announce_length sets the length the reply declares, or none.
  auto streamed = [&](std::optional<std::uint64_t> length) {
    Reply r;
    r.status = 200;
    r.pieces = {payload.substr(0, 75 * 1024), payload.substr(75 * 1024, 75 * 1024), payload.substr(150 * 1024)};
    r.pause = std::chrono::milliseconds(30);
    r.announce_length = length;
    return r;
  };
  struct Case {
    std::string name;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> announced;
    std::vector<unsigned> want_first;  // the downloading percentages begin so
    unsigned want_last;
  };
  // Worked numbers: for "size too large" the total is 4 × payload, so the full body reaches only
  // payload / (4 × payload) = 25.
  const Case cases[] = {
      // No size and no announced length: the total is 1, so the first chunk gives 100.
      {"unknown length", std::nullopt, std::nullopt, {0, 100}, 100},
      // A size larger than the file: the percentage stays below 100 until the end.
      {"size too large", payload.size() * 4, payload.size(), {0}, 25},
      {"announced length", std::nullopt, payload.size(), {0}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the frame's records keeps one case's progress out of the next case's list.
    frame->clear_records();
    std::filesystem::remove_all(updates_dir());
    with_state([](tarnwick::LauncherState& st) { st.update_phase = UpdatePhase::Idle; });
    update_host.set_reply("/update/" + name, streamed(c.announced));
    auto s = offer(update_host.update_base() + name);
    s.size = c.size;
    publish(api0, s);
    check();
    ASSERT_EQ(state().update_phase, UpdatePhase::Ready) << state().update_message.value_or("");
    auto p = download_percents();
    ASSERT_GE(p.size(), c.want_first.size());
    EXPECT_EQ(std::vector<unsigned>(p.begin(), p.begin() + static_cast<long>(c.want_first.size())), c.want_first);
    EXPECT_EQ(p.back(), c.want_last);
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    EXPECT_EQ(std::adjacent_find(p.begin() + 1, p.end()), p.end()) << "a percentage announced twice";
    // Only "unknown length" expects two leading values. Once 100 is reached on the first chunk,
    // later chunks announce nothing new.
    if (c.want_first.size() == 2) {
      EXPECT_EQ(p.size(), 2u);
    }
  }
}

// download_percent(done, total) rounds down and caps at 100. 999 of 1000 gives 99, not 100, and
// 5000 of 1000 gives 100.
TEST_F(Installer, PercentArithmetic) {
  EXPECT_EQ(tarnwick::download_percent(0, 1), 0);
  EXPECT_EQ(tarnwick::download_percent(1, 1), 100);
  EXPECT_EQ(tarnwick::download_percent(999, 1000), 99);
  EXPECT_EQ(tarnwick::download_percent(5000, 1000), 100);
  EXPECT_EQ(tarnwick::download_percent(UINT64_MAX - 1, UINT64_MAX), 99);  // no wrap-around
}

// Uppercasing the signed hex digest makes it differ from the lowercase digest of the body. The
// comparison is exact, so the download is refused and its partial file deleted, leaving the folder
// empty.
TEST_F(Installer, ADigestMismatchRemovesThePartFile) {
  update_host.put_file("/update/" + name, payload);
  auto s = offer(update_host.update_base() + name);
  for (auto& c : *s.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish(api0, s);
  check();
  auto st = state();
  EXPECT_EQ(st.update_phase, UpdatePhase::Error);
  EXPECT_EQ(st.update_message, "the downloaded update does not match the signed manifest");
  EXPECT_EQ(st.update_next, std::nullopt);
  EXPECT_TRUE(folder().empty());
  EXPECT_EQ(update_host.requests_to("/update/" + name).size(), 1u);  // only after the whole download
}

// The signed size is the most the download takes: a longer body, even an endless one, cannot be
// the signed installer. It is cut off there and its partial file removed.
TEST_F(Installer, ABodyLongerThanTheSignedSizeIsRefused) {
  // The payload followed by 64 KiB blocks of 'x' repeated without end.
  Reply endless;
  endless.status = 200;
  endless.pieces = {payload};
  endless.endless = std::string(64 * 1024, 'x');
  struct Case {
    std::string name;
    Reply reply;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"the file is larger", Reply::text(200, payload, "application/octet-stream"), payload.size() / 4},
      {"an endless body", endless, payload.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_state([](tarnwick::LauncherState& st) { st.update_phase = UpdatePhase::Idle; });
    update_host.set_reply("/update/" + name, c.reply);
    // AppEntry fields in order: version, url, size, notes, sha256. download_installer is called
    // directly with api0's update base as the base for candidates, skipping the manifest check.
    auto entry = tarnwick::AppEntry{"1.2.0", update_host.update_base() + name, c.size, std::nullopt,
                                    base::sha256_hex(payload)};
    run(tarnwick::download_installer(app, entry, api0.update_base()));
    auto st = state();
    EXPECT_EQ(st.update_phase, UpdatePhase::Error);
    EXPECT_EQ(st.update_message, "the downloaded update does not match the signed manifest");
    EXPECT_FALSE(st.pending_installer);
    EXPECT_TRUE(folder().empty());
  }
}

// An offer needs both a url and a sha256. Lacking either gives the same error, and nothing is
// written to disk.
TEST_F(Installer, AnOfferWithoutADownload) {
  struct Case {
    std::optional<std::string> url;
    bool sha;
    std::string version;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, true, "1.2.0", "the update has no download"},
      {"https://x/update/a.exe", false, "1.2.0", "the update has no download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    with_state([](tarnwick::LauncherState& st) { st.update_phase = UpdatePhase::Idle; });
    auto s = offer(c.url);
    s.version = c.version;
    if (!c.sha) s.sha256.reset();
    publish(api0, s);
    check();
    EXPECT_EQ(state().update_phase, UpdatePhase::Error);
    EXPECT_EQ(state().update_message, c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(updates_dir()));
}

// One byte arrives, then the body stalls. The one-second limit passed to download_installer ends
// the wait, and the error names the host that stalled.
TEST_F(Installer, ABodyThatStallsFailsAfterTheLimit) {
  Reply stalled;
  stalled.status = 200;
  stalled.pieces = {payload.substr(0, 1)};
  stalled.announce_length = payload.size();
  stalled.stall = true;
  update_host.set_reply("/update/" + name, stalled);
  auto entry = tarnwick::AppEntry{"1.2.0", update_host.update_base() + name, payload.size(), std::nullopt,
                                  base::sha256_hex(payload)};
  run(tarnwick::download_installer(app, entry, api0.update_base(), std::chrono::seconds(1)));
  auto s = state();
  EXPECT_EQ(s.update_phase, UpdatePhase::Error);
  ASSERT_TRUE(s.update_message);
  EXPECT_NE(s.update_message->find(update_host.base_url()), std::string::npos) << *s.update_message;
  // Unlike a digest mismatch, a stall leaves the partial file behind, under the .part name.
  EXPECT_EQ(folder(), (std::set<std::string>{"Tarnwick-Setup-1.2.0.part"}));  // the partial file stays
}

// Fixture for starting a downloaded installer: it sets up a ready update and a boosting session,
// then checks what install_update leaves behind.
class Install : public Installer {
 protected:
  const std::string dashboard = "http://127.0.0.1:9090/ui/";
  const std::string local_page{tarnwick::LOCAL_PAGE_URL};

  // Puts payload on disk and records it as the pending installer with its digest, as a finished
  // download would.
  void make_ready() {
    std::filesystem::create_directories(updates_dir());
    test_support::write_file(updates_dir() / name, payload);
    with_state([&](tarnwick::LauncherState& s) {
      s.update_phase = UpdatePhase::Ready;
      s.update_next = "1.2.0";
      s.pending_installer = tarnwick::PendingInstaller{updates_dir() / name, base::sha256_hex(payload)};
    });
  }
  // Boosting as the install finds it: wanted and "on" with a sign-in, the window on the
  // dashboard copy; the page's records start here.
  void boosting() {
    with_state([](tarnwick::LauncherState& s) {
      s.saved_login = tarnwick::SavedLogin{"player@example.com", "u-17", "se:cret"};
      s.boost_wanted = true;
      s.status = StatusWord::On;
    });
    // The records are cleared after the dashboard is set, so navigations() later shows only what
    // install_update itself does.
    frame->set_url(dashboard);
    frame->clear_records();
  }
  // What the stop leaves: boosting not wanted, "off", and the local page shown again.
  void expect_stopped() {
    auto s = state();
    EXPECT_FALSE(s.boost_wanted);
    EXPECT_EQ(s.status, StatusWord::Off);
    // Exactly one navigation, to the local page, is expected.
    EXPECT_EQ(frame->navigations(), (std::vector<std::string>{local_page}));
  }
};

TEST_F(Install, StopsTheBoostStartsTheInstallerAndExits) {
  make_ready();
  boosting();
  tarnwick::install_update(app);
  expect_stopped();
  ASSERT_EQ(starter->starts().size(), 1u);
  EXPECT_EQ(starter->starts()[0].program, updates_dir() / name);
  // The installer is started once, from its download path with these three arguments, and the
  // program then exits with code 0.
  EXPECT_EQ(starter->starts()[0].args, (std::vector<std::string>{"/S", "/UPDATE", "/R"}));
  EXPECT_EQ(frame->exit_code(), 0);
}

// Without a pending installer, install_update changes nothing, and not even a message is
// delivered.
TEST_F(Install, WithoutAPendingInstallerNothingHappens) {
  boosting();
  tarnwick::install_update(app);
  // Not stopped: still wanted and "on", the dashboard still shown.
  EXPECT_TRUE(state().boost_wanted);
  EXPECT_EQ(state().status, StatusWord::On);
  EXPECT_TRUE(frame->navigations().empty());
  EXPECT_TRUE(starter->starts().empty());
  EXPECT_TRUE(frame->delivered().empty());
}

TEST_F(Install, AFileChangedOrGoneSinceTheDownload) {
  // Runs once with the installer deleted and once with a byte appended. Either way the digest
  // check fails and nothing is started.
  for (bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "deleted" : "changed");
    make_ready();
    boosting();
    if (remove)
      std::filesystem::remove(updates_dir() / name);
    else
      test_support::write_file(updates_dir() / name, payload + "x");
    tarnwick::install_update(app);
    auto s = state();
    EXPECT_EQ(s.update_phase, UpdatePhase::Error);
    EXPECT_EQ(s.update_message, "the update changed since it was downloaded");
    EXPECT_FALSE(s.pending_installer);
    // update_next survives the failure while pending_installer is cleared.
    EXPECT_EQ(s.update_next, "1.2.0");
    EXPECT_TRUE(starter->starts().empty());
    EXPECT_EQ(frame->exit_code(), std::nullopt);
    EXPECT_EQ(delivered_of("update").back()["phase"], "error");
    // Stopped before the proof, each time: the stop's state push comes before the failure.
    expect_stopped();
    EXPECT_EQ(delivered_types(), (std::vector<std::string>{"state", "update"}));
  }
}

// The starter's failure text becomes the update message verbatim, the pending installer is
// dropped, and no exit is requested.
TEST_F(Install, AStartFailureKeepsTheProgramRunning) {
  make_ready();
  starter->fail_with("/x: Permission denied");
  tarnwick::install_update(app);
  EXPECT_EQ(state().update_phase, UpdatePhase::Error);
  EXPECT_EQ(state().update_message, "/x: Permission denied");
  EXPECT_FALSE(state().pending_installer);
  EXPECT_EQ(frame->exit_code(), std::nullopt);
}

TEST(ProcessStarter, StartsTheProgramDetachedWithItsArguments) {
  const test_common::TempDir temp;
  const auto& dir = temp.path();
  const auto script = dir / "Tarnwick-Setup-1.2.0.exe";
  const auto out = dir / "args";
  // The script writes its arguments, each followed by '|', to a .tmp file, then renames it. The
  // waiting loop therefore never sees a half-written file.
  test_support::write_file(script, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + out.string() + ".tmp'\nmv '" +
                                       out.string() + ".tmp' '" + out.string() + "'\n");
  ::chmod(script.c_str(), 0600);  // as the download leaves it
  auto starter = platform::process::make_process_starter();
  ASSERT_TRUE(starter->start_detached(script, {"/S", "/UPDATE", "/R"}));
  test_common::wait_until([&] { return std::filesystem::exists(out); });
  EXPECT_EQ(test_support::read_file(out), "/S|/UPDATE|/R|");
  // The file had no execute bit before the start; the test expects the starter to have set one for
  // the owner.
  EXPECT_NE(std::filesystem::status(script).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);

  // A missing program fails the start, and the message names the file.
  auto missing = starter->start_detached(dir / "missing.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.message().find("missing.exe"), std::string::npos);
}

}  // namespace
