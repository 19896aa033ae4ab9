#include "src/update/installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/digest.h"
#include "base/encoding.h"
#include "platform/fs/file.h"
#include "platform/http/http.h"
#include "src/constants.h"
#include "src/update/update.h"

namespace tarnwick {
namespace {

std::string system_error(const std::filesystem::path& path, int err) { return path.string() + ": " + platform::fs::system_message(err); }

// Removes every entry of the folder as a file; what cannot be listed or removed (sub-folders
// among them) is passed over.
void empty_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) ::unlink(it->path().c_str());
}

// The first candidate that answers 2xx; otherwise every candidate's failure, in order.
platform::Task<base::Result<platform::http::Response>> open_download(platform::http::Client client,
                                                                     std::vector<std::string> candidates,
                                                                     std::uint64_t limit) {
  std::string failures;
  for (const auto& candidate : candidates) {
    auto r = co_await client.get(candidate, limit);
    if (r && r->is_success()) co_return std::move(*r);
    if (!failures.empty()) failures += " / ";
    failures += r ? platform::http::status_failure_text(candidate, r->status()) : r.message();
  }
  co_return base::error("download: " + failures);
}

// What streaming the body into the part file gave: its digest, or why it stopped.
struct Streamed {
  std::string sha256;     // lowercase hex of what was written
  base::Status failed;    // a read or write error
  bool too_long = false;  // the body passed its limit
};

// The body into `fd`, hashed as it comes, with the percentage told whenever it changes.
platform::Task<Streamed> stream_body(platform::http::Response& response, int fd, std::filesystem::path part,
                                     std::uint64_t total, DownloadProgress progress) {
  Streamed out;
  base::Sha256 hash;
  std::uint64_t received = 0;
  std::uint8_t announced = 0;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) {
      out.failed = chunk.error();
      out.too_long = response.over_limit();
      break;
    }
    if (!*chunk) break;
    const std::string& data = **chunk;
    if (data.empty()) continue;
    if (const int err = platform::fs::write_all(fd, data); err != 0) {
      out.failed = base::error(system_error(part, err));
      break;
    }
    hash.update(data);
    received += data.size();
    const auto percent = download_percent(received, total);
    if (percent != announced) {
      announced = percent;
      if (progress) progress(percent);
    }
  }
  out.sha256 = base::hex_lower(hash.finish());
  co_return out;
}

}  // namespace

platform::Task<base::Result<std::filesystem::path>> fetch_installer(Settings settings, std::filesystem::path data_dir,
                                                                    AppEntry entry, std::string source,
                                                                    std::chrono::seconds stall_limit,
                                                                    DownloadProgress progress) {
  if (!entry.url || !entry.sha256) co_return base::error("the update has no download");
  const std::string& want = *entry.sha256;

  const auto dir = data_dir / UPDATES_DIR;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) co_return base::error(dir.string() + ": " + ec.message());

  const auto installer = dir / installer_file_name(entry.version);
  // Named, not written inside the co_await: g++ 12 destroys a lambda temporary there twice.
  auto hash_existing = [installer] { return sha256_file_hex(installer); };
  auto existing = co_await platform::run_blocking(std::move(hash_existing));
  if (existing && *existing && **existing == want) co_return installer;

  empty_folder(dir);

  platform::http::ClientOptions options;
  options.connect_timeout = UPDATE_TIMEOUT;
  options.stall_timeout = stall_limit;
  options.user_agent = update_user_agent();
  options.max_redirects = 10;
  options.ca_file = settings.ca_file;
  auto client = platform::http::Client::build(options);
  if (!client) co_return client.error();

  // A body longer than the signed size cannot be the signed installer.
  const std::uint64_t limit = entry.size.value_or(INSTALLER_UNSIZED_LIMIT);
  auto response = co_await open_download(*client, download_candidates(*entry.url, source), limit);
  if (!response) co_return response.error();
  const std::uint64_t total = entry.size ? *entry.size : response->content_length().value_or(0);

  auto part = installer;
  part.replace_extension("part");
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) co_return base::error(system_error(part, errno));
  const Streamed streamed = co_await stream_body(*response, fd, part, total, std::move(progress));
  const int close_rc = ::close(fd);
  if (!streamed.failed && !streamed.too_long) co_return streamed.failed.error();
  if (close_rc != 0 && !streamed.too_long) co_return base::error(system_error(part, errno));

  if (streamed.too_long || streamed.sha256 != want) {
    ::unlink(part.c_str());
    co_return base::error("the downloaded update does not match the signed manifest");
  }
  std::filesystem::rename(part, installer, ec);
  if (ec) co_return base::error(part.string() + ": " + ec.message());
  co_return installer;
}

std::string installer_file_name(std::string_view version) {
  return "Tarnwick-Setup-" + std::string(version) + ".exe";
}

std::vector<std::string> download_candidates(std::string_view url, std::string_view manifest_source) {
  std::vector<std::string> out;
  constexpr std::string_view marker = "/update/";
  if (auto at = url.find(marker); at != std::string_view::npos)
    out.push_back(std::string(manifest_source) + std::string(url.substr(at + marker.size())));
  out.emplace_back(url);
  return out;
}

std::uint8_t download_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) total = 1;
  // Wide enough that received * 100 never wraps.
  __extension__ using Wide = unsigned __int128;
  const Wide scaled = static_cast<Wide>(received) * 100 / total;
  return static_cast<std::uint8_t>(scaled >= 100 ? 100 : scaled);
}

base::Status start_installer(platform::process::ProcessStarter& starter, const PendingInstaller& installer) {
  auto digest = sha256_file_hex(installer.path);
  if (!digest || *digest != installer.sha256) return base::error("the update changed since it was downloaded");
  return starter.start_detached(installer.path, {"/S", "/UPDATE", "/R"});
}

}  // namespace tarnwick
