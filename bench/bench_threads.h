// What a benchmark learns about the threads of its own process: heap allocations per thread
// (the benchmark binary replaces operator new to count them), CPU time and context switches
// (from /proc), and system calls (from perf, when the machine has it).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bench {

struct ThreadSample {
  int tid = 0;
  std::string name;
  std::uint64_t allocations = 0;  // operator new calls so far
  std::uint64_t cpu_ns = 0;       // time on a CPU so far
  std::uint64_t switches = 0;     // voluntary and involuntary context switches so far
};

// Every thread of the process now.
std::vector<ThreadSample> sample_threads();

// Sums of what a set of threads did between two samples.
struct ThreadDelta {
  std::uint64_t allocations = 0;
  std::uint64_t cpu_ns = 0;
  std::uint64_t switches = 0;
};
ThreadDelta delta(const std::vector<ThreadSample>& before, const std::vector<ThreadSample>& after,
                  const std::set<int>& tids);

// Ids of the threads of the process, each with its name.
std::vector<std::pair<int, std::string>> list_threads();
int this_thread_id();
void name_this_thread(const char* name);
// Pins the calling thread (and the threads it starts from then on) to one CPU.
bool pin_this_thread(int cpu);
// CPUs this process may run on, in order.
std::vector<int> allowed_cpus();

// System calls made by a set of threads while counting is on, through `perf stat` with its
// events switched on and off on command. Without perf (or without permission) ok() is false.
class SyscallCounter {
 public:
  explicit SyscallCounter(const std::set<int>& tids);
  ~SyscallCounter();
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;
  bool ok() const { return pid_ > 0 && ok_; }
  void enable();
  void disable();
  // Ends perf and gives the count of the enabled spans.
  std::optional<std::uint64_t> finish();

 private:
  bool command(const char* text);
  pid_t pid_ = -1;
  int ctl_ = -1;
  int ack_ = -1;
  bool ok_ = true;
  std::string out_path_;
};

// The machine's load averages, as /proc/loadavg gives them.
std::string load_average();

}  // namespace bench
