#include "platform/runtime/blocking_pool.h"

#include <pthread.h>

#include <thread>

namespace platform {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_end)
    : max_threads_(max_threads < 1 ? 1 : max_threads), idle_end_(idle_end) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  work_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::post(Job job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  work_.notify_one();
  // Each waiting thread takes one job; more jobs than that get a new thread, up to the cap,
  // and beyond it the next thread to come free takes them.
  if (jobs_.size() <= idle_ || threads_ >= max_threads_) return;
  ++threads_;
  // Detached: a thread ends by itself once idle, and the process pool is never destroyed.
  std::thread([this] { run(); }).detach();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::run() {
  pthread_setname_np(pthread_self(), "blocking");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      const bool woke = work_.wait_for(lock, idle_end_, [this] { return !jobs_.empty() || closing_; });
      --idle_;
      if (!woke || (jobs_.empty() && closing_)) break;
      if (jobs_.empty()) continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  --threads_;
  ended_.notify_all();
}

}  // namespace platform
