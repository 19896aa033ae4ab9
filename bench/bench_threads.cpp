/*
 * Replaces the global allocation functions so that each thread's operator new calls are counted in
 * a fixed table. It reads each thread's name, CPU time and context switches from /proc/self/task
 * to build samples, and delta sums the differences between two samples over chosen threads.
 * SyscallCounter runs perf stat as a child process attached to given thread ids, with counting off
 * at the start. enable and disable send commands down one pipe and wait for perf's reply on
 * another, and finish stops perf and reads its CSV output file.
 */
#include "bench/bench_threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

extern char** environ;

// ---- counting operator new ----------------------------------------------------------------

namespace {

// One slot per thread that ever allocated; a fixed table, so that counting never allocates.
constexpr int SLOTS = 1024;
// tid is written by the thread that takes the slot; count grows with each of its allocations.
struct Slot {
  std::atomic<int> tid{0};
  std::atomic<std::uint64_t> count{0};
};
Slot slots[SLOTS];
std::atomic<int> next_slot{0};
thread_local int my_slot = -1;

void count_one() {
  // A thread takes a slot on its first allocation. The index is kept thread_local, so later calls
  // touch only that slot's counter, and relaxed atomics suffice because indices only need to be
  // distinct.
  if (my_slot < 0) {
    const int s = next_slot.fetch_add(1, std::memory_order_relaxed);
    my_slot = s < SLOTS ? s : SLOTS - 1;  // the last slot takes whatever does not fit
    slots[my_slot].tid.store(static_cast<int>(::syscall(SYS_gettid)), std::memory_order_relaxed);
  }
  slots[my_slot].count.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t n) {
  count_one();
  // A zero-byte request still gets a distinct non-null block, as operator new requires, so malloc
  // is asked for 1 byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t n, std::align_val_t a) {
  count_one();
  const std::size_t align = static_cast<std::size_t>(a);
  // aligned_alloc expects a size that is a multiple of the alignment, so n is rounded up; 100
  // bytes at alignment 64 become 128.
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
// The nothrow forms are counted too, and return null instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  count_one();
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  count_one();
  return std::malloc(n ? n : 1);
}
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
// Each delete form calls free, which matches both malloc and aligned_alloc above; the size and
// alignment arguments are not needed.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace bench {

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint64_t allocations_of(int tid) {
  std::uint64_t sum = 0;
  // Only slots handed out so far are read, and every slot carrying this tid is added in.
  const int n = std::min(next_slot.load(), SLOTS);
  for (int i = 0; i < n; ++i)
    if (slots[i].tid.load(std::memory_order_relaxed) == tid) sum += slots[i].count.load(std::memory_order_relaxed);
  return sum;
}

// Keys start with a newline so that "voluntary_ctxt_switches:" cannot match inside
// "nonvoluntary_ctxt_switches:". strtoull skips the whitespace after the colon, and a missing key
// counts as 0.
std::uint64_t status_field(const std::string& status, const char* key) {
  const auto at = status.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 10);
}

}  // namespace

std::vector<std::pair<int, std::string>> list_threads() {
  std::vector<std::pair<int, std::string>> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    // Skips the "." and ".." entries; the comm file ends with a newline, which is removed below.
    if (e->d_name[0] == '.') continue;
    const int tid = std::atoi(e->d_name);
    std::string name = read_text("/proc/self/task/" + std::string(e->d_name) + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    out.emplace_back(tid, std::move(name));
  }
  ::closedir(dir);
  return out;
}

std::vector<ThreadSample> sample_threads() {
  std::vector<ThreadSample> out;
  for (auto& [tid, name] : list_threads()) {
    ThreadSample s;
    s.tid = tid;
    s.name = name;
    s.allocations = allocations_of(tid);
    const std::string base = "/proc/self/task/" + std::to_string(tid);
    // The first field of schedstat is the time spent on a CPU in nanoseconds; strtoull stops at
    // the space after it.
    s.cpu_ns = std::strtoull(read_text(base + "/schedstat").c_str(), nullptr, 10);
    const std::string status = read_text(base + "/status");
    s.switches = status_field(status, "\nvoluntary_ctxt_switches:") + status_field(status, "\nnonvoluntary_ctxt_switches:");
    out.push_back(std::move(s));
  }
  return out;
}

ThreadDelta delta(const std::vector<ThreadSample>& before, const std::vector<ThreadSample>& after,
                  const std::set<int>& tids) {
  ThreadDelta d;
  // A thread missing from before, started between the two samples, is counted from zero; a thread
  // missing from after is not counted.
  for (const auto& a : after) {
    if (!tids.contains(a.tid)) continue;
    ThreadSample b;
    for (const auto& x : before)
      if (x.tid == a.tid) b = x;
    d.allocations += a.allocations - b.allocations;
    d.cpu_ns += a.cpu_ns - b.cpu_ns;
    d.switches += a.switches - b.switches;
  }
  return d;
}

int this_thread_id() { return static_cast<int>(::syscall(SYS_gettid)); }

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

bool pin_this_thread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // pid 0 means the calling thread, and threads it creates afterwards inherit its mask.
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) out.push_back(i);
  return out;
}

std::string load_average() {
  std::string s = read_text("/proc/loadavg");
  // Cuts at the third space, keeping the three load averages; for example, "0.52 0.41 0.30 1/234
  // 5678" gives "0.52 0.41 0.30".
  const auto cut = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
  return cut == std::string::npos ? s : s.substr(0, cut);
}

// ---- perf -------------------------------------------------------------------------------------

SyscallCounter::SyscallCounter(const std::set<int>& tids) {
  std::string list;
  for (int t : tids) list += (list.empty() ? "" : ",") + std::to_string(t);
  int ctl[2], ack[2];
  // With no thread ids or no pipes, pid_ stays -1, so ok() is false and every command returns
  // false.
  if (list.empty() || ::pipe2(ctl, O_CLOEXEC) != 0) return;
  if (::pipe2(ack, O_CLOEXEC) != 0) {
    ::close(ctl[0]);
    ::close(ctl[1]);
    return;
  }
  char tmpl[] = "/tmp/tw-bench-perf-XXXXXX";
  // mkstemp creates the file only to reserve a unique name, which perf then writes to through -o.
  const int out = ::mkstemp(tmpl);
  if (out >= 0) ::close(out);
  out_path_ = tmpl;
  // perf reads commands on descriptor 3 and acknowledges them on descriptor 4.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The pipes are close-on-exec, but the dup2 copies do not carry that flag, so perf keeps only
  // descriptors 3 and 4 from them; its stderr goes to /dev/null.
  posix_spawn_file_actions_adddup2(&fa, ctl[0], 3);
  posix_spawn_file_actions_adddup2(&fa, ack[1], 4);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const std::string target = list;
  // -x, selects CSV output, -D -1 starts perf with its events off until "enable" arrives, and -t
  // limits counting to the listed thread ids.
  std::vector<std::string> args = {"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-t", target, "-D", "-1",
                                   "--control", "fd:3,4", "-o", out_path_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "perf", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(ctl[0]);
  ::close(ack[1]);
  // The parent has closed perf's ends of both pipes, so a read on ack_ sees end of file once perf
  // exits.
  ctl_ = ctl[1];
  ack_ = ack[0];
}

SyscallCounter::~SyscallCounter() {
  // A perf still running, because finish was not called, is killed and reaped; the temporary file
  // is removed either way.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (ctl_ >= 0) ::close(ctl_);
  if (ack_ >= 0) ::close(ack_);
  if (!out_path_.empty()) ::unlink(out_path_.c_str());
}

bool SyscallCounter::command(const char* text) {
  if (pid_ <= 0) return false;
  // Once any command fails, ok_ stays false, and finish then gives none.
  if (::write(ctl_, text, std::strlen(text)) < 0) return ok_ = false;
  pollfd p{ack_, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return ok_ = false;  // perf did not start, or has no permission
  char buf[16];
  if (::read(ack_, buf, sizeof buf) <= 0) return ok_ = false;
  return true;
}

void SyscallCounter::enable() { command("enable\n"); }
void SyscallCounter::disable() { command("disable\n"); }

std::optional<std::uint64_t> SyscallCounter::finish() {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGINT);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (!ok_) return std::nullopt;
  std::istringstream lines(read_text(out_path_));
  for (std::string line; std::getline(lines, line);) {
    // In the CSV line the count is the first field and the event name a later one, so strtoull
    // reads the leading number.
    if (line.find(",raw_syscalls:sys_enter,") == std::string::npos) continue;
    if (line.empty() || line[0] < '0' || line[0] > '9') return std::nullopt;  // "<not counted>" and the like
    return std::strtoull(line.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace bench
