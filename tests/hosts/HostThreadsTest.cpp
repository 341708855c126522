// SPDX-License-Identifier: MIT
// The in-process host behind libnuvrel is gone only once every thread it started has ended,
// whoever held its queues last. Each test runs in a process of its own, so that the process's thread count is the host's
// and the test's alone.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <latch>
#include <memory>
#include <thread>

#include "platform/URL.h"
#include "sdk/runtime/EmbeddedHost.h"
#include "support/LoopbackHttpServer.h"
#include "support/TemporaryDirectory.h"
#include "support/ThreadCount.h"

namespace nuvrel {
namespace {

using namespace std::chrono_literals;

// Where the last holder of a transfer's session is when the host is freed.
enum class LastHolder {
  // A work item of a global queue that still runs, and holds that queue too: both are let go on
  // that queue's own thread after the free has begun.
  aRunningGlobalItem,
  // A delayed item of the main queue, not due for an hour: the free lets it go unrun.
  aDelayedMainQueueItem,
};

// Makes a host, starts a transfer, hands its session to `holder`, frees the host: no thread of
// the host may be left once the free has returned.
void freeWhileTheSessionIsHeldBy(LastHolder holder) {
  LoopbackHttpServer server;
  server.serveSlow("/slow.mp4", 4 * 1024 * 1024, 16 * 1024, 50ms);
  server.serveBytes("/warm-up", "warm");
  server.start();
  // The server starts its workers on a thread of its own: once it has answered, they are all
  // there, and the count below is the test's own.
  ASSERT_TRUE(httplib::Client("127.0.0.1", server.port()).Get("/warm-up"));
  TemporaryDirectory folder;
  const int before = threadCount();

  EmbeddedHost::Options options;
  options.platform.dataDir = (folder.path() / "data").string();
  options.platform.libraryDir = (folder.path() / "library").string();
  options.platform.photosAccess = PhotosAccess::denied;
  auto host = std::make_unique<EmbeddedHost>(std::move(options), [](std::string_view) {});
  {
    std::shared_ptr<const Platform> platform = host->platform().platform();
    URLSessionRef session = platform->urlSessions->backgroundSession("org.nuvrel.tests.let-go", {});
    session->downloadTaskWithURL(*URL::fromString(server.url("/slow.mp4")))->resume();
    if (holder == LastHolder::aRunningGlobalItem) {
      DispatchQueueRef global = platform->dispatch->globalQueue(QualityOfService::utility);
      std::latch holding(1);
      global->async([&holding, session = std::move(session), global]() mutable {
        holding.count_down();
        std::this_thread::sleep_for(300ms);
        session.reset();
      });
      holding.wait();
    } else {
      platform->dispatch->mainQueue()->asyncAfter(1h, [session = std::move(session)] {});
    }
  }
  host.reset();  // as nuvrel_host_free does
  EXPECT_EQ(threadCount(), before) << "threads of the host are still there after it has gone";
}

TEST(HostThreadsTest, AHostIsGoneOnlyOnceARunningItemHoldingATransfersSessionHasLetItGo) {
  freeWhileTheSessionIsHeldBy(LastHolder::aRunningGlobalItem);
}

TEST(HostThreadsTest, AFreeLetsGoTheMainQueueItemsThatWouldNeverRunAndWhatTheyHold) {
  freeWhileTheSessionIsHeldBy(LastHolder::aDelayedMainQueueItem);
}

}  // namespace
}  // namespace nuvrel
