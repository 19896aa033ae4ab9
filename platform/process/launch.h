// Starting a program that must outlive this one (the installer): detached, in a session of its
// own, not waited for. The desktop implementation uses posix_spawn; the recording fake serves
// the tests.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform::process {

class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  // Makes the file executable for its owner and starts it with exactly these arguments (no
  // shell). Standard input and output go to /dev/null. Fails with the system's error text.
  virtual base::Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
};

std::unique_ptr<ProcessStarter> make_process_starter();

// Records every start; `fail_with` makes the next starts fail with that text.
class RecordingProcessStarter final : public ProcessStarter {
 public:
  struct Start {
    std::filesystem::path program;
    std::vector<std::string> args;
  };

  base::Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return base::error(failure_);
    starts_.push_back({program, args});
    return {};
  }

  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  std::vector<Start> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Start> starts_;
  std::string failure_;
};

}  // namespace platform::process
