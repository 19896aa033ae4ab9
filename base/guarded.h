// A value behind its own mutex. Reach it only through lock(), which gives access for as long as
// the returned guard lives; never keep a guard across a co_await.
#pragma once

#include <mutex>
#include <utility>

namespace base {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Access {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }
    // Ends the access early; the guard is useless afterwards.
    void unlock() { lock_.unlock(); }

   private:
    friend class Guarded;
    Access(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  [[nodiscard]] Access lock() { return Access(mutex_, value_); }

  // Runs `fn` with the value under the lock and gives its result.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard guard(mutex_);
    return std::forward<F>(fn)(value_);
  }

  // For tests that check which locks are free.
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace base
