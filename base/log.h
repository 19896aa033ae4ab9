// The process's diagnostic lines (standard error by default). The launcher points the sink at
// its own log once that exists; secrets never go here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace base {

using LogSink = std::function<void(std::string_view)>;

void diagnostic(std::string_view line);
// Replaces the sink; an empty function restores standard error.
void set_diagnostic_sink(LogSink sink);

}  // namespace base
