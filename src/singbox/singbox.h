// sing-box as a child process, and the launcher log: its output lines (colour sequences
// removed) and the program's own lines in "sing-box.log", the newest lines also kept in memory
// as the event list that the client report carries.
//
// Locks (all on the `SingBox` record): `child`, the shared `log_file` slot and `events`, each
// taken alone, except that the start holds `child` while it replaces the log file and the stop
// holds `child` while the child ends (order: `child`, then `log_file`).
#pragma once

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
#include "src/state/launcher.h"

namespace tarnwick {

// Tells when both output readers of a child have reached the end of their pipes.
struct OutputReaders;

// The running sing-box: the process (its output pipes already handed to the reader threads).
struct SingBoxChild {
  platform::process::Child process;
  std::shared_ptr<OutputReaders> readers;
};

// Starts `exe` with "run", "-c", `config_path` in `dir`, unless a child still runs (then ok,
// and nothing is touched). A new start creates `dir` and cuts "sing-box.log" to zero length.
// Errors: the system's message when `dir` cannot be made, "could not start <exe>: <message>"
// when the program cannot be run.
base::Status start_singbox(SingBox& singbox, const std::filesystem::path& config_path);

// The exit code once the child has ended, given once: the record then leaves the slot. None
// while it runs, without a child, or when the system cannot tell. By then everything the child
// printed is in the log (its readers are given a little while to finish copying).
std::optional<std::int32_t> singbox_exit_code(SingBox& singbox);

// Kills the child (if any) and waits for it with the child lock held, then closes the log.
void stop_singbox(SingBox& singbox);

// "<local time> Tarnwick: <message>" into the log while it is open, and always into the event
// list (the newest EVENT_LIST_LIMIT entries, oldest first).
void log_line(SingBox& singbox, std::string_view message);

// The whole event list; it is empty afterwards.
std::vector<EventEntry> take_events(SingBox& singbox);

// The last LOG_TAIL_LINES lines of the log that hold more than white space, joined by "\n".
// "" for a missing, unreadable or non-UTF-8 file.
std::string log_tail(const std::filesystem::path& log_path);

// Body of the thread that copies one output pipe of the child into the log, line by line.
void singbox_output_reader(platform::fs::UniqueFd pipe, std::shared_ptr<LogFileSlot> log_slot);

// The line without terminal colour sequences (ESC "[" up to and including the next ASCII
// letter, or to the end of the line).
std::string strip_colour_sequences(std::string_view line);

}  // namespace tarnwick
