// sing-box's output into the launcher log: whole lines, colour sequences removed. Plain
// functions over a pipe and a log slot, apart from the child process and the runtime.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fs/file.h"
#include "src/singbox/singbox.h"

namespace tarnwick {

// One write per line, flushed at once so that the file always shows what was logged.
void write_line(std::FILE* f, std::string_view text);

// Body of the thread that copies one output pipe of the child into the log, line by line.
void singbox_output_reader(platform::fs::UniqueFd pipe, std::shared_ptr<LogFileSlot> log_slot);

// The line without terminal colour sequences (ESC "[" up to and including the next ASCII
// letter, or to the end of the line).
std::string strip_colour_sequences(std::string_view line);

}  // namespace tarnwick
