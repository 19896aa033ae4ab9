#include <gtest/gtest.h>

#include <atomic>

#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"
#include "tests/test_common.h"

namespace {

using namespace std::chrono_literals;
using platform::Task;

TEST(Watch, EveryWaiterWakesOnChange) {
  platform::Runtime rt(2);
  platform::WatchSender<bool> tx(false);
  std::atomic<int> woke{0};
  std::atomic<int> saw_true{0};
  for (int i = 0; i < 5; ++i) {
    platform::spawn(rt.executor(), [](platform::WatchReceiver<bool> rx, std::atomic<int>& woken,
                                      std::atomic<int>& saw) -> Task<void> {
      if (co_await rx.changed()) {
        if (rx.borrow()) ++saw;
      }
      ++woken;
    }(tx.subscribe(), woke, saw_true));
  }
  std::this_thread::sleep_for(20ms);
  tx.send(true);
  EXPECT_TRUE(test_common::wait_until([&] { return woke == 5; }));
  EXPECT_EQ(woke, 5);
  EXPECT_EQ(saw_true, 5);
}

TEST(Watch, SenderGoneWakesWithFalse) {
  platform::Runtime rt;
  std::optional<platform::WatchSender<int>> tx(std::in_place, 0);
  auto rx = tx->subscribe();
  auto waiting = std::async(std::launch::async, [&] {
    return rt.block_on([](platform::WatchReceiver<int> r) -> Task<bool> { co_return co_await r.changed(); }(rx));
  });
  std::this_thread::sleep_for(20ms);
  tx.reset();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(rx.sender_gone());
  // Once gone, every later wait returns at once.
  EXPECT_FALSE(rt.block_on(rx.changed()));
}

TEST(Watch, AChangeBeforeTheWaitIsNotMissed) {
  platform::Runtime rt;
  platform::WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  tx.send(1);
  EXPECT_TRUE(rt.block_on(rx.changed()));
  EXPECT_EQ(rx.borrow(), 1);
  // Seen now: the next wait needs a new value.
  auto timed = rt.block_on(platform::with_timeout(20ms, rx.changed()));
  EXPECT_EQ(timed, std::nullopt);
  tx.send(2);
  EXPECT_TRUE(rt.block_on(rx.changed()));
}

}  // namespace
