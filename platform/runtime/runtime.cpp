/*
 * Runtime worker threads, the process-wide runtime and blocking pool, the count of outside posts,
 * and task spawning with failure reports are implemented here. Each worker runs the shared
 * io_context, which the work guard keeps running until stop() drops it. The destructor then waits
 * until the counter that OutsidePost raises and lowers is zero. Both spawn functions pass a task's
 * exception to report_task_failure. Abortable tasks run on a strand, where abort() posts their
 * cancellation.
 */
#include "platform/runtime/runtime.h"

#include <pthread.h>

#include <boost/system/system_error.hpp>

#include "base/log.h"

namespace platform {

Runtime::Runtime(unsigned threads) : guard_(asio::make_work_guard(io_)) {
  // A request for zero or one thread still gets two workers.
  if (threads < 2) threads = 2;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "runtime");
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  stop();
  detail::OutsidePost::wait_none();
}

void Runtime::stop() {
  // Dropping the guard lets run() return once no work is left, and io_.stop() then makes the
  // workers return at once.
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

Runtime& process_runtime(unsigned threads) {
  // Only the first call's `threads` counts; later calls get the same runtime.
  static Runtime* const runtime = new Runtime(threads);
  return *runtime;
}

BlockingPool& blocking_pool() {
  // Never destroyed: a job still running at exit must find its pool.
  static BlockingPool* const pool = new BlockingPool(BLOCKING_THREADS_MAX, BLOCKING_IDLE_END);
  return *pool;
}

namespace detail {

namespace {
std::atomic<unsigned> posts_under_way{0};
}  // namespace

OutsidePost::OutsidePost() { posts_under_way.fetch_add(1); }

OutsidePost::~OutsidePost() {
  // fetch_sub gives the old value, so 1 means this was the last post under way, and only then are
  // waiters woken.
  if (posts_under_way.fetch_sub(1) == 1) posts_under_way.notify_all();
}

void OutsidePost::wait_none() {
  // wait(n) blocks while the count still equals n, and the count is read again after each wake.
  for (unsigned n = posts_under_way.load(); n != 0; n = posts_under_way.load()) posts_under_way.wait(n);
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_task_failure(const std::string& name, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    // A task stopped on purpose (abort, time-out, shutdown) is no failure.
    if (x.code() == asio::error::operation_aborted) return;
    base::diagnostic(name + " ended: " + x.what());
  } catch (...) {
    base::diagnostic(name + " ended: " + describe(std::current_exception()));
  }
}

}  // namespace detail

void spawn(Executor ex, Task<void> task, std::string name) {
  asio::co_spawn(ex, std::move(task),
                 [name = std::move(name)](std::exception_ptr e) { detail::report_task_failure(name, e); });
}

TaskHandle spawn_abortable(Executor ex, Task<void> task, std::string name) {
  TaskHandle h;
  h.state_ = std::make_shared<TaskHandle::State>(ex);
  auto state = h.state_;
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     state->signal.slot(),
                     [state, name = std::move(name)](std::exception_ptr e) {
                       // Set before the report, so a later abort() finds the task ended and posts
                       // nothing.
                       state->finished = true;
                       detail::report_task_failure(name, e);
                     }));
  return h;
}

void TaskHandle::abort() const {
  if (!state_ || state_->finished) return;
  // The signal may only be emitted where the task runs: on its strand.
  asio::post(state_->strand, [s = state_] {
    // Checked again on the strand, because the task may end between abort()'s check and this
    // handler.
    if (!s->finished) s->signal.emit(asio::cancellation_type::all);
  });
}

Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point tp) {
  asio::steady_timer t(co_await asio::this_coro::executor, tp);
  co_await t.async_wait(asio::use_awaitable);
}

Task<bool> with_timeout(Clock::duration d, Task<void> task) {
  using namespace asio::experimental::awaitable_operators;
  // The || operator cancels whichever side loses, and index 0 means the task finished first.
  auto r = co_await (std::move(task) || sleep_for(d));
  co_return r.index() == 0;
}

}  // namespace platform
