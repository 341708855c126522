// SPDX-License-Identifier: MIT
#include "platform/glib/GLibMainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace nuvrel {
namespace {

using namespace std::chrono_literals;

// A GLib main loop on a thread of its own, as GTK runs one, with the queue over its context.
class GLibMainQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    queue_ = std::make_shared<GLibMainQueue>(context_, "test.main");
    std::promise<std::thread::id> started;
    loopThreadId_ = started.get_future();
    thread_ = std::thread([this, &started] {
      g_main_context_push_thread_default(context_);
      // Built by hand because g_idle_add would attach to the global default context, which this
      // loop does not run.
      GSource* idle = g_idle_source_new();
      g_source_set_callback(
          idle,
          [](gpointer p) -> gboolean {
            static_cast<std::promise<std::thread::id>*>(p)->set_value(std::this_thread::get_id());
            // One shot: a second call would set the promise again, which throws.
            return G_SOURCE_REMOVE;
          },
          &started, nullptr);
      g_source_attach(idle, context_);
      // The context took its own reference on attaching, so this drops just the creator's.
      g_source_unref(idle);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    // Blocks until the idle callback has run inside the loop, so TearDown's quit cannot come
    // before g_main_loop_run and be lost.
    loopThread_ = loopThreadId_.get();
  }

  void TearDown() override {
    // Quit, then join, then release: the loop thread uses the context until it ends, so nothing is
    // freed before the join.
    g_main_loop_quit(loop_);
    thread_.join();
    queue_.reset();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Waits until every item submitted so far has run.
  void drain() {
    // The empty item queues behind those already submitted, and sync returns once it has run.
    // Delayed items not yet due are not waited for.
    queue_->sync([] {});
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::shared_ptr<GLibMainQueue> queue_;
  std::thread thread_;
  std::future<std::thread::id> loopThreadId_;
  std::thread::id loopThread_;
};

TEST_F(GLibMainQueueTest, RunsItemsOneAtATimeOnTheLoopThreadInSubmissionOrder) {
  constexpr int kThreads = 4;
  constexpr int kItems = 300;
  std::mutex mutex;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> offThread{false};

  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        queue_->async([&, t, i] {
          // fetch_add yields the count before this item: 0 when it runs alone, 1 or more if
          // another is still inside.
          if (running.fetch_add(1) != 0) overlapped = true;
          if (std::this_thread::get_id() != loopThread_) offThread = true;
          {
            // Keeps the vectors intact even if items do overlap, so that a broken queue shows up
            // in the flags and not as a data race.
            std::lock_guard<std::mutex> lock(mutex);
            seen[t].push_back(i);
          }
          running.fetch_sub(1);
        });
      }
    });
  }
  // Joined before draining, so that the marker lands behind all 1200 items.
  for (auto& s : submitters) s.join();
  drain();

  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(offThread);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t(kItems));
    // Order is checked per submitter, since how the four threads interleave is not fixed.
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[t][i], i) << "submitter " << t;
  }
}

TEST_F(GLibMainQueueTest, ItemsAddedByAnItemRunAfterThoseAlreadyQueued) {
  // The loop is held until "a" and "b" are both queued, so "c", queued while "a" runs, comes
  // after "b" whatever the threads do.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  queue_->async([released] { released.wait(); });
  std::vector<std::string> order;
  queue_->async([&] {
    order.push_back("a");
    queue_->async([&] { order.push_back("c"); });
  });
  queue_->async([&] { order.push_back("b"); });
  release.set_value();
  // Once this returns "a" has run and so "c" is queued, which puts the next marker behind it.
  drain();
  drain();  // "c" was queued after the first drain's marker
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(GLibMainQueueTest, SyncFromAnotherThreadReturnsAfterTheItemAndAllEarlierOnes) {
  std::atomic<int> earlier{0};
  for (int i = 0; i < 50; ++i) queue_->async([&] { earlier.fetch_add(1); });
  // Stays -1 if the item never ran, which no count could be mistaken for.
  int seenEarlier = -1;
  std::thread::id ranOn;
  queue_->sync([&] {
    seenEarlier = earlier.load();
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(seenEarlier, 50);
  EXPECT_EQ(ranOn, loopThread_);
}

TEST_F(GLibMainQueueTest, DelayedItemsRunNoEarlierThanAskedAndKeepTheirOrder) {
  std::mutex mutex;
  std::vector<std::string> order;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(name);
    };
  };
  // Taken before the first submission, so the measured time cannot come out shorter than the
  // delay.
  auto start = std::chrono::steady_clock::now();
  std::promise<std::chrono::steady_clock::duration> late;
  queue_->asyncAfter(30ms, record("late-1"));
  queue_->asyncAfter(30ms, record("late-2"));
  // Shares the 30ms delay and is submitted last, so its result also tells that "late-1" and
  // "late-2" have run. The time is read inside the item, leaving out the test thread's wake-up.
  queue_->asyncAfter(30ms, [&] { late.set_value(std::chrono::steady_clock::now() - start); });
  // With no delay it keeps its place in submission order, ahead of "async".
  queue_->asyncAfter(0ns, record("now"));
  queue_->async(record("async"));
  queue_->asyncAfter(1ms, record("soon"));

  EXPECT_GE(late.get_future().get(), 30ms);
  drain();
  EXPECT_EQ(order, (std::vector<std::string>{"now", "async", "soon", "late-1", "late-2"}));
}

TEST_F(GLibMainQueueTest, IsCurrentOnlyOnTheLoopThread) {
  EXPECT_FALSE(queue_->isCurrent());
  bool inside = false;
  queue_->sync([&] { inside = queue_->isCurrent(); });
  EXPECT_TRUE(inside);
}

TEST_F(GLibMainQueueTest, SyncFromTheLoopThreadIsRefused) {
  // Waiting there would block the loop that has to run the item. The child must run the loop
  // thread of its own fixture, hence the re-executing style.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child process, where the outer item calls sync on the loop thread.
  // The promise is never set: the wait keeps the child alive for the abort, and its 5s limit ends
  // the test as a failure if none comes.
  EXPECT_DEATH(
      {
        std::promise<void> never;
        queue_->async([&] { queue_->sync([] {}); });
        never.get_future().wait_for(5s);
      },
      "would deadlock");
}

// On a context nobody iterates any more (its host is going), closing lets go of the items, the
// delayed ones' timeout sources included, and of every later one; a sync returns.
TEST(GLibMainQueueCloseTest, ClosingLetsGoOfEveryItemUnrunAndOfEveryLaterOne) {
  GMainContext* context = g_main_context_new();
  {
    GLibMainQueue queue(context, "test.closed");
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::atomic<int> ran{0};
    queue.async([&ran, held] { ran.fetch_add(1); });
    queue.asyncAfter(1h, [&ran, held] { ran.fetch_add(1); });
    queue.close();
    queue.async([&ran, held] { ran.fetch_add(1); });
    queue.asyncAfter(10ms, [&ran, held] { ran.fetch_add(1); });
    std::thread([&] { queue.sync([&ran, held] { ran.fetch_add(1); }); }).join();
    held.reset();
    EXPECT_TRUE(watch.expired());
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_EQ(ran.load(), 0);
  }
  g_main_context_unref(context);
}

}  // namespace
}  // namespace nuvrel
