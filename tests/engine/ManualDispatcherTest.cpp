// SPDX-License-Identifier: MIT
#include "fakes/ManualDispatcher.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nuvrel {
namespace {

using namespace std::chrono_literals;

// Checks a dispatcher whose queues run nothing by themselves: items wait until the test drains one
// queue or all of them, on the thread that drains. The items append to order_, which then shows
// the sequence. Delays follow a settable clock shared with the dispatcher; advancing it only makes
// due items ready, and a drain must follow to run them.
class ManualDispatcherTest : public ::testing::Test {
 protected:
  // Declared before dispatcher_, which is constructed from it.
  std::shared_ptr<SettableClock> clock_ = std::make_shared<SettableClock>();
  ManualDispatcher dispatcher_{clock_};
  std::vector<std::string> order_;
};

TEST_F(ManualDispatcherTest, ItemsRunOnlyWhenTheirQueueIsDrained) {
  auto serial = dispatcher_.makeSerialQueue("org.nuvrel.tests.a");
  auto main = dispatcher_.mainQueue();
  bool current = false;
  serial->async([&] {
    order_.push_back("a1");
    current = serial->isCurrent() && !main->isCurrent();
    main->async([&] { order_.push_back("main"); });
    serial->async([&] { order_.push_back("a2"); });
  });
  EXPECT_TRUE(order_.empty());
  // Only the outer item counts so far; the two it submits do not exist until it runs.
  EXPECT_EQ(dispatcher_.pendingCount(), 1u);
  EXPECT_EQ(dispatcher_.drain(serial), 2u);  // the item it added included
  EXPECT_EQ(order_, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(current);
  EXPECT_FALSE(serial->isCurrent());
  // Draining one queue leaves the item it sent to another queue waiting there.
  EXPECT_EQ(dispatcher_.readyCount(main), 1u);
  EXPECT_EQ(dispatcher_.drainAll(), 1u);
  EXPECT_EQ(dispatcher_.queueWithLabel("org.nuvrel.tests.a"), serial);
}

TEST_F(ManualDispatcherTest, SyncRunsTheEarlierItemsThenItsOwnInline) {
  auto target = dispatcher_.makeSerialQueue("org.nuvrel.tests.target");
  auto caller = dispatcher_.globalQueue(QualityOfService::userInitiated);
  target->async([&] {
    order_.push_back("earlier");
    target->async([&] { order_.push_back("added after the sync began"); });
  });
  caller->async([&] {
    // The item runs inline, inside the caller's own item, so both queues are current at once.
    target->sync([&] { order_.push_back(target->isCurrent() && caller->isCurrent() ? "sync" : "wrong"); });
    order_.push_back("after sync");
  });
  dispatcher_.drain(caller);
  EXPECT_EQ(order_, (std::vector<std::string>{"earlier", "sync", "after sync"}));
  EXPECT_EQ(dispatcher_.readyCount(target), 1u);  // comes after the sync, as on a real queue
}

TEST_F(ManualDispatcherTest, SyncOnTheQueueBeingDrainedAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto queue = dispatcher_.makeSerialQueue("org.nuvrel.tests.self");
  auto other = dispatcher_.makeSerialQueue("org.nuvrel.tests.other");
  // The sync back to the first queue goes through another one, so looking only at the innermost
  // running queue would miss the deadlock.
  queue->async([&] { other->sync([&] { queue->sync([] {}); }); });
  EXPECT_DEATH(dispatcher_.drain(queue), "org.nuvrel.tests.self.*would deadlock");
}

TEST_F(ManualDispatcherTest, DelayedItemsBecomeReadyInDueOrderAsVirtualTimePasses) {
  auto queue = dispatcher_.globalQueue(QualityOfService::background);
  queue->asyncAfter(2s, [&] { order_.push_back("2s"); });
  queue->asyncAfter(1s, [&] { order_.push_back("1s first"); });
  queue->asyncAfter(1s, [&] { order_.push_back("1s second"); });
  queue->asyncAfter(0s, [&] { order_.push_back("now"); });
  const auto start = clock_->now();
  EXPECT_EQ(dispatcher_.pendingCount(), 4u);
  // Only the item without a delay is ready before time moves.
  EXPECT_EQ(dispatcher_.readyCount(), 1u);

  dispatcher_.advanceBy(1500ms);
  EXPECT_EQ(clock_->now() - start, 1500ms);
  EXPECT_TRUE(order_.empty());  // made ready, not run
  // At 1.5 s the undelayed item and both 1 s items are due, which makes three; the 2 s item is
  // not.
  EXPECT_EQ(dispatcher_.readyCount(), 3u);
  dispatcher_.drainAll();
  EXPECT_EQ(order_, (std::vector<std::string>{"now", "1s first", "1s second"}));

  // 1500 ms and 500 ms reach exactly 2 s, so an item is ready at its due time, not just after it.
  dispatcher_.advanceBy(500ms);
  dispatcher_.drainAll();
  EXPECT_EQ(order_.back(), "2s");
  EXPECT_EQ(dispatcher_.pendingCount(), 0u);
}

TEST_F(ManualDispatcherTest, SubmittingFromOtherThreadsIsSafe) {
  auto queue = dispatcher_.makeSerialQueue("org.nuvrel.tests.threads");
  int count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The counter needs no lock: the threads only submit, and the increments all run in the
      // drain on this thread after the joins.
      for (int i = 0; i < 100; ++i) queue->async([&] { ++count; });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(dispatcher_.drainAll(), 400u);
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace nuvrel
