// Threads for blocking work, made as work comes and none is free, up to a cap; a thread left
// with nothing to do for a while ends. The program's blocking work is a few jobs every few
// seconds (ICMP echoes, process scans, a firewall command), so one thread usually lives while
// boosting and none while idle, instead of a fixed crowd of sleeping threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/runtime/job.h"

namespace platform {

class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_end);
  // Waits for the jobs queued and running, then for the threads to end.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread: a free one, a new one while fewer than the cap live, or the
  // next one to come free.
  void post(Job job);

  // Threads alive now.
  std::size_t threads() const;

 private:
  void run();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_end_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

}  // namespace platform
