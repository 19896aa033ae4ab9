// Calls from other threads into the GTK main loop: one post helper on g_idle_add_full, and
// run(), the one way the frame hands work to the main thread. Work posted from any thread runs
// on the main thread in the order it was posted, whether its caller waits for it or not.
//
// After close() (the event loop has ended) nothing more is run: work still queued is dropped,
// and a caller waiting for work that has not started yet is released at once. Work that has
// already started is always waited for, so a waiter's references stay valid while it runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace platform::gtk {

// How run() hands its work to the main thread.
enum class Dispatch {
  // Run there and give its result; at once when called on the main thread.
  Wait,
  // Queue it behind the work posted before, also from the main thread; the caller goes on.
  Queue,
  // At once on the main thread (a handler that must act before GTK's default does), queued
  // from anywhere else; the caller never waits.
  NowOrQueue,
};

namespace detail {
// What run<Wait> gives for work returning T: T's own Result when it is one, else Result<T>.
template <class T>
struct AsResult {
  using type = base::Result<T>;
};
template <class T>
struct AsResult<base::Result<T>> {
  using type = base::Result<T>;
};
}  // namespace detail

class MainThreadDispatcher {
 public:
  // To be made on the main thread, which it then calls its own.
  MainThreadDispatcher();
  MainThreadDispatcher(const MainThreadDispatcher&) = delete;
  MainThreadDispatcher& operator=(const MainThreadDispatcher&) = delete;

  bool is_main_thread() const { return std::this_thread::get_id() == main_; }

  // The error of work that did not run: the loop is gone.
  static base::Error ended() { return base::error("the event loop has ended"); }

  // Runs `fn` on the main thread as `how` says. Wait gives fn's result (a Result or Status it
  // returns is passed on as it is); the queued kinds take work without a result and give a
  // Status. Either way, an ended() error when the work will not run.
  template <Dispatch how = Dispatch::Wait, class F>
  auto run(F fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (how == Dispatch::Wait) {
      using Out = typename detail::AsResult<R>::type;
      if constexpr (std::is_void_v<R>) {
        return post_and_wait(std::move(fn)) ? Out() : Out(ended());
      } else {
        std::optional<Out> out;
        if (!post_and_wait([&] { out.emplace(fn()); })) return Out(ended());
        return std::move(*out);
      }
    } else {
      static_assert(std::is_void_v<R>, "queued work gives no result");
      if (how == Dispatch::NowOrQueue && is_main_thread()) {
        fn();
        return base::Status();
      }
      return post(std::move(fn)) ? base::Status() : base::Status(ended());
    }
  }

  // No more work is run; waiters for work that has not started are released.
  void close();
  bool closed() const;

  struct Shared;  // the state queued work shares with the dispatcher

 private:
  // Queues `fn` for the main thread; false when closed.
  bool post(std::function<void()> fn);
  // Runs `fn` on the main thread and waits for it; at once when called there. False when it
  // did not run because the dispatcher is closed.
  bool post_and_wait(std::function<void()> fn);

  std::thread::id main_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::gtk
