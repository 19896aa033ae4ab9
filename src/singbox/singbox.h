// sing-box as a child process, and the launcher log: its output lines (colour sequences
// removed) and the program's own lines in "sing-box.log", the newest lines also kept in memory
// as the event list that the client report carries.
//
// Locks (all on the `SingBox` record): `child`, the shared `log_file` slot and `events`, each
// taken alone, except that the start holds `child` while it replaces the log file and the stop
// holds `child` while the child ends (order: `child`, then `log_file`).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fs/file.h"
#include "platform/process/child.h"
#include "platform/runtime/runtime.h"
#include "src/singbox/output.h"
#include "src/state/launcher.h"

namespace tarnwick {

// Tells when both output readers of a child have reached the end of their pipes.
struct OutputReaders;

// The running sing-box: the process (its output pipes already handed to the reader threads)
// and the boost start it was started for.
struct SingBoxChild {
  platform::process::Child process;
  std::shared_ptr<OutputReaders> readers;
  std::uint64_t owner = 0;
};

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

// Starts `exe` with "run", "-c", `config_path` in `dir` for the boost start `owner`. A child
// that still runs is kept when it is that start's own (ok, and nothing is touched), ended and
// replaced when it belongs to an older start, and left alone when it belongs to a newer one
// (an error). A new start creates `dir` and cuts "sing-box.log" to zero length. Errors: the
// system's message when `dir` cannot be made, "could not start <exe>: <message>" when the
// program cannot be run.
base::Status start_singbox(SingBox& singbox, const std::filesystem::path& config_path, std::uint64_t owner = 0);

// The exit code once the child has ended, given once: the record then leaves the slot. None
// while it runs, without a child, with `owner` for another start's child, or when the system
// cannot tell. Never waits: the readers may still be copying the child's last lines (see
// settle_singbox_output).
std::optional<SingBoxExit> take_singbox_exit(SingBox& singbox, std::optional<std::uint64_t> owner = std::nullopt);
std::optional<std::int32_t> singbox_exit_code(SingBox& singbox);

// The process id of the start `owner`'s child while it has not been reaped; none otherwise.
std::optional<pid_t> singbox_pid(SingBox& singbox, std::uint64_t owner);

// Waits on the blocking pool, a little while at most, until everything the ended child printed
// is in the log; its tail is complete afterwards.
platform::Task<void> settle_singbox_output(SingBoxExit exit);

// Kills the child and waits for it with the child lock held, then closes the log; a child of a
// start newer than `up_to` (a boost generation) is left running, and its log open.
void stop_singbox(SingBox& singbox, std::uint64_t up_to = UINT64_MAX);

// "<local time> Tarnwick: <message>" into the log while it is open, and always into the event
// list (the newest EVENT_LIST_LIMIT entries, oldest first).
void log_line(SingBox& singbox, std::string_view message);

// The whole event list; it is empty afterwards.
std::vector<EventEntry> take_events(SingBox& singbox);

// The last LOG_TAIL_LINES lines of the log that hold more than white space, joined by "\n".
// "" for a missing, unreadable or non-UTF-8 file.
std::string log_tail(const std::filesystem::path& log_path);

}  // namespace tarnwick
