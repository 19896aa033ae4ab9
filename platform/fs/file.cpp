#include "platform/fs/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::fs {
namespace {

constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";

// Temporaries are named after the file, the process and a counter, so that two writers of the
// same file (two threads, or two processes) never share one.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  auto name = "." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
              std::to_string(counter.fetch_add(1)) + std::string(TEMPORARY_SUFFIX);
  return path.parent_path() / name;
}

// One or more decimal digits.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool is_staged_name(std::string_view name, std::string_view file_name) {
  // "." file_name "." pid "." counter ".tmp"
  const std::string prefix = "." + std::string(file_name) + ".";
  if (file_name.empty() || !name.starts_with(prefix) || !name.ends_with(TEMPORARY_SUFFIX)) return false;
  name.remove_prefix(prefix.size());
  if (name.size() < TEMPORARY_SUFFIX.size()) return false;
  name.remove_suffix(TEMPORARY_SUFFIX.size());
  const auto dot = name.find('.');
  return dot != std::string_view::npos && all_digits(name.substr(0, dot)) && all_digits(name.substr(dot + 1));
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string system_message(int error_number) {
  char buf[256];
  // The GNU variant gives a pointer that may or may not be `buf`.
  const char* text = ::strerror_r(error_number, buf, sizeof buf);
  return text != nullptr ? std::string(text) : "error " + std::to_string(error_number);
}

namespace {

// The rest of an open regular file, up to `max_bytes`.
std::optional<std::string> read_open_file(int fd, std::size_t max_bytes) {
  std::string text;
  char buf[16 * 1024];
  while (text.size() < max_bytes) {
    const std::size_t want = std::min(sizeof buf, max_bytes - text.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking, so that opening a pipe cannot stall; only a regular file is read.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return read_open_file(fd.get(), max_bytes);
}

std::optional<std::string> read_own_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  return read_open_file(fd.get(), max_bytes);
}

base::Result<UniqueFd> open_fresh_file(const std::filesystem::path& path, mode_t mode) {
  // Non-blocking and without O_TRUNC: nothing is cut before the file is known to be ours.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
  if (fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) {
      if (::ftruncate(fd.get(), 0) != 0) return base::error(system_message(errno));
      return fd;
    }
    fd.reset();
  } else if (errno != ELOOP && errno != ENXIO && errno != EISDIR) {
    return base::error(system_message(errno));
  }
  // Not a file to write into: the name is taken over by a new file (O_EXCL never follows a link).
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::error(system_message(errno));
  fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return base::error(system_message(errno));
  return fd;
}

base::Status claim_folder(const std::filesystem::path& dir, FolderAccess access) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  const bool owner_only = access == FolderAccess::OwnerOnly;
  if (::mkdir(dir.c_str(), owner_only ? 0700 : 0777) != 0 && errno != EEXIST) return {};
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode) && st.st_uid != me)
    return base::error("the folder " + dir.string() + " is a link of another user; Tarnwick does not use it");
  // The folder itself, as opened: what the link names now, not what it named a moment ago.
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0) return {};
  if (st.st_uid != me)
    return base::error("the folder " + dir.string() + " belongs to another user; Tarnwick does not use it");
  if (owner_only && (st.st_mode & 077) != 0) (void)::fchmod(fd.get(), 0700);
  return {};
}

base::Result<StagedFile> StagedFile::stage(const std::filesystem::path& path, std::string_view bytes,
                                           Access access) {
  const mode_t mode = access == Access::OwnerOnly ? 0600 : 0666;
  std::filesystem::path temporary;
  UniqueFd fd;
  // A name left behind by an earlier run of the same process id is passed over.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temporary = temporary_beside(path);
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return base::error(system_message(errno));

  int err = 0;
  // Exactly owner-only, whatever the umask.
  if (access == Access::OwnerOnly && ::fchmod(fd.get(), 0600) != 0) err = errno;
  if (err == 0) err = write_all(fd.get(), bytes);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (::close(fd.release()) != 0 && err == 0) err = errno;
  if (err == 0) return StagedFile(path, std::move(temporary));
  ::unlink(temporary.c_str());
  return base::error(system_message(err));
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : path_(std::move(o.path_)), temporary_(std::exchange(o.temporary_, std::filesystem::path())) {}

StagedFile::~StagedFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

base::Status StagedFile::commit() {
  if (temporary_.empty()) return base::error("nothing staged");
  const int err = ::rename(temporary_.c_str(), path_.c_str()) == 0 ? 0 : errno;
  if (err != 0) ::unlink(temporary_.c_str());
  temporary_.clear();
  if (err == 0) return {};
  return base::error(system_message(err));
}

base::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, Access access) {
  auto staged = StagedFile::stage(path, bytes, access);
  if (!staged) return base::error(staged.message());
  return staged->commit();
}

}  // namespace platform::fs
