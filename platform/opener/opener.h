// Opens a web address or a file for the user with the desktop's opener ("xdg-open"). The
// target is the opener's one argument: no shell, nothing in it is interpreted on the way.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::opener {

inline constexpr std::string_view DEFAULT_OPENER = "xdg-open";

// Starts `program` (looked up on PATH) with `target` as its single argument and returns without
// waiting for it; the finished process is reaped in the background. An error when it cannot
// be started, or when the target is empty or would read as an option.
base::Status open_detached(std::string_view target, std::string_view program = DEFAULT_OPENER);

}  // namespace platform::opener
