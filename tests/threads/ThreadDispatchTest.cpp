// SPDX-License-Identifier: MIT
#include "platform/threads/ThreadDispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/threads/MainLoopQueue.h"
#include "support/ThreadCount.h"

namespace nuvrel {
namespace {

using namespace std::chrono_literals;

// `main_` is declared first because members are initialised in that order and `dispatch_` takes
// it. The 2 is the pool size that the global queue tests count on.
class ThreadDispatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<MainLoopQueue> main_ = std::make_shared<MainLoopQueue>();
  ThreadDispatch dispatch_{main_, 2};
};

TEST_F(ThreadDispatchTest, SerialQueueRunsOneItemAtATimeInOrderAndSyncWaitsForEarlierItems) {
  auto queue = dispatch_.makeSerialQueue("org.nuvrel.tests.serial");
  EXPECT_EQ(queue->label(), "org.nuvrel.tests.serial");
  std::vector<int> seen;  // touched only on the queue
  std::atomic<int> inside{0};
  bool overlapped = false;
  for (int i = 0; i < 500; ++i) {
    queue->async([&, i] {
      // The counter is 0 whenever no item is running, so any other previous value means that two
      // items overlapped.
      if (inside.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);
      inside.fetch_sub(1);
    });
  }
  std::vector<int> copy;
  // Being queued behind the 500 items, this copy also shows that `sync` waits for them, and it
  // makes reading `overlapped` below free of a race.
  queue->sync([&] { copy = seen; });
  ASSERT_EQ(copy.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(copy[static_cast<size_t>(i)], i);
  EXPECT_FALSE(overlapped);
}

TEST_F(ThreadDispatchTest, IsCurrentOnlyInsideTheQueuesItemsAndAcrossInlineSync) {
  auto queue = dispatch_.makeSerialQueue("org.nuvrel.tests.current");
  auto other = dispatch_.makeSerialQueue("org.nuvrel.tests.other");
  auto global = dispatch_.globalQueue(QualityOfService::utility);
  // Each flag starts at the opposite of its expected value, so a block that never ran fails the
  // test.
  bool inQueue = false, otherInQueue = true, bothInGlobalSync = false;
  queue->sync([&] {
    inQueue = queue->isCurrent();
    otherInQueue = other->isCurrent();
    // The global `sync` runs inline on the serial queue's thread, so both queues count as current
    // there.
    global->sync([&] { bothInGlobalSync = global->isCurrent() && queue->isCurrent(); });
  });
  EXPECT_TRUE(inQueue);
  EXPECT_FALSE(otherInQueue);
  EXPECT_TRUE(bothInGlobalSync);
  EXPECT_FALSE(queue->isCurrent());
  EXPECT_FALSE(global->isCurrent());
}

TEST_F(ThreadDispatchTest, SyncOnASerialQueueFromItselfAborts) {
  // This style runs the test binary afresh for the child. A plain fork would copy only the calling
  // thread and leave the queues' threads behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto queue = dispatch_.makeSerialQueue("org.nuvrel.tests.self");
  // The pattern is matched against the child's standard error, so the message must name the
  // queue's label as well as the deadlock.
  EXPECT_DEATH(queue->sync([&] { queue->sync([] {}); }), "org.nuvrel.tests.self.*would deadlock");
  // Also through an inline sync on a global queue in between.
  auto global = dispatch_.globalQueue(QualityOfService::background);
  EXPECT_DEATH(queue->sync([&] { global->sync([&] { queue->sync([] {}); }); }), "would deadlock");
}

TEST_F(ThreadDispatchTest, GlobalQueueRunsItemsAtTheSameTimeOnAFixedPool) {
  auto global = dispatch_.globalQueue(QualityOfService::userInitiated);
  // Each item waits for the other: this only ends when both run at once.
  std::latch bothRunning(2);
  std::latch finished(2);
  for (int i = 0; i < 2; ++i) {
    global->async([&] {
      bothRunning.arrive_and_wait();
      finished.count_down();
    });
  }
  finished.wait();

  std::mutex mutex;
  std::set<std::thread::id> threads;
  // Counts the 200 items down, so the set is complete, and no longer in use, when the main thread
  // reads it.
  std::latch all(200);
  for (int i = 0; i < 200; ++i) {
    global->async([&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      all.count_down();
    });
  }
  all.wait();
  // Only an upper bound is certain: one fast thread may run all the items.
  EXPECT_LE(threads.size(), 2u);
}

TEST_F(ThreadDispatchTest, SyncOnAGlobalQueueFromItsOwnItemRunsInline) {
  auto global = dispatch_.globalQueue(QualityOfService::background);
  std::latch done(1);
  bool ranInline = false;
  global->async([&] {
    auto caller = std::this_thread::get_id();
    // Equal thread ids show that the block did not move to the other pool thread.
    global->sync([&] { ranInline = std::this_thread::get_id() == caller; });
    done.count_down();
  });
  done.wait();
  EXPECT_TRUE(ranInline);
}

TEST_F(ThreadDispatchTest, DelayedItemsRunInTheOrderTheyAreDue) {
  auto queue = dispatch_.makeSerialQueue("org.nuvrel.tests.after");
  std::vector<int> order;  // touched only on the queue
  std::latch all(4);
  // Builds an item that notes its value. The value is copied, since the parameter is gone by the
  // time the item runs.
  auto record = [&](int value) {
    return [&, value] {
      order.push_back(value);
      all.count_down();
    };
  };
  // Submitted as 3, 1, 2, 0, so running in submission order would fail the final comparison.
  queue->asyncAfter(300ms, record(3));
  queue->asyncAfter(100ms, record(1));
  queue->asyncAfter(200ms, record(2));
  queue->asyncAfter(0ms, record(0));
  // Waits until the delays have passed. A `sync` alone could run ahead of items that are not yet
  // due.
  all.wait();
  std::vector<int> copy;
  queue->sync([&] { copy = order; });
  EXPECT_EQ(copy, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(ThreadDispatchTest, DroppingTheLastReferenceRunsWhatWasSubmitted) {
  std::atomic<int> count{0};
  auto queue = dispatch_.makeSerialQueue("org.nuvrel.tests.drain");
  for (int i = 0; i < 100; ++i) queue->async([&] { count.fetch_add(1); });
  queue.reset();  // waits for the thread, which runs every item first
  EXPECT_EQ(count.load(), 100);
}

TEST_F(ThreadDispatchTest, AQueueLetGoOnItsOwnThreadFinishesWithoutJoiningItself) {
  auto queue = dispatch_.makeSerialQueue("org.nuvrel.tests.self-release");
  std::latch started(1), release(1), later(1);
  // `keep` is a second reference, and the `release` latch holds the item open until the test has
  // dropped its own. The last reference therefore goes on the queue's own thread, where joining
  // that thread would deadlock.
  queue->async([&, keep = queue] {
    started.count_down();
    release.wait();
  });  // `keep` goes on the queue's thread, after this item
  queue->async([&] { later.count_down(); });
  started.wait();
  queue.reset();
  release.count_down();
  later.wait();  // the item after the last reference still ran
}

TEST(ThreadDispatchShutdownTest, DestroyingTheDispatcherDropsDelayedItemsAndRunsTheRest) {
  auto main = std::make_shared<MainLoopQueue>();
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  std::atomic<int> count{0};
  {
    ThreadDispatch dispatch(main, 3);
    auto global = dispatch.globalQueue(QualityOfService::background);
    // The closure takes over the only strong reference, so `watch` expires just when the delayed
    // item is destroyed. The hour ensures that it is not due before the dispatcher goes.
    global->asyncAfter(std::chrono::hours(1), [held = std::move(sentinel)] {});
    for (int i = 0; i < 50; ++i) global->async([&] { count.fetch_add(1); });
    global.reset();
  }
  EXPECT_TRUE(watch.expired());
  // The 50 immediate items ran before the destructor returned; dropping applies to the delayed
  // one.
  EXPECT_EQ(count.load(), 50);
}

// The threads a dispatcher's owner must wait for: a serial queue let go on its own thread, a
// global queue whose last holder is an item of its own that outlives the dispatcher, the timer's.
TEST(ThreadGroupTest, JoinAllReturnsOnceEveryThreadOfTheDispatcherHasEnded) {
  auto main = std::make_shared<MainLoopQueue>();
  // A sanitizer's runtime starts a thread of its own with the process's first: counted before.
  std::thread([] {}).join();
  const int before = threadCount();
  auto dispatch = std::make_shared<ThreadDispatch>(main, 2);
  std::shared_ptr<ThreadGroup> threads = dispatch->threads();
  std::atomic<int> ended{0};
  auto serial = dispatch->makeSerialQueue("org.nuvrel.tests.let-go-on-itself");
  serial->async([&ended, keep = serial] {
    std::this_thread::sleep_for(100ms);
    ended.fetch_add(1);
  });
  serial.reset();
  auto global = dispatch->globalQueue(QualityOfService::utility);
  global->async([&ended, keep = global] {
    std::this_thread::sleep_for(150ms);
    ended.fetch_add(1);
  });
  global.reset();
  dispatch->globalQueue(QualityOfService::background)->asyncAfter(1h, [] {});
  dispatch.reset();
  threads->joinAll();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(threads->size(), 0u);
  EXPECT_EQ(threadCount(), before);
}

// A long-lived dispatcher whose queues go on their own threads keeps no pile of ended threads:
// each is joined once it has returned, at the next thread the group starts.
TEST(ThreadGroupTest, QueuesLetGoOnTheirOwnThreadsLeaveNoEndedThreadsBehind) {
  auto main = std::make_shared<MainLoopQueue>();
  ThreadDispatch dispatch(main, 1);
  const size_t globalThreads = dispatch.threads()->size();
  for (int i = 0; i < 20; ++i) {
    auto queue = dispatch.makeSerialQueue("org.nuvrel.tests.short-lived");
    std::latch let(1);
    queue->async([&let, keep = queue] { let.count_down(); });
    queue.reset();
    let.wait();
    std::this_thread::sleep_for(5ms);  // the thread returns after its last item
  }
  EXPECT_LE(dispatch.threads()->size(), globalThreads + 2);
}

TEST(ThreadGroupTest, JoinAllOnAThreadOfTheGroupAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto main = std::make_shared<MainLoopQueue>();
  ThreadDispatch dispatch(main, 1);
  auto queue = dispatch.makeSerialQueue("org.nuvrel.tests.waits-for-itself");
  EXPECT_DEATH(queue->sync([&] { dispatch.threads()->joinAll(); }), "itself");
}

// A closed main queue lets go of what it held, delayed items included, and of everything handed
// to it later; a sync from another thread returns instead of waiting for a loop that never runs.
TEST(MainLoopQueueTest, ClosingLetsGoOfEveryItemUnrunAndOfEveryLaterOne) {
  MainLoopQueue main;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::atomic<int> ran{0};
  main.async([&ran, held] { ran.fetch_add(1); });
  main.asyncAfter(1h, [&ran, held] { ran.fetch_add(1); });
  main.close();
  main.async([&ran, held] { ran.fetch_add(1); });
  main.asyncAfter(0ms, [&ran, held] { ran.fetch_add(1); });
  std::thread([&] { main.sync([&ran, held] { ran.fetch_add(1); }); }).join();
  held.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(main.runUntilIdle(), 0u);
  EXPECT_EQ(ran.load(), 0);
}

TEST(MainLoopQueueTest, RunsItemsOnTheLoopThreadUntilStopped) {
  MainLoopQueue main;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  int fromSync = 0;
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) {
      main.async([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    }
    // Blocks the producer until the loop has run the three items before it and this one, so
    // `fromSync` is set before the last item is submitted.
    main.sync([&] { fromSync = main.isCurrent() ? 1 : -1; });  // waits for the loop
    main.async([&] {
      order.push_back(fromSync);
      main.stop();
    });
  });
  main.run();
  producer.join();
  // The final 1 is `fromSync`, recorded by the item that stops the loop; -1 there would mean that
  // the block ran off the main queue.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 1}));
  // `run` was called on the test's thread, so the items must have run there and not on the
  // producer.
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_FALSE(main.isCurrent());
}

TEST(MainLoopQueueTest, RunUntilIdleRunsReadyItemsAndTheItemsTheyAdd) {
  MainLoopQueue main;
  std::vector<int> order;
  main.async([&] {
    order.push_back(1);
    main.async([&] { order.push_back(3); });
  });
  main.async([&] { order.push_back(2); });
  main.asyncAfter(0ms, [&] { order.push_back(4); });
  main.asyncAfter(std::chrono::hours(1), [&] { order.push_back(99); });
  // Counts items 1, 2, 4 and 3. The one due in an hour is neither run nor waited for, and the
  // second call therefore finds nothing ready.
  EXPECT_EQ(main.runUntilIdle(), 4u);
  // The due item was ready before the first item added its own.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
  EXPECT_EQ(main.runUntilIdle(), 0u);
}

TEST(MainLoopQueueTest, DelayedItemsWakeTheLoop) {
  MainLoopQueue main;
  std::vector<int> order;
  // The later item is submitted first, so the loop has to wake for the 50 ms item before this one
  // stops it at 100 ms.
  main.asyncAfter(100ms, [&] {
    order.push_back(2);
    main.stop();
  });
  main.asyncAfter(50ms, [&] { order.push_back(1); });
  main.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(MainLoopQueueTest, SyncFromAnItemOfTheMainQueueAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MainLoopQueue main;
  // Only queued here: the item runs inside the death test's child, where `runUntilIdle` reaches
  // the nested `sync`.
  main.async([&] { main.sync([] {}); });
  EXPECT_DEATH(main.runUntilIdle(), "main queue.*would deadlock");
}

}  // namespace
}  // namespace nuvrel
