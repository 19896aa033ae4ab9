#include "src/update/update.h"

#include <filesystem>

#include "base/text.h"
#include "base/time.h"
#include "platform/fs/file.h"
#include "src/update/fetch.h"
#include "src/update/signature.h"
#include "src/update/version.h"

namespace tarnwick {

platform::Task<base::Result<AcceptedManifest>> accept_manifest(Settings settings, std::filesystem::path data_dir) {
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

  co_return AcceptedManifest{std::move(*manifest), std::move(signed_manifest->source)};
}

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

}  // namespace tarnwick
