// sing-box's output on any bytes, through the reader thread's own code into a log: never
// crashes; the log holds one line per output line up to the first that is not UTF-8, each
// without colour sequences and none rebuilt from the pieces around a removed one; stripping
// what is left changes nothing.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_check.h"
#include "src/singbox/output.h"

namespace {

// The log as a plain reading of the same bytes gives it.
std::string expected_log(std::string_view in) {
  std::string out;
  std::size_t start = 0;
  while (start < in.size()) {
    const auto nl = in.find('\n', start);
    std::string_view line = in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl + 1 - start);
    start = nl == std::string_view::npos ? in.size() : nl + 1;
    if (!base::is_valid_utf8(line)) break;
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    out += tarnwick::strip_colour_sequences(line) + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string stripped = tarnwick::strip_colour_sequences(in);
  FUZZ_CHECK(stripped.find("\x1b[") == std::string::npos);
  FUZZ_CHECK(tarnwick::strip_colour_sequences(stripped) == stripped);
  FUZZ_CHECK(stripped.size() <= size);

  const int fd = ::memfd_create("output", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, data, size) == static_cast<ssize_t>(size));
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  char* buf = nullptr;
  std::size_t len = 0;
  auto slot = std::make_shared<tarnwick::LogFileSlot>();
  *slot->lock() = tarnwick::LogFile(::open_memstream(&buf, &len));
  tarnwick::singbox_output_reader(platform::fs::UniqueFd(fd), slot);
  std::string log;
  {
    auto file = slot->lock();
    std::fflush(file->get());
    log.assign(buf, len);
    file->reset();
  }
  std::free(buf);
  FUZZ_CHECK(log == expected_log(in));
  FUZZ_CHECK(log.find("\x1b[") == std::string::npos);
  return 0;
}
