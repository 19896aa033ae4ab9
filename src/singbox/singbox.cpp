#include "src/singbox/singbox.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "base/time.h"
#include "platform/fs/file.h"
#include "src/constants.h"
#include "src/singbox/output.h"

namespace tarnwick {
namespace {

namespace process = platform::process;

// Created anew for every child; nothing in it is secret, so others may read it too. Never
// through a link: what sing-box prints must not land in a file the name points at.
LogFile open_log_file(const std::filesystem::path& path) {
  auto opened = platform::fs::open_fresh_file(path, 0644);
  if (!opened) return nullptr;
  const int fd = opened->release();
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    return nullptr;
  }
  return LogFile(f);
}

// How long the output of a child that has ended is waited for: the readers only have the last
// lines still in the pipes to copy, unless something the child started keeps a pipe open.
constexpr auto kReaderFinish = std::chrono::seconds(2);

}  // namespace

struct OutputReaders {
  std::mutex mutex;
  std::condition_variable finished;
  int running = 0;

  void done() {
    std::lock_guard lock(mutex);
    --running;
    finished.notify_all();
  }
  bool done_all() {
    std::lock_guard lock(mutex);
    return running == 0;
  }
  bool wait_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex);
    return finished.wait_for(lock, limit, [&] { return running == 0; });
  }
};

bool SingBoxExit::output_done() const { return !readers || readers->done_all(); }

bool SingBoxExit::wait_for_output(std::chrono::steady_clock::duration limit) const {
  return !readers || readers->wait_for(limit);
}

namespace {

void run_reader(platform::fs::UniqueFd pipe, std::shared_ptr<LogFileSlot> slot, std::shared_ptr<OutputReaders> readers) {
  pthread_setname_np(pthread_self(), "singbox-log");
  singbox_output_reader(std::move(pipe), std::move(slot));
  readers->done();
}

}  // namespace

base::Status start_singbox(SingBox& singbox, const std::filesystem::path& config_path, std::uint64_t owner) {
  auto child = singbox.child.lock();
  // A newer start's child, running or ended, and the log it writes are not this start's.
  if (singbox.log_owner > owner) return base::error("a newer sing-box runs");
  if (*child) {
    auto state = (*child)->process.try_wait();
    const bool running = state.ok() && !state->has_value();
    if (running && (*child)->owner == owner) return {};
    // One of an older start, which must not serve this one: ended here, with the child lock
    // held as a stop holds it.
    if (running) {
      (void)(*child)->process.kill();
      (void)(*child)->process.wait();
      child->reset();
    }
  }

  std::error_code ec;
  std::filesystem::create_directories(singbox.dir, ec);
  if (ec) return base::error(ec.message());

  {
    LogFile fresh = open_log_file(singbox.log_path);
    auto slot = singbox.log_file->lock();
    *slot = std::move(fresh);
  }
  singbox.log_owner = owner;

  process::SpawnOptions options;
  options.program = singbox.exe;
  options.args = {"run", "-c", config_path.string()};
  options.dir = singbox.dir;
  auto spawned = process::Child::spawn(options);
  if (!spawned) return base::error("could not start " + singbox.exe.string() + ": " + spawned.message());

  // Not joined: each ends when its pipe does, that is when the child has gone.
  auto readers = std::make_shared<OutputReaders>();
  readers->running = 2;
  std::thread(run_reader, spawned->take_stdout(), singbox.log_file, readers).detach();
  std::thread(run_reader, spawned->take_stderr(), singbox.log_file, readers).detach();

  *child = std::make_shared<SingBoxChild>(SingBoxChild{std::move(*spawned), std::move(readers), owner});
  return {};
}

std::optional<SingBoxExit> take_singbox_exit(SingBox& singbox, std::optional<std::uint64_t> owner) {
  std::shared_ptr<SingBoxChild> record;
  std::int32_t code = 0;
  {
    auto child = singbox.child.lock();
    if (!*child || (owner && (*child)->owner != *owner)) return std::nullopt;
    auto state = (*child)->process.try_wait();
    if (!state.ok() || !state->has_value()) return std::nullopt;
    code = **state;
    record = std::move(*child);
  }
  // The ended process is reaped; dropping the record outside the lock closes nothing the
  // readers use (they own the pipes).
  return SingBoxExit{code, std::move(record->readers)};
}

std::optional<std::int32_t> singbox_exit_code(SingBox& singbox) {
  auto exit = take_singbox_exit(singbox);
  if (!exit) return std::nullopt;
  return exit->code;
}

std::optional<pid_t> singbox_pid(SingBox& singbox, std::uint64_t owner) {
  auto child = singbox.child.lock();
  if (!*child || (*child)->owner != owner) return std::nullopt;
  return (*child)->process.pid();
}

platform::Task<void> settle_singbox_output(SingBoxExit exit) {
  if (exit.output_done()) co_return;
  auto wait = [exit] { (void)exit.wait_for_output(kReaderFinish); };
  (void)co_await platform::run_blocking(std::move(wait));
}

void stop_singbox(SingBox& singbox, std::uint64_t up_to) {
  {
    auto child = singbox.child.lock();
    // A newer start's child, and the log it writes (also once that child has ended), are not
    // this stop's.
    if (*child ? (*child)->owner > up_to : singbox.log_owner > up_to) return;
    std::shared_ptr<SingBoxChild> record = std::move(*child);
    if (record) {
      // The child lock stays held until the process has gone, so that a concurrent start or
      // exit-code query sees either the running child or none.
      (void)record->process.kill();
      (void)record->process.wait();
      record.reset();
    }
    // Still under the child lock (the order a start takes them in): a start that comes next
    // opens its own log, which this stop must not close.
    auto slot = singbox.log_file->lock();
    slot->reset();
  }
}

void log_line(SingBox& singbox, std::string_view message) {
  {
    auto slot = singbox.log_file->lock();
    if (*slot) {
      const std::string line =
          base::format_local_log_time(std::chrono::system_clock::now()) + " Tarnwick: " + std::string(message) + "\n";
      write_line(slot->get(), line);
    }
  }
  auto events = singbox.events.lock();
  if (events->size() >= EVENT_LIST_LIMIT) events->erase(events->begin());
  events->push_back({base::format_utc_seconds(std::chrono::system_clock::now()), std::string(message)});
}

std::vector<EventEntry> take_events(SingBox& singbox) {
  auto events = singbox.events.lock();
  std::vector<EventEntry> out = std::move(*events);
  events->clear();
  return out;
}

std::string log_tail(const std::filesystem::path& log_path) {
  const auto read = platform::fs::read_file(log_path);
  if (!read || !base::is_valid_utf8(*read)) return "";
  const std::string& text = *read;

  std::vector<std::string_view> kept;
  for (std::string_view line : base::split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::is_blank(line)) continue;
    kept.push_back(line);
  }
  const std::size_t first = kept.size() > LOG_TAIL_LINES ? kept.size() - LOG_TAIL_LINES : 0;
  std::string out;
  for (std::size_t i = first; i < kept.size(); ++i) {
    if (i > first) out += '\n';
    out += kept[i];
  }
  return out;
}

}  // namespace tarnwick
