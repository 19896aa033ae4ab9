// The desktop frame's way to the main thread, on a real GLib main context and no display: work
// runs there in the order it was handed over whether its caller waits or not, work posted from
// the main thread may hand over more, a waiter gets the work's own result, and once the loop
// has ended nothing more runs and every caller hears so.
#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/frame/gtk_frame_dispatch.h"

namespace {

using platform::gtk::Dispatch;
using platform::gtk::MainThreadDispatcher;

// Iterates the default main context on this thread, the dispatcher's main thread, while `work`
// runs on a thread of its own, until it returns.
void run_loop_while(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread other([&] {
    work();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  other.join();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

class Log {
 public:
  void add(std::string entry) {
    std::lock_guard lock(m_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(m_);
    return entries_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> entries_;
};

TEST(MainThreadDispatch, WorkRunsInTheOrderHandedOverWaitedForOrNot) {
  MainThreadDispatcher dispatcher;
  Log log;
  std::vector<bool> on_main;
  run_loop_while([&] {
    ASSERT_TRUE(dispatcher.run<Dispatch::Queue>([&] { log.add("queued 1"); }).ok());
    ASSERT_TRUE(dispatcher.run<Dispatch::NowOrQueue>([&] { log.add("now or queued"); }).ok());
    // Posted work that waits for more, as a tray refresh posted to the main thread calls the
    // tray's setters there: the inner work runs at once.
    ASSERT_TRUE(dispatcher
                    .run<Dispatch::Queue>([&] {
                      log.add("outer");
                      const auto inner = dispatcher.run([&] {
                        log.add("inner wait");
                        return 7;
                      });
                      EXPECT_EQ(inner.value_or(0), 7);
                      log.add("outer end");
                    })
                    .ok());
    ASSERT_TRUE(dispatcher.run<Dispatch::Queue>([&] { log.add("queued 2"); }).ok());
    ASSERT_TRUE(dispatcher.run([&] {
                  log.add("waited");
                  on_main.push_back(dispatcher.is_main_thread());
                }).ok());
  });
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"queued 1", "now or queued", "outer", "inner wait",
                                                     "outer end", "queued 2", "waited"}));
  EXPECT_EQ(on_main, std::vector<bool>{true});
}

TEST(MainThreadDispatch, WorkQueuedFromPostedWorkGoesBehindWhatWasPostedBefore) {
  MainThreadDispatcher dispatcher;
  Log log;
  ASSERT_TRUE(dispatcher
                  .run<Dispatch::Queue>([&] {
                    log.add("first");
                    (void)dispatcher.run<Dispatch::Queue>([&] { log.add("queued by first"); });
                  })
                  .ok());
  ASSERT_TRUE(dispatcher.run<Dispatch::Queue>([&] { log.add("second"); }).ok());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"first", "second", "queued by first"}));
}

TEST(MainThreadDispatch, OnTheMainThreadOnlyQueueWaitsForTheLoop) {
  MainThreadDispatcher dispatcher;
  struct Case {
    const char* name;
    std::function<base::Status(std::function<void()>)> hand;
    bool ran_at_once;
  };
  const Case cases[] = {
      {"wait", [&](auto fn) { return dispatcher.run(fn); }, true},
      {"now or queue", [&](auto fn) { return dispatcher.run<Dispatch::NowOrQueue>(fn); }, true},
      {"queue", [&](auto fn) { return dispatcher.run<Dispatch::Queue>(fn); }, false},
  };
  for (const auto& c : cases) {
    bool ran = false;
    ASSERT_TRUE(c.hand([&] { ran = true; }).ok()) << c.name;
    EXPECT_EQ(ran, c.ran_at_once) << c.name;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(ran) << c.name;
  }
}

TEST(MainThreadDispatch, AWaiterGetsTheWorksOwnResult) {
  MainThreadDispatcher dispatcher;
  run_loop_while([&] {
    const base::Result<int> number = dispatcher.run([] { return 42; });
    ASSERT_TRUE(number.ok());
    EXPECT_EQ(*number, 42);
    // A Status or Result the work gives is passed on as it is, its error text unchanged.
    const base::Status failed = dispatcher.run([]() -> base::Status { return base::error("no tray item x"); });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.message(), "no tray item x");
    const base::Result<std::string> text =
        dispatcher.run([]() -> base::Result<std::string> { return std::string("ok"); });
    EXPECT_EQ(text.value_or(""), "ok");
  });
}

TEST(MainThreadDispatch, AfterTheLoopHasEndedNothingRunsAndCallersHearIt) {
  MainThreadDispatcher dispatcher;
  std::atomic<int> ran{0};
  // Queued but never reached by the loop: dropped by close.
  ASSERT_TRUE(dispatcher.run<Dispatch::Queue>([&] { ++ran; }).ok());
  // A waiter whose work has not started is released by close.
  base::Status released;
  // The pause lets the waiter post first; had close come first, the answer is the same.
  std::thread waiter([&] { released = dispatcher.run([&] { ++ran; }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  dispatcher.close();
  waiter.join();
  EXPECT_EQ(released.message(), "the event loop has ended");

  std::vector<std::string> errors;
  std::thread other([&] {
    errors.push_back(dispatcher.run([&] { ++ran; }).message());
    errors.push_back(dispatcher.run([&] { return ++ran; }).message());
    errors.push_back(dispatcher.run<Dispatch::Queue>([&] { ++ran; }).message());
    errors.push_back(dispatcher.run<Dispatch::NowOrQueue>([&] { ++ran; }).message());
  });
  other.join();
  EXPECT_EQ(dispatcher.run([&] { ++ran; }).message(), "the event loop has ended");  // on the main thread too
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(errors, std::vector<std::string>(4, "the event loop has ended"));
  EXPECT_EQ(ran, 0);
}

}  // namespace
