#include "src/singbox/output.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/text.h"

namespace tarnwick {
namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr char kEsc = '\x1b';

// Reads a pipe in blocks of kReadBuffer and hands out whole lines.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buffer_(kReadBuffer) {}

  enum class Outcome { Line, End, Failed };

  // A line with its "\n" (if it had one) in `line`.
  Outcome next(std::string& line) {
    line.clear();
    for (;;) {
      for (; pos_ < filled_; ++pos_) {
        line.push_back(buffer_[pos_]);
        if (buffer_[pos_] == '\n') {
          ++pos_;
          return Outcome::Line;
        }
      }
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Outcome::Failed;
      }
      if (n == 0) return line.empty() ? Outcome::End : Outcome::Line;
      pos_ = 0;
      filled_ = static_cast<std::size_t>(n);
    }
  }

  // Reads and drops everything up to the end of the stream.
  void drain() {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace

void write_line(std::FILE* f, std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), f);
  (void)std::fflush(f);
}

std::string strip_colour_sequences(std::string_view line) {
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    // A sequence starts where ESC meets "[" in what is written, not only in what was read: a
    // lone ESC kept just before a removed sequence must not join the "[" that follows it.
    const bool in_line = line[i] == kEsc && i + 1 < line.size() && line[i + 1] == '[';
    const bool joined = line[i] == '[' && !out.empty() && out.back() == kEsc;
    if (in_line || joined) {
      if (joined) out.pop_back();
      // ESC "[" ... up to and including the first ASCII letter; all of the rest without one.
      std::size_t j = i + (in_line ? 2 : 1);
      while (j < line.size() && !is_letter(line[j])) ++j;
      i = j < line.size() ? j + 1 : line.size();
      continue;
    }
    out.push_back(line[i]);
    ++i;
  }
  return out;
}

void singbox_output_reader(platform::fs::UniqueFd pipe, std::shared_ptr<LogFileSlot> log_slot) {
  LineReader reader(pipe.get());
  std::string line;
  for (;;) {
    const auto outcome = reader.next(line);
    if (outcome != LineReader::Outcome::Line) break;
    if (!base::is_valid_utf8(line)) {
      // Nothing more is logged from this pipe, but it is read to its end: a child that
      // writes into a pipe nobody reads is stopped (SIGPIPE) or blocks.
      reader.drain();
      break;
    }
    // A "\r" goes only with the "\n" after it: a last line without one is kept as it came.
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    auto slot = log_slot->lock();
    if (*slot) write_line(slot->get(), strip_colour_sequences(line) + "\n");
  }
}

}  // namespace tarnwick
