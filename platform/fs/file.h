// Files as the program keeps them: an owned descriptor, a small file read whole, and a file
// replaced in one step (a temporary beside it, then a rename), so that a crash or a second
// writer never leaves half a file behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::fs {

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's text for an errno value ("No such file or directory").
std::string system_message(int error_number);

// Writes all of `bytes`, retrying after signals; 0, or the errno value of the write that failed.
int write_all(int fd, std::string_view bytes);

// The whole of a regular file, or none when it cannot be opened or read. A folder, a pipe or a
// device where a file is expected reads as missing and never blocks the caller. Reading stops
// after `max_bytes` (what was read up to there is given).
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The same for a file of the program's own folders: it is read only when it is a regular file
// of this user, named without a link (a link there, or another user's file, reads as missing).
std::optional<std::string> read_own_file(const std::filesystem::path& path,
                                         std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// A file made anew for writing, never through a link: a plain file of this user with no other
// name is emptied and kept; anything else there (a link, another user's file, a file with a
// second name elsewhere) is removed and a new file made in its place with `mode`. Errors: the
// system's text.
base::Result<UniqueFd> open_fresh_file(const std::filesystem::path& path, mode_t mode);

// Who may enter a folder made by claim_folder.
enum class FolderAccess {
  Default,    // as the process's umask allows
  OwnerOnly,  // 0700
};

// Makes `dir` (with its missing parents) and checks that this user may trust it: the folder,
// and the link that names it when `dir` is one, must be this user's. With OwnerOnly it is made
// 0700, and an existing wider one (also one that a link of ours names) is narrowed. The error,
// which names the folder, comes only for a folder or link of another user; a folder that cannot
// be made or entered is no error here (what is done in it then fails).
base::Status claim_folder(const std::filesystem::path& dir, FolderAccess access);

// Who may read a file written by write_file_atomic.
enum class Access {
  Default,    // as the process's umask allows
  OwnerOnly,  // 0600 from the start: the file holds a secret
};

// The new contents of a file, written and flushed to a temporary of a name of its own in the
// same folder, that replace the file only when committed. Dropped uncommitted, the temporary
// goes and the file stays as it was. Lets a caller decide at the last moment, under its own
// lock, whether its contents may still replace the file (the slow part is done by then).
class StagedFile {
 public:
  // Errors: the system's text; no temporary is left behind.
  static base::Result<StagedFile> stage(const std::filesystem::path& path, std::string_view bytes,
                                        Access access = Access::Default);

  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  // Renames the temporary over the file; readers see the old file or the new one, never a part.
  base::Status commit();

 private:
  StagedFile(std::filesystem::path path, std::filesystem::path temporary)
      : path_(std::move(path)), temporary_(std::move(temporary)) {}
  std::filesystem::path path_;
  std::filesystem::path temporary_;  // empty once committed or moved from
};

// Whether `name` (a bare file name) is one that StagedFile gives a temporary of `file_name`:
// what a crash between staging and committing leaves behind.
bool is_staged_name(std::string_view name, std::string_view file_name);

// Replaces `path` with `bytes` at once: stage, then commit. The error is the system's text;
// the temporary is removed on any failure.
base::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               Access access = Access::Default);

}  // namespace platform::fs
