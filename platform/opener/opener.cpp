#include "platform/opener/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/fs/file.h"

extern char** environ;

namespace platform::opener {

base::Status open_detached(std::string_view target, std::string_view program) {
  if (target.empty()) return base::error("nothing to open");
  // xdg-open has no "--": a target that begins with "-" would be taken as an option.
  if (target.front() == '-') return base::error("refusing to open a target that begins with \"-\"");

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return base::error("cannot prepare the opener");
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  // The opener outlives this call, so it must not die with our signal mask or group.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::string prog(program);
  std::string arg(target);
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, prog.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::error("could not start " + prog + ": " + platform::fs::system_message(rc));

  // Not waited for by the caller; reaped here so no zombie is left behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace platform::opener
