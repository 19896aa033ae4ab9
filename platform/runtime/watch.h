// A watch signal: one value that a sender replaces, and any number of receivers that wait for
// it to change. Every waiting receiver wakes when a new value is sent and when the sender is
// gone. Safe to use from any thread; a waiting task resumes on its own executor.
#pragma once

#include <boost/asio.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/runtime/pending.h"
#include "platform/runtime/runtime.h"

namespace platform {

namespace watch_detail {

template <class T>
struct State {
  using Handler = Pending<void(bool)>;
  struct Waiter {
    std::uint64_t id;
    Handler handler;
  };

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::uint64_t next_waiter = 0;
  std::list<Waiter> waiters;

  explicit State(T v) : value(std::move(v)) {}

  static void complete(Handler h, bool changed) { std::move(h).complete(changed); }

  // Takes every waiter out under the lock and wakes them after it.
  void wake_all(std::unique_lock<std::mutex>& lock, bool changed) {
    auto ready = std::move(waiters);
    waiters.clear();
    lock.unlock();
    for (auto& w : ready) complete(std::move(w.handler), changed);
  }
};

}  // namespace watch_detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : state_(std::make_shared<watch_detail::State<T>>(std::move(initial))) {}
  ~WatchSender() { close(); }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }

  // Stores the value and wakes every waiting receiver.
  void send(T v) {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->value = std::move(v);
    ++state_->version;
    state_->wake_all(lock, true);
  }

  WatchReceiver<T> subscribe() const;

  // The sender is gone: receivers see that on their next wait. Done by the destructor too.
  void close() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    state_->wake_all(lock, false);
    state_.reset();
  }

 private:
  std::shared_ptr<watch_detail::State<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  // The value now, marked as seen.
  T borrow_and_mark() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Waits until a value this receiver has not seen is sent (true) or the sender is gone
  // (false). Returns at once when that has already happened. Cancellable: a cancelled wait
  // gives false.
  Task<bool> changed() {
    auto state = state_;
    const std::uint64_t seen = seen_;
    // Named, not written inside the co_await: g++ 12 destroys a lambda temporary of a co_await
    // expression twice.
    auto initiate = [state, seen](auto handler) {
          std::unique_lock lock(state->mutex);
          if (state->version != seen || state->closed) {
            const bool changed = state->version != seen;
            lock.unlock();
            watch_detail::State<T>::complete(Pending<void(bool)>(std::move(handler)), changed);
            return;
          }
          const std::uint64_t id = state->next_waiter++;
          auto slot = asio::get_associated_cancellation_slot(handler);
          state->waiters.push_back({id, Pending<void(bool)>(std::move(handler))});
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr(state), id](asio::cancellation_type) {
              auto s = weak.lock();
              if (!s) return;
              std::unique_lock l(s->mutex);
              for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
                if (it->id == id) {
                  auto h = std::move(it->handler);
                  s->waiters.erase(it);
                  l.unlock();
                  watch_detail::State<T>::complete(std::move(h), false);
                  return;
                }
              }
            });
          }
        };
    bool result =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiate, asio::use_awaitable);
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    co_return result;
  }

  bool sender_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<watch_detail::State<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}
  std::shared_ptr<watch_detail::State<T>> state_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

}  // namespace platform
