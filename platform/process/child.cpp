#include "platform/process/child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

extern char** environ;

namespace platform::process {

using fs::system_message;
using fs::UniqueFd;

namespace {

// The one thread that forks. It is never joined: it ends with the process, and with it every
// child receives its death signal.
class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: the thread may still wait on it while the process exits.
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  // Runs `job` on the spawning thread and waits for it.
  void run(const std::function<void()>& job) {
    struct Item {
      const std::function<void()>* job;
      bool done = false;
    } item{&job};
    std::unique_lock lock(mutex_);
    queue_.push_back([&item, this] {
      (*item.job)();
      std::lock_guard done_lock(mutex_);
      item.done = true;
      done_.notify_all();
    });
    work_.notify_one();
    done_.wait(lock, [&] { return item.done; });
  }

 private:
  Spawner() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "spawner");
      loop();
    }).detach();
  }

  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<std::function<void()>> queue_;
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name is looked up in PATH here, before the fork, where allocating is allowed.
base::Result<std::string> resolve_program(const std::filesystem::path& program) {
  const std::string text = program.string();
  if (text.empty()) return base::error(system_message(ENOENT));
  if (text.find('/') != std::string::npos) return text;
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr && *env != '\0' ? env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::size_t length = end == std::string::npos ? std::string::npos : end - start;
    std::string_view dir = std::string_view(path).substr(start, length);
    if (dir.empty()) dir = ".";  // an empty entry is the working folder
    std::string candidate(dir);
    candidate += '/';
    candidate += text;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return base::error(system_message(ENOENT));
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

base::Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::error(system_message(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// In the forked child only: async-signal-safe calls from here on.
void put_on(int fd, int target) {
  if (fd == target) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  } else {
    ::dup2(fd, target);
  }
}

[[noreturn]] void child_fail(int report_fd, int error_number) {
  ssize_t ignored = ::write(report_fd, &error_number, sizeof error_number);
  (void)ignored;
  ::_exit(127);
}

// 128 + N for a child ended by signal N, else its exit status.
int exit_code_from_status(int wait_status) {
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return 128;
}

}  // namespace

base::Result<Child> Child::spawn(const SpawnOptions& options) {
  auto program = resolve_program(options.program);
  if (!program) return program.error();

  // Everything the child needs is made before the fork.
  std::vector<std::string> arg_store;
  arg_store.push_back(*program);
  arg_store.insert(arg_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string dir = options.dir.string();

  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_in || !null_out) return base::error(system_message(errno));
  Pipe out, err;
  if (options.stdout_mode == Output::Pipe) {
    auto p = make_pipe();
    if (!p) return p.error();
    out = std::move(*p);
  }
  if (options.stderr_mode == Output::Pipe) {
    auto p = make_pipe();
    if (!p) return p.error();
    err = std::move(*p);
  }
  auto report = make_pipe();
  if (!report) return report.error();

  const int out_fd = out.write ? out.write.get() : null_out.get();
  const int err_fd = err.write ? err.write.get() : null_out.get();
  const int in_fd = null_in.get();
  const int report_fd = report->write.get();
  const pid_t parent = ::getpid();
  const char* path = arg_store.front().c_str();
  const char* workdir = dir.empty() ? nullptr : dir.c_str();

  pid_t pid = -1;
  int fork_errno = 0;
  Spawner::instance().run([&] {
    pid = ::fork();
    if (pid < 0) {
      fork_errno = errno;
      return;
    }
    if (pid > 0) return;

    // The child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      ::signal(sig, SIG_DFL);
    }
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, errno);
    // The parent may have ended before the death signal was armed.
    if (::getppid() != parent) ::_exit(127);
    put_on(in_fd, STDIN_FILENO);
    put_on(out_fd, STDOUT_FILENO);
    put_on(err_fd, STDERR_FILENO);
    if (workdir != nullptr && ::chdir(workdir) != 0) child_fail(report_fd, errno);
    // Descriptors the program opened without O_CLOEXEC must not leak into the child.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 4096; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      }
    }
    ::execve(path, argv.data(), environ);
    child_fail(report_fd, errno);
  });
  if (pid < 0) return base::error(system_message(fork_errno));
  // Both sides set the group, so it exists whichever runs first.
  ::setpgid(pid, pid);

  out.write.reset();
  err.write.reset();
  report->write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::error(system_message(child_errno));
  }
  return Child(pid, std::move(out.read), std::move(err.read));
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), stdout_(std::move(o.stdout_)), stderr_(std::move(o.stderr_)), exit_code_(o.exit_code_) {
  o.pid_ = -1;
  o.exit_code_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    discard();
    pid_ = o.pid_;
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    exit_code_ = o.exit_code_;
    o.pid_ = -1;
    o.exit_code_.reset();
  }
  return *this;
}

Child::~Child() { discard(); }

void Child::discard() {
  if (pid_ > 0 && !exit_code_) {
    (void)kill();
    (void)wait();
  }
  pid_ = -1;
}

base::Result<std::optional<int>> Child::try_wait() {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return base::error("no child process");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return base::error(system_message(errno));
  if (r == 0) return std::optional<int>();
  exit_code_ = exit_code_from_status(status);
  return exit_code_;
}

base::Result<int> Child::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return base::error("no child process");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return base::error(system_message(errno));
  exit_code_ = exit_code_from_status(status);
  return *exit_code_;
}

base::Status Child::kill() {
  if (exit_code_) return {};
  if (pid_ <= 0) return base::error("no child process");
  // The whole group, so that anything the child started ends with it.
  if (::kill(-pid_, SIGKILL) == 0) return {};
  if (::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
  return base::error(system_message(errno));
}

}  // namespace platform::process
