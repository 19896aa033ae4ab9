#include "platform/process/launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/file.h"

extern char** environ;

namespace platform::process {
namespace {

std::string system_error(const std::filesystem::path& program, int err) {
  return program.string() + ": " + platform::fs::system_message(err);
}

class SpawnStarter final : public ProcessStarter {
 public:
  base::Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) override {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) return base::error(system_error(program, errno));
    if ((st.st_mode & S_IXUSR) == 0 && ::chmod(program.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0)
      return base::error(system_error(program, errno));

    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A session of its own: the installer must survive this program's exit and its group.
    short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return base::error(system_error(program, rc));
    // Not waited for: the program exits right after, and init takes the child over.
    return {};
  }
};

}  // namespace

std::unique_ptr<ProcessStarter> make_process_starter() { return std::make_unique<SpawnStarter>(); }

}  // namespace platform::process
