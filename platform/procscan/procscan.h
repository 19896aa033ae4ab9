// The running processes, as the game scan needs them: each process's id and full image name,
// and the files it has mapped. The Linux implementation reads /proc; the fake serves
// the tests.
//
// A Wine process runs a Wine loader image; what the user knows it by is the Windows program
// the loader runs, which Wine puts in its first argument. Its image name is that argument.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcessImage {
  int pid = 0;
  // The full image name: the executable's path, or for a Wine process its first argument (a
  // Windows or Unix path). Bytes as the system gives them.
  std::string image;
  // The image is a Wine loader and `image` is the program it runs.
  bool wine = false;

  bool operator==(const ProcessImage&) const = default;
};

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;

  // The id of this program's own process.
  virtual int own_pid() const = 0;

  // Every process that has an image, in ascending id order. Kernel threads, zombies and
  // processes whose image cannot be read are left out. Cheap: no file besides the process's
  // own entries is opened.
  virtual std::vector<ProcessImage> snapshot() const = 0;

  // The files a process has mapped into memory (absolute paths, in mapping order, each once).
  // Wine maps the Windows program it runs, so this is where that program's file is found.
  // Empty when the process has ended or its mappings cannot be read.
  virtual std::vector<std::string> mapped_files(int pid) const = 0;
};

// The processes of this machine, read from `proc_root`.
std::shared_ptr<const ProcessSource> linux_process_source(std::filesystem::path proc_root = "/proc");

// Whether an image path names a Wine loader ("wine", "wine64", "wine-preloader",
// "wine64-preloader").
bool is_wine_loader(std::string_view image_path);

// A process list set by the test.
class FakeProcessSource : public ProcessSource {
 public:
  explicit FakeProcessSource(int own_pid = 1) : own_pid_(own_pid) {}

  // Listed in the order added (the test keeps ids ascending where that matters).
  void add(int pid, std::string image, bool wine = false, std::vector<std::string> mapped = {});
  // How often the list was read, and for which processes the mappings were asked.
  int snapshots() const;
  std::vector<int> mappings_asked() const;

  int own_pid() const override { return own_pid_; }
  std::vector<ProcessImage> snapshot() const override;
  std::vector<std::string> mapped_files(int pid) const override;

 private:
  struct Process {
    ProcessImage image;
    std::vector<std::string> mapped;
  };
  mutable std::mutex mutex_;
  int own_pid_;
  std::vector<Process> processes_;
  mutable int snapshots_ = 0;
  mutable std::vector<int> mappings_asked_;
};

}  // namespace platform
