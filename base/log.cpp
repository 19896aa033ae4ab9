#include "base/log.h"

#include <cstdio>
#include <mutex>

namespace base {
namespace {
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

void diagnostic(std::string_view line) {
  std::lock_guard lock(sink_mutex());
  if (sink()) {
    sink()(line);
  } else {
    std::fprintf(stderr, "tarnwick: %.*s\n", static_cast<int>(line.size()), line.data());
  }
}

void set_diagnostic_sink(LogSink s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

}  // namespace base
