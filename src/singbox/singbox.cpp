#include "src/singbox/singbox.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "base/time.h"
#include "platform/fs/file.h"
#include "platform/process/child.h"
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

// The running child: the process (its output pipes already handed to the reader threads).
struct SingBoxChild::Running {
  process::Child process;
  std::shared_ptr<OutputReaders> readers;
};

namespace {

void run_reader(platform::fs::UniqueFd pipe, std::shared_ptr<LogFileSlot> slot, std::shared_ptr<OutputReaders> readers) {
  pthread_setname_np(pthread_self(), "singbox-log");
  singbox_output_reader(std::move(pipe), std::move(slot));
  readers->done();
}

}  // namespace

SingBoxChild::SingBoxChild(SingBox& singbox) : singbox_(singbox) {}

SingBoxChild::~SingBoxChild() { end(); }

void SingBoxChild::leave_log_open() {
  LogFile file = log_->with([](LogFile& f) { return std::move(f); });
  singbox_.left_open.with([&](LogFile& f) { f = std::move(file); });
}

void SingBoxChild::take_over_log() {
  LogFile file = singbox_.left_open.with([](LogFile& f) { return std::move(f); });
  log_->with([&](LogFile& f) { f = std::move(file); });
}

base::Status SingBoxChild::start(const std::filesystem::path& config_path) {
  auto slot = child_.lock();
  if (slot->ended) return base::error("the boost run that would start sing-box has ended");
  if (slot->running) {
    auto state = slot->running->process.try_wait();
    if (state.ok() && !state->has_value()) return {};
    // Ended, or the query failed: replaced below.
  }

  std::error_code ec;
  std::filesystem::create_directories(singbox_.dir, ec);
  if (ec) return base::error(ec.message());

  {
    LogFile fresh = open_log_file(singbox_.log_path);
    auto file = log_->lock();
    *file = std::move(fresh);
  }

  process::SpawnOptions options;
  options.program = singbox_.exe;
  options.args = {"run", "-c", config_path.string()};
  options.dir = singbox_.dir;
  auto spawned = process::Child::spawn(options);
  if (!spawned) return base::error("could not start " + singbox_.exe.string() + ": " + spawned.message());

  // Not joined: each ends when its pipe does, that is when the child has gone.
  auto readers = std::make_shared<OutputReaders>();
  readers->running = 2;
  std::thread(run_reader, spawned->take_stdout(), log_, readers).detach();
  std::thread(run_reader, spawned->take_stderr(), log_, readers).detach();

  slot->running = std::make_shared<Running>(Running{std::move(*spawned), std::move(readers)});
  return {};
}

std::optional<SingBoxExit> SingBoxChild::take_exit() {
  std::shared_ptr<Running> record;
  std::int32_t code = 0;
  {
    auto slot = child_.lock();
    if (!slot->running) return std::nullopt;
    auto state = slot->running->process.try_wait();
    if (!state.ok() || !state->has_value()) return std::nullopt;
    code = **state;
    record = std::move(slot->running);
  }
  // The ended process is reaped; dropping the record outside the lock closes nothing the
  // readers use (they own the pipes).
  return SingBoxExit{code, std::move(record->readers)};
}

std::optional<std::int32_t> SingBoxChild::exit_code() {
  auto exit = take_exit();
  if (!exit) return std::nullopt;
  return exit->code;
}

std::optional<pid_t> SingBoxChild::pid() {
  auto slot = child_.lock();
  if (!slot->running) return std::nullopt;
  return slot->running->process.pid();
}

void SingBoxChild::end() {
  child_.with([](Slot& slot) { slot.ended = true; });
  stop();
}

void SingBoxChild::stop() {
  auto slot = child_.lock();
  if (auto record = std::move(slot->running)) {
    // The child lock stays held until the process has gone, so that a concurrent start or
    // exit query sees either the running child or none.
    (void)record->process.kill();
    (void)record->process.wait();
  }
  auto file = log_->lock();
  file->reset();
}

void SingBoxChild::log_line(std::string_view message) {
  {
    auto file = log_->lock();
    if (*file) {
      const std::string line =
          base::format_local_log_time(std::chrono::system_clock::now()) + " Tarnwick: " + std::string(message) + "\n";
      write_line(file->get(), line);
    }
  }
  auto events = singbox_.events.lock();
  if (events->size() >= EVENT_LIST_LIMIT) events->erase(events->begin());
  events->push_back({base::format_utc_seconds(std::chrono::system_clock::now()), std::string(message)});
}

platform::Task<void> settle_singbox_output(SingBoxExit exit) {
  if (exit.output_done()) co_return;
  auto wait = [exit] { (void)exit.wait_for_output(kReaderFinish); };
  (void)co_await platform::run_blocking(std::move(wait));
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
