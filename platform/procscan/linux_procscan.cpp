// /proc as the process list. Every read may race with a process ending; a process whose entry
// vanishes or cannot be read is left out.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>

#include "platform/fs/file.h"
#include "platform/procscan/procscan.h"

namespace platform {
namespace {

std::optional<int> parse_pid(const char* name) {
  if (*name == '\0') return std::nullopt;
  long value = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + (*c - '0');
    if (value > 0x7fffffff) return std::nullopt;
  }
  return static_cast<int>(value);
}

std::optional<std::string> read_link(const std::filesystem::path& link) {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

class LinuxProcessSource : public ProcessSource {
 public:
  explicit LinuxProcessSource(std::filesystem::path root) : root_(std::move(root)) {}

  int own_pid() const override { return static_cast<int>(::getpid()); }

  std::vector<ProcessImage> snapshot() const override {
    std::vector<int> pids;
    if (DIR* dir = ::opendir(root_.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        if (auto pid = parse_pid(entry->d_name)) pids.push_back(*pid);
      }
      ::closedir(dir);
    }
    std::sort(pids.begin(), pids.end());

    std::vector<ProcessImage> out;
    out.reserve(pids.size());
    for (int pid : pids) {
      const auto proc = root_ / std::to_string(pid);
      // Kernel threads and zombies have no image; other users' processes cannot be read
      // without the rights to.
      auto image = read_link(proc / "exe");
      if (!image) continue;
      ProcessImage p{.pid = pid, .image = std::move(*image), .wine = false};
      if (is_wine_loader(p.image)) {
        auto cmdline = fs::read_file(proc / "cmdline");
        if (!cmdline) continue;
        std::string first = cmdline->substr(0, cmdline->find('\0'));
        if (first.empty()) continue;
        p.image = std::move(first);
        p.wine = true;
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  std::vector<std::string> mapped_files(int pid) const override {
    std::vector<std::string> out;
    std::ifstream in(root_ / std::to_string(pid) / "maps");
    if (!in) return out;
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
      // address perms offset device inode [path]; the path may hold spaces.
      std::size_t pos = 0;
      for (int field = 0; field < 5 && pos != std::string::npos; ++field) {
        pos = line.find_first_not_of(' ', pos);
        if (pos != std::string::npos) pos = line.find(' ', pos);
      }
      if (pos == std::string::npos) continue;
      pos = line.find_first_not_of(' ', pos);
      if (pos == std::string::npos || line[pos] != '/') continue;
      std::string path = line.substr(pos);
      if (seen.insert(path).second) out.push_back(std::move(path));
    }
    return out;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

std::shared_ptr<const ProcessSource> linux_process_source(std::filesystem::path proc_root) {
  return std::make_shared<LinuxProcessSource>(std::move(proc_root));
}

bool is_wine_loader(std::string_view image_path) {
  const auto slash = image_path.rfind('/');
  const auto name = slash == std::string_view::npos ? image_path : image_path.substr(slash + 1);
  return name == "wine" || name == "wine64" || name == "wine-preloader" || name == "wine64-preloader";
}

}  // namespace platform
