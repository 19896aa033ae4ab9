// The update check against three HTTPS stand-ins: sources, signatures, the rollback guard, the
// profile it installs or parks, and the phase guard.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/digest.h"
#include "base/encoding.h"
#include "src/lib/updates.h"
#include "src/runtime/digest.h"
#include "src/update/update.h"
#include "tests/update_support.h"

namespace {

using tarnwick::UpdatePhase;
using tools::Reply;
using tools::service::ManifestContent;

const std::string kProfileA = R"({"outbounds":[{"tag":"direct","type":"direct"}]})";
const std::string kProfileB = R"({"outbounds":[{"tag":"direct","type":"direct"},{"tag":"block","type":"block"}]})";

class UpdateCheck : public test_support::ServiceWorld {
 protected:
  ManifestContent content(std::string issued = "2025-03-01T00:00:00Z", std::string profile = kProfileA) {
    ManifestContent s;
    s.issued = std::move(issued);
    s.profile_config = std::move(profile);
    return s;
  }
  void check() { run(tarnwick::check_updates(app)); }
  std::filesystem::path data(std::string_view name) { return launcher->data_dir / name; }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (auto& m : delivered_of("update")) out.push_back(m["phase"]);
    return out;
  }
};

TEST_F(UpdateCheck, MissingAtTheFirstSourceGoodAtTheSecond) {
  const std::string doc = publish(api1, content());
  check();
  auto s = state();
  EXPECT_EQ(s.update_phase, UpdatePhase::Idle);
  EXPECT_EQ(s.update_message, std::nullopt);
  EXPECT_EQ(s.profile_text, kProfileA);
  EXPECT_EQ(s.digest, tarnwick::parse_profile_digest(kProfileA));
  EXPECT_EQ(test_support::read_file(data("profile.json")), kProfileA);
  EXPECT_EQ(test_support::read_file(data("last-issued")), "2025-03-01T00:00:00Z");
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "idle"}));
  EXPECT_EQ(delivered_of("state").size(), 1u);  // the changed profile is pushed once

  // The first source's missing manifest spares its signature; the update host is not asked.
  EXPECT_EQ(api0.requests().size(), 1u);
  EXPECT_EQ(api0.requests()[0].path(), "/update/manifest.json");
  ASSERT_EQ(api1.requests().size(), 2u);
  EXPECT_EQ(api1.requests()[1].path(), "/update/manifest.sig");
  EXPECT_EQ(api1.requests()[0].header("User-Agent"), "Tarnwick/1.1.8");
  EXPECT_EQ(update_host.requests().size(), 0u);
}

TEST_F(UpdateCheck, ABadSignatureAtTheFirstSourceLeavesTheNextItsTurn) {
  tools::service::ManifestSigner stranger;
  const std::string doc = tools::service::manifest_document(content("2025-03-01T00:00:00Z", kProfileB));
  api0.publish(doc, stranger.sign(doc));
  publish(api1, content());
  check();
  EXPECT_EQ(state().update_phase, UpdatePhase::Idle);
  EXPECT_EQ(state().profile_text, kProfileA);
}

TEST_F(UpdateCheck, EverySourceFailingGivesTheirTextsInOrder) {
  const std::string doc = tools::service::manifest_document(content());
  api1.publish(doc, base::base64_encode(signer.sign(doc)));  // the signature as Base64 text
  update_host.publish(doc, signer.sign(doc + "\n"));         // over the manifest plus a line end
  check();
  auto s = state();
  EXPECT_EQ(s.update_phase, UpdatePhase::Error);
  EXPECT_EQ(s.update_message, api0.base_url() + "/update/manifest.json: HTTP 404 Not Found / "
                              "manifest signature is malformed / manifest signature is not valid");
  EXPECT_EQ(s.profile_text, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(data("profile.json")));
  EXPECT_FALSE(std::filesystem::exists(data("last-issued")));
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "error"}));
}

TEST_F(UpdateCheck, AnUnreadableManifestOrWrongDigestChangesNothing) {
  struct Case {
    std::string name;
    std::string doc;
    std::string want_prefix;
  };
  auto bad_v2 = content("2025-03-01T00:00:00Z", kProfileB);
  bad_v2.profile_v2_config = kProfileA;
  bad_v2.profile_v2_sha256 = base::sha256_hex(kProfileB);
  auto upper = content("2025-03-01T00:00:00Z", kProfileB);
  upper.profile_sha256 = base::sha256_hex(kProfileB);
  for (auto& c : *upper.profile_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto bad_time = content("yesterday", kProfileB);
  auto negative = tools::service::manifest_document(content("2025-03-01T00:00:00Z", kProfileB));
  negative.replace(negative.find("\"size\":null"), 11, "\"size\":-1");
  // Signed as a whole: a reader that stopped at the NUL would take the first one.
  const std::string first = tools::service::manifest_document(content("2025-03-01T00:00:00Z", kProfileB));
  const std::string two = first + '\0' + tools::service::manifest_document(content("2025-04-01T00:00:00Z", kProfileB));
  const Case cases[] = {
      {"profileV2 digest", tools::service::manifest_document(bad_v2), "profile hash mismatch"},
      {"upper-case digest", tools::service::manifest_document(upper), "profile hash mismatch"},
      {"issued not RFC 3339", tools::service::manifest_document(bad_time), ""},
      {"negative size", negative, "manifest"},
      {"not JSON", "{\"issued\":", "manifest"},
      {"a second manifest after a NUL", two, "manifest: a NUL byte at offset " + std::to_string(first.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_state([&](tarnwick::LauncherState& s) {
      s.profile_text = kProfileA;
      s.update_phase = UpdatePhase::Idle;
      s.update_next = "9.9";
    });
    test_support::write_file(data("last-issued"), "2025-01-01T00:00:00Z");
    api0.publish(c.doc, signer.sign(c.doc));
    check();
    auto s = state();
    EXPECT_EQ(s.update_phase, UpdatePhase::Error);
    ASSERT_TRUE(s.update_message);
    EXPECT_TRUE(s.update_message->starts_with(c.want_prefix)) << *s.update_message;
    EXPECT_EQ(s.profile_text, kProfileA);
    EXPECT_EQ(s.update_next, "9.9");
    EXPECT_FALSE(std::filesystem::exists(data("profile.json")));
    EXPECT_EQ(test_support::read_file(data("last-issued")), "2025-01-01T00:00:00Z");
  }
}

TEST_F(UpdateCheck, RollbackGuardComparesInstants) {
  struct Case {
    const char* stored;
    const char* offered;
    bool accepted;
  };
  const Case cases[] = {
      {"2025-03-01T10:00:00+07:00", "2025-03-01T03:00:00Z", true},            // same instant
      {"2025-03-01T03:00:00Z", "2025-03-01T02:59:59.999999999Z", false},      // a nanosecond earlier
      {"2025-03-01T03:00:00Z", "2025-03-01T03:00:00.000000001Z", true},
      {"2025-03-01T03:00:00.0000000001Z", "2025-03-01T03:00:00Z", false},    // past the ninth digit
      {"2025-03-01T03:00:00.0000000001Z", "2025-03-01T03:00:00.00000000010Z", true},
      {"  2025-03-01T03:00:00Z\n", "2025-03-01T03:00:00Z", true},             // stored text is trimmed
      {"2025-03-01T03:00:01Z\n", "2025-03-01T03:00:00Z", false},
      {"not a time", "2020-01-01T00:00:00Z", true},                          // unparsable: passes
      {nullptr, "2020-01-01T00:00:00Z", true},                               // missing: passes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    std::filesystem::remove(data("last-issued"));
    if (c.stored) test_support::write_file(data("last-issued"), c.stored);
    with_state([](tarnwick::LauncherState& s) { s.update_phase = UpdatePhase::Idle; });
    publish(api0, content(c.offered));
    check();
    if (c.accepted) {
      EXPECT_EQ(state().update_phase, UpdatePhase::Idle);
      EXPECT_EQ(test_support::read_file(data("last-issued")), c.offered);  // byte for byte
    } else {
      EXPECT_EQ(state().update_message, "an older update was offered; ignored");
      EXPECT_EQ(test_support::read_file(data("last-issued")), c.stored);
    }
  }
}

TEST_F(UpdateCheck, TheSameManifestIsAcceptedTwice) {
  publish(api0, content());
  check();
  check();
  EXPECT_EQ(state().update_phase, UpdatePhase::Idle);
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "idle", "checking", "idle"}));
}

TEST_F(UpdateCheck, ProfileV2IsInstalledAndProfileOnlyChecked) {
  auto s = content("2025-03-01T00:00:00Z", kProfileA);
  s.profile_v2_config = kProfileB;
  publish(api0, s);
  check();
  EXPECT_EQ(state().profile_text, kProfileB);
  EXPECT_EQ(test_support::read_file(data("profile.json")), kProfileB);
}

TEST_F(UpdateCheck, AnUnchangedProfileWritesNothing) {
  with_state([](tarnwick::LauncherState& s) { s.profile_text = kProfileA; });
  publish(api0, content());
  check();
  EXPECT_FALSE(std::filesystem::exists(data("profile.json")));
  EXPECT_TRUE(delivered_of("state").empty());
  EXPECT_EQ(state().update_phase, UpdatePhase::Idle);
}

TEST_F(UpdateCheck, WhileBoostingIsWantedANewProfileIsParked) {
  const auto old_digest = tarnwick::parse_profile_digest(kProfileA);
  with_state([&](tarnwick::LauncherState& s) {
    s.profile_text = kProfileA;
    s.digest = old_digest;
    s.boost_wanted = true;
  });
  publish(api0, content("2025-03-01T00:00:00Z", kProfileB));
  check();
  auto st = state();
  EXPECT_EQ(st.pending_profile, kProfileB);
  EXPECT_EQ(st.profile_text, kProfileA);
  EXPECT_EQ(st.digest, old_digest);
  EXPECT_EQ(test_support::read_file(data("profile.json")), kProfileB);
  EXPECT_TRUE(delivered_of("state").empty());
  EXPECT_EQ(delivered_of("update").back()["profilePending"], true);
}

TEST_F(UpdateCheck, AProfileInstalledAtOnceSupersedesAnOlderParkedOne) {
  with_state([](tarnwick::LauncherState& s) {
    s.profile_text = kProfileA;
    s.pending_profile = kProfileB;  // parked while an earlier boost ran
  });
  const std::string newest = R"({"outbounds":[]})";
  publish(api0, content("2025-03-01T00:00:00Z", newest));
  check();
  auto st = state();
  EXPECT_EQ(st.profile_text, newest);
  EXPECT_FALSE(st.pending_profile);
  EXPECT_EQ(delivered_of("update").back()["profilePending"], false);
}

TEST_F(UpdateCheck, TwoChecksStartedTogetherDoOneCheck) {
  publish(api0, content());
  using namespace boost::asio::experimental::awaitable_operators;
  run([](tarnwick::App a) -> platform::Task<void> {
    co_await (tarnwick::check_updates(a) && tarnwick::check_updates(a));
  }(app));
  EXPECT_EQ(api0.requests_to("/update/manifest.json").size(), 1u);
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "idle"}));  // the second sent nothing
}

TEST_F(UpdateCheck, ACheckWhileDownloadingReturnsAtOnce) {
  publish(api0, content());
  with_state([](tarnwick::LauncherState& s) { s.update_phase = UpdatePhase::Downloading; });
  check();
  EXPECT_EQ(api0.requests().size(), 0u);
  EXPECT_TRUE(delivered_of("update").empty());
}

// An earlier check's download can take the phase between that check's end and this one's
// manifest: this check then neither ends the download's phase nor starts a second download.
TEST_F(UpdateCheck, ADownloadThatTookThePhaseMeanwhileIsLeftAlone) {
  auto newer = content();
  newer.version = "9.0.0";
  newer.url = update_host.update_base() + "Tarnwick-Setup-9.0.0.exe";
  newer.sha256 = std::string(64, 'a');
  const std::string doc = tools::service::manifest_document(newer);
  const std::string sig = signer.sign(doc);
  // The first source: the download takes the phase just as the signature goes out.
  tools::HttpTestServer source([&](const tools::RecordedRequest& r) {
    if (r.path() == "/update/manifest.json") return Reply::json(200, doc);
    if (r.path() == "/update/manifest.sig") {
      with_state([](tarnwick::LauncherState& s) {
        s.update_phase = UpdatePhase::Downloading;
        s.update_next = "9.0.0";
      });
      return Reply::text(200, sig, "application/octet-stream");
    }
    return Reply::text(404, "not here");
  });
  launcher->settings.api_bases[0] = source.base_url();
  check();

  auto s = state();
  EXPECT_EQ(s.update_phase, UpdatePhase::Downloading);
  EXPECT_EQ(s.update_message, std::nullopt);
  EXPECT_EQ(s.update_next, "9.0.0");
  EXPECT_EQ(s.profile_text, kProfileA);  // the profile is still applied
  EXPECT_EQ(source.requests().size(), 2u);
  EXPECT_TRUE(update_host.requests().empty());
  source.stop();
}

TEST_F(UpdateCheck, ReadyStaysReady) {
  auto newer = content("2025-03-01T00:00:00Z", kProfileB);
  newer.version = "9.0.0";
  newer.url = update_host.update_base() + "Tarnwick-Setup-9.0.0.exe";
  newer.sha256 = std::string(64, 'a');
  publish(api0, newer);
  const tarnwick::PendingInstaller ready{launcher->data_dir / "updates" / "Tarnwick-Setup-1.2.0.exe", "abc"};
  with_state([&](tarnwick::LauncherState& s) {
    s.update_phase = UpdatePhase::Ready;
    s.update_next = "1.2.0";
    s.pending_installer = ready;
    s.percent = 100;
  });
  check();
  auto s = state();
  EXPECT_EQ(s.update_phase, UpdatePhase::Ready);
  EXPECT_EQ(s.update_next, "1.2.0");
  EXPECT_EQ(s.update_message, std::nullopt);
  ASSERT_TRUE(s.pending_installer);
  EXPECT_EQ(s.pending_installer->path, ready.path);
  EXPECT_EQ(s.profile_text, kProfileB);  // profiles are still applied
  EXPECT_EQ(test_support::read_file(data("last-issued")), "2025-03-01T00:00:00Z");
  EXPECT_EQ(update_host.requests_to("/update/Tarnwick-Setup-9.0.0.exe").size(), 0u);
  EXPECT_EQ(phases(), (std::vector<std::string>{"ready", "ready"}));

  // A failing check while ready changes nothing either.
  api0.set_reply("/update/manifest.json", Reply::text(500, "down"));
  check();
  EXPECT_EQ(state().update_phase, UpdatePhase::Ready);
  EXPECT_EQ(state().update_message, std::nullopt);
}

TEST_F(UpdateCheck, OnlyANewerVersionIsOffered) {
  struct Case {
    const char* version;
    bool offered;
  };
  const Case cases[] = {{"1.1.8.0", true}, {"1.10", true}, {" 1.1.8 ", false}, {"1.01.8", false},
                        {"v2.0", false},   {"1.1.7", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    with_state([](tarnwick::LauncherState& s) {
      s.update_phase = UpdatePhase::Idle;
      s.update_next.reset();
    });
    auto s = content();
    s.version = c.version;  // no url: an offer fails at once with "the update has no download"
    publish(api0, s);
    check();
    if (c.offered) {
      EXPECT_EQ(state().update_phase, UpdatePhase::Error);
      EXPECT_EQ(state().update_message, "the update has no download");
    } else {
      EXPECT_EQ(state().update_phase, UpdatePhase::Idle);
      EXPECT_EQ(state().update_message, std::nullopt);
    }
  }
}

TEST_F(UpdateCheck, HourlyTaskRunsTheCheck) {
  publish(api0, content());
  check();
  EXPECT_EQ(state().profile_text, kProfileA);

  // The hourly loop sleeps before its first check. It runs the launcher's check: the
  // program's own here.
  launcher->updates = tarnwick::program_update_check();
  publish(api0, content("2025-03-02T00:00:00Z", kProfileB));
  auto handle = platform::spawn_abortable(rt.executor(), tarnwick::hourly_update_check(app, std::chrono::milliseconds(50)));
  test_common::wait_until([&] { return state().profile_text == kProfileB; });
  handle.abort();
  EXPECT_EQ(state().profile_text, kProfileB);
  EXPECT_TRUE(test_common::wait_until([&] { return handle.finished(); }));
}

}  // namespace
