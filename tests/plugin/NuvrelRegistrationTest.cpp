// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <thread>

#include "PluginFixture.h"

namespace nuvrel {
namespace {

// The vectors are compared element by element, so the order of the methods counts as well as their
// names and kinds; a new bridged method must be added here at its place.
TEST_F(PluginTest, RegistersUnderItsNameWithSevenPromiseMethods) {
  EXPECT_EQ(plugin->identifier(), "Nuvrel");
  EXPECT_EQ(plugin->jsName(), "Nuvrel");
  const std::vector<PluginMethod> expected = {
      {"saveVideo", "promise"}, {"cancel", "promise"}, {"cancelAllDownloads", "promise"},
      {"getActiveDownloads", "promise"}, {"recoverDownloads", "promise"}, {"pause", "promise"},
      {"resume", "promise"}};
  EXPECT_EQ(plugin->pluginMethods(), expected);
  EXPECT_EQ(plugin->pluginMethods(), plugin->pluginMethods());

  RecordedCall call("saveVideo", JSON::object());
  // A name in the wrong case is refused, and so is a public C++ method that is not in the list.
  // The refusal is only the `false` returned: the call stays unsettled, so answering it is up to
  // the caller.
  EXPECT_FALSE(plugin->invokeMethod("SaveVideo", call.call));
  EXPECT_FALSE(plugin->invokeMethod("downloadDidFinish", call.call));
  EXPECT_FALSE(call.settled());
}

TEST_F(PluginTest, EitherConstructorStartsWithTheReporterStopped) {
  EXPECT_FALSE(plugin->isProgressCheckerRunning());
  auto bare = std::make_shared<Nuvrel>();
  EXPECT_FALSE(bare->isProgressCheckerRunning());
  EXPECT_NE(fake.dispatcher->queueWithLabel("org.nuvrel.progressCheckerQueue"), nullptr);
}

TEST_F(PluginTest, EventsGoToTheBridgeItWasMadeWith) {
  plugin->notifyListeners("downloadProgress", JSON::object());
  ASSERT_EQ(bridge->count("downloadProgress"), 1u);
  EXPECT_EQ(bridge->events("downloadProgress")[0].pluginId, "Nuvrel");
}

TEST_F(PluginTest, FirstReadsOfTheManagerFromTwoThreadsMeetOnOneManager) {
  // Only a plugin's first read can create its manager, so each round needs a fresh one. Repeating
  // makes it likelier that the two threads really overlap.
  for (int round = 0; round < 20; ++round) {
    auto fresh = std::make_shared<Nuvrel>();
    DownloadManagerRef first, second;
    std::thread a([&] { first = fresh->downloadManager(); });
    std::thread b([&] { second = fresh->downloadManager(); });
    // Each thread writes its own variable, and joining both before the comparison makes reading
    // them here free of races.
    a.join();
    b.join();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(fresh->downloadManager(), first);
  }
}

}  // namespace
}  // namespace nuvrel
