#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/runtime/runtime.h"
#include "tests/test_common.h"

namespace {

using namespace std::chrono_literals;
using platform::Task;

TEST(Runtime, RunBlockingLeavesTheRuntimeThreadsFree) {
  platform::Runtime rt(2);
  std::atomic<bool> release{false};
  std::promise<std::thread::id> runtime_thread;
  auto blocking_thread = rt.block_on([&]() -> Task<std::thread::id> {
    runtime_thread.set_value(std::this_thread::get_id());
    // Two slow jobs at once on a two-thread runtime: the runtime still answers meanwhile.
    auto started = std::chrono::steady_clock::now();
    auto job = [&] {
      while (!release) std::this_thread::sleep_for(1ms);
      return std::this_thread::get_id();
    };
    auto ex = co_await platform::asio::this_coro::executor;
    // A spawned coroutine takes what it needs as parameters: its lambda object is gone by
    // the time it runs.
    platform::spawn(ex, [](std::atomic<bool>& flag) -> Task<void> {
      co_await platform::sleep_for(20ms);
      flag = true;
    }(release));
    auto id = co_await platform::run_blocking(job);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    co_return *id;
  }());
  EXPECT_NE(blocking_thread, runtime_thread.get_future().get());
}

TEST(Runtime, RunBlockingTurnsAThrowIntoAnError) {
  platform::Runtime rt;
  auto r = rt.block_on([]() -> Task<base::Result<int>> {
    auto v = co_await platform::run_blocking([]() -> int { throw std::runtime_error("boom"); });
    if (!v) co_return v.error();
    co_return *v;
  }());
  ASSERT_FALSE(r);
  EXPECT_NE(r.message().find("boom"), std::string::npos);
}

TEST(Runtime, AThrowingTaskEndsOnlyItself) {
  platform::Runtime rt;
  std::promise<void> after;
  platform::spawn(rt.executor(), []() -> Task<void> {
    throw std::runtime_error("task failure");
    co_return;
  }(), "failing");
  platform::spawn(rt.executor(), [](std::promise<void>& done) -> Task<void> {
    co_await platform::sleep_for(5ms);
    done.set_value();
  }(after));
  EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Runtime, TimeoutGivesNoneAndCancelsTheTask) {
  platform::Runtime rt;
  auto slow = rt.block_on(platform::with_timeout(20ms, []() -> Task<int> {
    co_await platform::sleep_for(10s);
    co_return 1;
  }()));
  EXPECT_EQ(slow, std::nullopt);
  auto quick = rt.block_on(platform::with_timeout(5s, []() -> Task<int> { co_return 7; }()));
  EXPECT_EQ(quick, 7);
  EXPECT_TRUE(rt.block_on(platform::with_timeout(5s, []() -> Task<void> { co_return; }())));
}

TEST(Runtime, AbortStopsAWaitingTask) {
  platform::Runtime rt;
  std::atomic<bool> reached_end{false};
  auto h = platform::spawn_abortable(rt.executor(), [](std::atomic<bool>& end) -> Task<void> {
    co_await platform::sleep_for(30s);
    end = true;
  }(reached_end));
  std::this_thread::sleep_for(10ms);
  h.abort();
  EXPECT_TRUE(test_common::wait_until([&] { return h.finished(); }));
  EXPECT_FALSE(reached_end);
  h.abort();  // harmless once ended
}

TEST(BlockingPool, ThreadsComeWithTheWorkUpToTheCapAndGoWhenIdle) {
  platform::BlockingPool pool(3, 50ms);
  EXPECT_EQ(pool.threads(), 0u);
  std::atomic<bool> release{false};
  std::atomic<int> running{0}, done{0};
  for (int i = 0; i < 5; ++i) {
    pool.post([&] {
      ++running;
      while (!release) std::this_thread::sleep_for(1ms);
      ++done;
    });
  }
  // Three run at once; the other two wait for a free thread.
  ASSERT_TRUE(test_common::wait_until([&] { return running == 3; }));
  EXPECT_EQ(pool.threads(), 3u);
  release = true;
  ASSERT_TRUE(test_common::wait_until([&] { return done == 5; }));
  // With nothing more to do, every thread ends.
  EXPECT_TRUE(test_common::wait_until([&] { return pool.threads() == 0; }));
  // A move-only job runs too, on a fresh thread.
  std::atomic<bool> ran{false};
  auto token = std::make_unique<int>(7);
  pool.post([t = std::move(token), &ran] { ran = *t == 7; });
  EXPECT_TRUE(test_common::wait_until([&] { return ran.load(); }));
}

// The caller resumes while the pool thread is still inside the post that resumed it; a runtime
// torn down at once must wait for that post (the sanitizer flavours see it when it does not).
TEST(Runtime, ARuntimeMayEndAsSoonAsItsBlockingJobResumedIt) {
  for (int i = 0; i < 200; ++i) {
    platform::Runtime rt(2);
    auto got = rt.block_on(platform::run_blocking([i] { return i; }));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, i);
  }
}

TEST(Runtime, DestructionWaitsForAPostFromOutsideUnderWay) {
  auto rt = std::make_unique<platform::Runtime>(2);
  auto posting = std::make_unique<platform::detail::OutsidePost>();
  std::atomic<bool> destroyed{false};
  std::thread ender([&] {
    rt.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(destroyed);
  posting.reset();
  ender.join();
  EXPECT_TRUE(destroyed);
}

// A blocking job still running when the program quits finishes after the runtime's threads have
// stopped; its completion must land in a live context, so the process still exits cleanly.
TEST(RuntimeDeathTest, TheProcessRuntimeOutlivesAJobInFlightAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& rt = platform::process_runtime(2);
        static std::atomic<bool> started{false};
        platform::spawn(rt.executor(), []() -> Task<void> {
          auto job = [] {
            started = true;
            std::this_thread::sleep_for(300ms);
          };
          (void)co_await platform::run_blocking(job);
        }());
        while (!started) std::this_thread::sleep_for(1ms);
        rt.stop();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
