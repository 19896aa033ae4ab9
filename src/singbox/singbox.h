// sing-box as a child process, and the launcher log: its output lines (colour sequences
// removed) and the program's own lines in "sing-box.log", the newest lines also kept in memory
// as the event list that the client report carries.
//
// `SingBox` is the program's: where sing-box lives and logs, and the event list. A
// `SingBoxChild` belongs to one boost run: the child that run started and the log file that
// run has open. A run's child serves only that run, and a run closes only the log it holds
// itself; a run that ends by itself leaves its log open in the record for the next run.
//
// Locks: a SingBoxChild's child lock, then its log slot (the start holds the child lock while
// it replaces the log file, the stop while the child ends); the event list's lock alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "platform/runtime/runtime.h"

namespace tarnwick {

// One launcher log line kept in memory for the report.
struct EventEntry {
  std::string at;    // UTC, RFC 3339 with whole seconds and "Z"
  std::string text;  // the message as logged

  bool operator==(const EventEntry&) const = default;
};

struct CloseFile {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using LogFile = std::unique_ptr<std::FILE, CloseFile>;
// Shared by reference counting with the output reader threads, so a thread that outlives a
// stop writes nothing, or after a respawn writes into the new file.
using LogFileSlot = base::Guarded<LogFile>;

// The program's sing-box, for its whole run.
struct SingBox {
  std::filesystem::path exe;       // "sing-box" beside the executable
  std::filesystem::path dir;       // the base folder: working folder and log folder
  std::filesystem::path log_path;  // "sing-box.log" in `dir`
  base::Guarded<std::vector<EventEntry>> events;  // oldest first, at most EVENT_LIST_LIMIT
  // The log a run left open when it ended by itself (its sing-box exited, or it asked for a
  // sign-in): the next run takes it over, a stop closes it.
  base::Guarded<LogFile> left_open;
};

// Tells when both output readers of a child have reached the end of their pipes.
struct OutputReaders;

// A child that has ended: its exit code, and its output readers, which may still be copying
// its last lines into the log (something the child started may even hold its pipes open).
struct SingBoxExit {
  std::int32_t code = 0;
  std::shared_ptr<OutputReaders> readers;

  // Both readers have reached the end of their pipes.
  bool output_done() const;
  // Blocking: until output_done(), at most `limit`; whether it came.
  bool wait_for_output(std::chrono::steady_clock::duration limit) const;
};

// One boost run's sing-box: at most one child at a time, and the log the run writes to.
class SingBoxChild {
 public:
  explicit SingBoxChild(SingBox& singbox);
  // Ends the child and closes the log, as end() does.
  ~SingBoxChild();
  SingBoxChild(const SingBoxChild&) = delete;
  SingBoxChild& operator=(const SingBoxChild&) = delete;

  // This one's open log goes into the record's `left_open` (closing any older one there); its
  // readers write nothing afterwards.
  void leave_log_open();
  // The record's `left_open` log becomes this one's.
  void take_over_log();

  // Starts `exe` with "run", "-c", `config_path` in `dir`. Ok at once, touching nothing, while
  // this run's child still runs. A new child creates `dir` and cuts "sing-box.log" to zero
  // length. Errors: the system's message when `dir` cannot be made, "could not start <exe>:
  // <message>" when the program cannot be run, and a refusal once end() has run.
  base::Status start(const std::filesystem::path& config_path);

  // The exit code once the child has ended, given once: the record then leaves the slot. None
  // while it runs, without a child, or when the system cannot tell. Never waits: the readers
  // may still be copying the child's last lines (see settle_singbox_output).
  std::optional<SingBoxExit> take_exit();
  std::optional<std::int32_t> exit_code();

  // The child's process id while it has not been reaped.
  std::optional<pid_t> pid();

  // Kills the child and waits for it with the child lock held, then closes the log. From any
  // thread, more than once.
  void stop();
  // stop(), and no child starts afterwards.
  void end();

  // "<local time> Tarnwick: <message>" into the log while it is open, and always into the event
  // list (the newest EVENT_LIST_LIMIT entries, oldest first).
  void log_line(std::string_view message);

 private:
  struct Running;  // the process and its readers
  struct Slot {
    std::shared_ptr<Running> running;
    bool ended = false;
  };
  SingBox& singbox_;
  base::Guarded<Slot> child_;
  const std::shared_ptr<LogFileSlot> log_ = std::make_shared<LogFileSlot>();
};

// Waits on the blocking pool, a little while at most, until everything the ended child printed
// is in the log; its tail is complete afterwards.
platform::Task<void> settle_singbox_output(SingBoxExit exit);

// The whole event list; it is empty afterwards.
std::vector<EventEntry> take_events(SingBox& singbox);

// The last LOG_TAIL_LINES lines of the log that hold more than white space, joined by "\n".
// "" for a missing, unreadable or non-UTF-8 file.
std::string log_tail(const std::filesystem::path& log_path);

}  // namespace tarnwick
