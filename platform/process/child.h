// Child processes: started with an argument list (never through a shell) in a working folder,
// standard input from /dev/null, standard output and error through pipes (or to /dev/null).
//
// Every child gets its own process group and the parent-death signal SIGKILL, so it ends with
// the program however the program ends. The kernel sends that signal when the *thread* that
// forked the child ends, so all children are forked by one thread that lives as long as the
// process.
//
// Exit codes: the code the child gave to exit(), or 128 + N when signal N ended it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform::process {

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

enum class Output {
  Pipe,     // readable through take_stdout() / take_stderr()
  Discard,  // /dev/null
};

struct SpawnOptions {
  // A path, or a bare name looked up in PATH.
  std::filesystem::path program;
  // Without the program name, which is passed as argv[0].
  std::vector<std::string> args;
  // Working folder of the child; empty keeps the parent's.
  std::filesystem::path dir;
  Output stdout_mode = Output::Pipe;
  Output stderr_mode = Output::Pipe;
};

class Child {
 public:
  // The child runs once this returns; errors carry the system's message (for a program that
  // cannot be run, a missing folder, ...).
  static base::Result<Child> spawn(const SpawnOptions& options);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  // A child still running is killed and reaped: none outlives its record.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The read ends of the output pipes (empty when not piped or already taken).
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Without blocking: the exit code once the child has ended (again on every later call),
  // none while it runs. An error when the system cannot tell.
  base::Result<std::optional<int>> try_wait();
  // Blocks until the child has ended; its exit code.
  base::Result<int> wait();
  // SIGKILL to the child's process group. A child that has already ended counts as killed.
  base::Status kill();

  bool exited() const { return exit_code_.has_value(); }

 private:
  Child(pid_t pid, UniqueFd out, UniqueFd err) : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}
  void discard();

  pid_t pid_ = -1;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<int> exit_code_;
};

// "could not start" style texts need the system's own words for an error number.
std::string system_message(int error_number);

// 128 + N for a child ended by signal N, else its exit status.
int exit_code_from_status(int wait_status);

}  // namespace platform::process
