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
#include "platform/fs/file.h"

namespace platform::process {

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
  fs::UniqueFd take_stdout() { return std::move(stdout_); }
  fs::UniqueFd take_stderr() { return std::move(stderr_); }

  // Without blocking: the exit code once the child has ended (again on every later call),
  // none while it runs. An error when the system cannot tell.
  base::Result<std::optional<int>> try_wait();
  // Blocks until the child has ended; its exit code.
  base::Result<int> wait();
  // SIGKILL to the child's process group. A child that has already ended counts as killed.
  base::Status kill();

 private:
  Child(pid_t pid, fs::UniqueFd out, fs::UniqueFd err) : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}
  void discard();

  pid_t pid_ = -1;
  fs::UniqueFd stdout_;
  fs::UniqueFd stderr_;
  std::optional<int> exit_code_;
};

}  // namespace platform::process
