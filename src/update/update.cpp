#include "src/update/update.h"

#include <filesystem>

#include "base/text.h"
#include "base/time.h"
#include "platform/fs/file.h"
#include "src/runtime/digest.h"
#include "src/state/launcher.h"
#include "src/state/state.h"
#include "src/update/fetch.h"
#include "src/update/installer.h"
#include "src/update/signature.h"
#include "src/update/version.h"

namespace tarnwick {
namespace {

// What the check keeps of an accepted manifest.
struct Accepted {
  Manifest manifest;
  std::string source;
};

// Steps that decide whether the manifest is accepted; the state is not touched.
platform::Task<base::Result<Accepted>> manifest_stage(Settings settings, std::filesystem::path data_dir) {
  platform::http::ClientOptions options;
  options.timeout = UPDATE_TIMEOUT;
  options.user_agent = update_user_agent();
  options.max_redirects = 10;
  options.ca_file = settings.ca_file;
  auto client = platform::http::Client::build(options);
  if (!client) co_return client.error();

  auto signed_manifest =
      co_await fetch_signed_manifest(*client, manifest_sources(settings), settings.manifest_key);
  if (!signed_manifest) co_return signed_manifest.error();

  auto manifest = parse_manifest(signed_manifest->bytes);
  if (!manifest) co_return manifest.error();
  if (auto digests = check_profile_digests(*manifest); !digests) co_return digests.error();

  const auto last_issued_path = data_dir / LAST_ISSUED_FILE;
  if (auto guard = check_not_older(manifest->issued, platform::fs::read_file(last_issued_path)); !guard)
    co_return guard.error();
  // Kept byte for byte as the manifest gave it; written (best effort) even while an installer
  // is ready.
  (void)platform::fs::write_file_atomic(last_issued_path, manifest->issued);

  co_return Accepted{std::move(*manifest), std::move(signed_manifest->source)};
}

}  // namespace

std::string update_user_agent() { return std::string(PRODUCT_NAME) + "/" + std::string(PROGRAM_VERSION); }

std::vector<std::string> manifest_sources(const Settings& settings) {
  std::vector<std::string> sources;
  for (const auto& base : settings.api_bases) sources.push_back(base + "/update/");
  sources.push_back(settings.update_base);
  return sources;
}

platform::Task<base::Result<SignedManifest>> fetch_signed_manifest(platform::http::Client client,
                                                                   std::vector<std::string> sources,
                                                                   std::string manifest_key) {
  std::string failures;
  auto note = [&failures](const std::string& text) {
    if (!failures.empty()) failures += " / ";
    failures += text;
  };
  for (const auto& source : sources) {
    auto manifest = co_await fetch_bytes(client, source + "manifest.json", MANIFEST_ANSWER_LIMIT);
    if (!manifest) {
      note(manifest.message());
      continue;
    }
    auto signature = co_await fetch_bytes(client, source + "manifest.sig", SIGNATURE_ANSWER_LIMIT);
    if (!signature) {
      note(signature.message());
      continue;
    }
    if (auto verified = verify_manifest_signature(base::as_bytes(*manifest), base::as_bytes(*signature), manifest_key);
        !verified) {
      note(verified.message());
      continue;
    }
    co_return SignedManifest{std::move(*manifest), source};
  }
  co_return base::error(failures);
}

base::Status check_not_older(std::string_view issued, const std::optional<std::string>& last_issued) {
  auto offered = base::parse_rfc3339(issued);
  if (!offered) return offered.error();
  if (!last_issued) return {};
  auto stored = base::parse_rfc3339(base::trim(*last_issued));
  if (stored && *offered < *stored) return base::error("an older update was offered; ignored");
  return {};
}

platform::Task<void> check_updates(App app) {
  Launcher& launcher = app.launcher();

  // The guard: the test and the change to "checking" in one critical section. A check that
  // finds an installer ready leaves the phase to it and only applies profiles.
  bool owns_phase = false;
  {
    auto state = launcher.inner.lock();
    if (state->update_phase == UpdatePhase::Checking || state->update_phase == UpdatePhase::Downloading) co_return;
    if (state->update_phase != UpdatePhase::Ready) {
      state->update_phase = UpdatePhase::Checking;
      owns_phase = true;
    }
  }
  push_update_status(app);

  auto stage = co_await manifest_stage(launcher.settings, launcher.data_dir);

  std::optional<AppEntry> offer;
  bool profile_replaced = false;
  {
    auto state = launcher.inner.lock();
    // Only a check whose "checking" still stands may end the phase or offer an installer: an
    // earlier check's download may have taken the phase while this one fetched its manifest.
    const bool phase_free = owns_phase && state->update_phase == UpdatePhase::Checking;
    if (!stage) {
      if (phase_free) {
        state->update_phase = UpdatePhase::Error;
        state->update_message = stage.message();
      }
    } else {
      const Manifest& manifest = stage->manifest;
      if (phase_free) {
        state->update_phase = UpdatePhase::Idle;
        state->update_message.reset();
        if (is_newer_version(manifest.app.version, PROGRAM_VERSION)) offer = manifest.app;
      }
      const std::string& chosen = chosen_profile_text(manifest);
      if (!state->profile_text || *state->profile_text != chosen) {
        // Best effort: a failed write only means the older file is read at the next start.
        (void)platform::fs::write_file_atomic(launcher.data_dir / PROFILE_FILE, chosen);
        if (state->boost_wanted) {
          // Installed by the next boost start, so a running tunnel keeps the profile it has.
          state->pending_profile = chosen;
        } else {
          state->digest = parse_profile_digest(chosen);
          state->profile_text = chosen;
          // A profile parked by an earlier boost is older than this one; left in place, the
          // next boost start would install it over the newer profile.
          state->pending_profile.reset();
          profile_replaced = true;
        }
      }
    }
  }
  push_update_status(app);
  if (profile_replaced) push_state(app);

  if (!offer) co_return;
  co_await download_installer(app, std::move(*offer), std::move(stage->source));
}

platform::Task<void> hourly_update_check(App app, platform::Clock::duration period) {
  for (;;) {
    co_await platform::sleep_for(period);
    if (!app.find_launcher()) continue;
    co_await check_updates(app);
  }
}

}  // namespace tarnwick
