// The one asynchronous runtime: a multi-threaded io_context running C++20 coroutines, and a
// separate pool for blocking work so that no runtime thread ever waits on the system.
//
// Tasks are asio::awaitable coroutines. They take their parameters by value (a spawned task
// outlives its caller's locals) and never let an exception out: spawn() catches whatever
// escapes and turns it into a diagnostic line.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/outside_post.h"

namespace platform {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// Worker threads of the program's runtime. Its work is a few requests and timers every few
// seconds, which two threads carry with room to spare (one would do; the second keeps a slow
// handler from holding up everything else). The multipath transport's hot path has threads
// of its own.
inline constexpr unsigned RUNTIME_WORKERS = 2;
// Blocking jobs that may run at once: the monitor's ICMP echoes (one per game being measured,
// up to 1.5 s each), a process scan and a firewall command together.
inline constexpr std::size_t BLOCKING_THREADS_MAX = 8;
// A blocking thread this long without work ends.
inline constexpr auto BLOCKING_IDLE_END = std::chrono::seconds(10);

class Runtime {
 public:
  // At least two worker threads.
  explicit Runtime(unsigned threads = RUNTIME_WORKERS);
  // Stops, then waits for posts from outside threads that are still under way.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }

  // Runs a task to its end from a thread outside the runtime (main, tests) and gives its
  // value; an exception of the task is rethrown here.
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Lets the workers finish and joins them; later work is dropped.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The program's runtime, made on the first call with `threads` workers. Blocking jobs and HTTP
// transfers still in flight when the program quits post their completions into it after its
// threads have stopped, so it is never destroyed: those posts land in a live, idle context.
Runtime& process_runtime(unsigned threads = RUNTIME_WORKERS);

// The process's pool for blocking work (system calls that wait, process scans, child
// programs). Its threads are not runtime threads; they come and go with the work.
BlockingPool& blocking_pool();

namespace detail {
void report_task_failure(const std::string& name, std::exception_ptr e);
std::string describe(std::exception_ptr e);
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor. A job that
// throws gives an error carrying the exception's text.
//
// The caller may resume, end and tear its runtime down while the pool thread is still inside
// the post that resumed it; the post is counted (detail::OutsidePost), and the runtime's
// destructor waits for it. After it the pool thread keeps nothing of the runtime.
template <class F, class R = std::invoke_result_t<F>>
Task<base::Result<std::conditional_t<std::is_void_v<R>, std::monostate, R>>> run_blocking(F fn) {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Out = base::Result<Value>;
  auto initiate = [](auto handler, F job) {
    blocking_pool().post([handler = std::move(handler), job = std::move(job)]() mutable {
      Out out = [&]() -> Out {
        try {
          if constexpr (std::is_void_v<R>) {
            job();
            return Value{};
          } else {
            return job();
          }
        } catch (...) {
          return base::error("blocking job failed: " + detail::describe(std::current_exception()));
        }
      }();
      detail::OutsidePost posting;
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [handler = std::move(handler), out = std::move(out)]() mutable { std::move(handler)(std::move(out)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(initiate, asio::use_awaitable,
                                                                                    std::move(fn));
}

// Starts a detached task. Whatever the task throws ends the task only.
void spawn(Executor ex, Task<void> task, std::string name = "task");

// A task that can be stopped from outside. abort() cancels the operation the task is waiting
// on; the task then ends at that point. Safe to call from any thread, more than once, and
// after the task has ended.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  bool finished() const { return state_ && state_->finished.load(); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend TaskHandle spawn_abortable(Executor, Task<void>, std::string);
  struct State {
    asio::strand<Executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    explicit State(Executor ex) : strand(asio::make_strand(ex)) {}
  };
  std::shared_ptr<State> state_;
};

// The task runs on a strand of its own, where abort() delivers the cancellation.
TaskHandle spawn_abortable(Executor ex, Task<void> task, std::string name = "task");

Task<void> sleep_for(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

// Waits for `task` at most `d`. When the time runs out the task is cancelled (at its current
// wait) and none is given.
template <class T>
Task<std::optional<T>> with_timeout(Clock::duration d, Task<T> task) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || sleep_for(d));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}
// For a task without a value: true when it ended in time.
Task<bool> with_timeout(Clock::duration d, Task<void> task);

}  // namespace platform
