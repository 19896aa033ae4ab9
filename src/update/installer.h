// The newer installer: fetched into the data folder's "updates", proven against the signed
// manifest while it streams in, and started on the user's word once it is proven again. What
// the download and the start change in the launcher's state is the state's own
// (src/lib/updates.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/launch.h"
#include "platform/runtime/runtime.h"
#include "src/constants.h"
#include "src/settings.h"
#include "src/update/file_digest.h"
#include "src/update/manifest.h"

namespace tarnwick {

// "Tarnwick-Setup-<version>.exe", the version exactly as the manifest gives it.
std::string installer_file_name(std::string_view version);

// The download candidates in order: the copy beside the manifest source (only when `url`
// holds "/update/": the source followed by what comes after its first "/update/"), then `url`.
std::vector<std::string> download_candidates(std::string_view url, std::string_view manifest_source);

// The download percentage: min(100, received * 100 / total), rounded down.
std::uint8_t download_percent(std::uint64_t received, std::uint64_t total);

// A verified installer waiting to be run.
struct PendingInstaller {
  std::filesystem::path path;
  std::string sha256;  // lowercase hex, from the manifest

  bool operator==(const PendingInstaller&) const = default;
};

// Told every time the download percentage changes.
using DownloadProgress = std::function<void(std::uint8_t percent)>;

// Fetches `entry`'s installer into "updates" in `data_dir` (a file there that already has the
// signed digest is kept as it is) from the candidates in order, and proves it against the
// manifest; its path, or the failure text. A body longer than the signed size, or with another
// digest, leaves nothing behind.
platform::Task<base::Result<std::filesystem::path>> fetch_installer(Settings settings, std::filesystem::path data_dir,
                                                                    AppEntry entry, std::string manifest_source,
                                                                    std::chrono::seconds stall_limit,
                                                                    DownloadProgress progress);

// Proves the installer once more and starts it detached with "/S", "/UPDATE", "/R". Errors: the
// starter's, or "the update changed since it was downloaded".
base::Status start_installer(platform::process::ProcessStarter& starter, const PendingInstaller& installer);

}  // namespace tarnwick
