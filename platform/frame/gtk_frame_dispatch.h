// Calls from other threads into the GTK main loop: one post helper on g_idle_add_full, and a
// post-and-wait built on it. Work posted from any thread runs on the main thread in the order
// it was posted.
//
// After close() (the event loop has ended) nothing more is run: work still queued is dropped,
// and a caller waiting for work that has not started yet is released at once. Work that has
// already started is always waited for, so a waiter's references stay valid while it runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::gtk {

class MainThreadDispatcher {
 public:
  // To be made on the main thread, which it then calls its own.
  MainThreadDispatcher();
  MainThreadDispatcher(const MainThreadDispatcher&) = delete;
  MainThreadDispatcher& operator=(const MainThreadDispatcher&) = delete;

  bool is_main_thread() const { return std::this_thread::get_id() == main_; }

  // Queues `fn` for the main thread; false when closed.
  bool post(std::function<void()> fn);
  // Runs `fn` on the main thread and waits for it; at once when called there. False when it
  // did not run because the dispatcher is closed.
  bool post_and_wait(std::function<void()> fn);

  // No more work is run; waiters for work that has not started are released.
  void close();
  bool closed() const;

  struct Shared;  // the state queued work shares with the dispatcher

 private:
  std::thread::id main_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::gtk
