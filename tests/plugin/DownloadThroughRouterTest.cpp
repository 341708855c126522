// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include "fakes/FakePhotoLibrary.h"
#include "fakes/FakePlatform.h"
#include "sdk/runtime/BridgeRouter.h"
#include "plugin/Nuvrel.h"

namespace nuvrel {
namespace {

// A whole download as a script sees it: messages in, messages out.
TEST(DownloadThroughRouterTest, FromSaveVideoToTheAssetInTheAlbum) {
  FakePlatform fake;
  auto library = std::make_shared<FakePhotoLibrary>();
  fake.photos = library;
  // The platform must be in place before the plugin is constructed below.
  fake.install();

  std::mutex mutex;
  std::vector<JSON> out;
  // The handler serializes each message and parses it again, so the checks see only what survives
  // as text.
  auto router = std::make_shared<BridgeRouter>([&](const JSON& message) {
    std::lock_guard<std::mutex> lock(mutex);
    out.push_back(JSON::parse(BridgeRouter::serialize(message)));  // as it would travel
  });
  auto plugin = std::make_shared<Nuvrel>();
  router->registerPlugin(plugin);
  // Collects the data of the events with one name, in the order they were sent, and checks on the
  // way that each names its plugin.
  auto events = [&](const std::string& name) {
    std::vector<JSON> data;
    for (const auto& message : out) {
      if (message["type"] == "event" && message["event"] == name) {
        EXPECT_EQ(message["plugin"], "Nuvrel");
        data.push_back(message["data"]);
      }
    }
    return data;
  };

  router->handleMessage(
      R"({"type":"call","callId":"s1","plugin":"Nuvrel","method":"saveVideo",)"
      R"("options":{"url":"http://127.0.0.1:9/clip.mp4","album":"Trips","filename":"clip.mp4"}})");
  // The answer is there before anything is drained: the call resolves once the download is
  // started, not when it ends.
  ASSERT_EQ(out.size(), 1u);
  // The id of this first download equals the fake clock's seconds. It is read here, before time is
  // advanced.
  const int64_t id = fake.clock->unixSeconds();
  EXPECT_EQ(out[0], (JSON{{"type", "resolve"},
                          {"callId", "s1"},
                          {"data", {{"status", "STATUS_RUNNING"}, {"reason", "NONE"}, {"filename", "clip.mp4"},
                                    {"id", id}}}}));

  auto transfer = fake.sessions->lastTask();
  ASSERT_NE(transfer, nullptr);
  fake.dispatcher->drainAll();
  // 6 of 11 bytes, and 11 is also the length of "video bytes", which is delivered below, so the
  // announced total fits the file.
  fake.sessions->writeData(transfer, 6, 11, 6.0 / 11);
  fake.dispatcher->drainAll();
  // Time moves only by such calls. This second lets the reporter make another pass, whose event
  // carries the 6 and 11 written above.
  fake.dispatcher->advanceBy(std::chrono::seconds(1));
  fake.dispatcher->drainAll();

  auto progress = events("downloadProgress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1][std::to_string(id)]["bytesDownloaded"], 6);
  EXPECT_EQ(progress[1][std::to_string(id)]["totalBytes"], 11);

  fake.sessions->succeed(transfer, "video bytes");
  fake.dispatcher->drainAll();
  auto complete = events("downloadComplete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0], (JSON{{"status", "STATUS_SUCCESSFUL"}, {"reason", "NONE"}, {"filename", "clip.mp4"},
                               {"id", id}}));

  auto album = library->album("Trips");
  ASSERT_TRUE(album);
  ASSERT_EQ(album->assetIdentifiers.size(), 1u);
  ASSERT_EQ(library->assets().size(), 1u);
  // The album refers to the very asset that was made, not just to some asset.
  EXPECT_EQ(library->assets()[0].localIdentifier, album->assetIdentifiers[0]);
  EXPECT_EQ(library->assets()[0].contents, "video bytes");
  EXPECT_FALSE(std::filesystem::exists(fake.documentsDirectory / "clip.mp4"));

  // The reporter ends with the download, and the list is empty once the removal ran.
  fake.dispatcher->advanceBy(std::chrono::seconds(1));
  fake.dispatcher->drainAll();
  // Still 2 after another second: the pass that follows the end sends no further progress.
  EXPECT_EQ(events("downloadProgress").size(), 2u);
  router->handleMessage(R"({"type":"call","callId":"g1","plugin":"Nuvrel","method":"getActiveDownloads"})");
  // An empty list is an empty object, while the answer of `cancelAllDownloads` below has no "data"
  // key at all.
  EXPECT_EQ(out.back(), (JSON{{"type", "resolve"}, {"callId", "g1"}, {"data", JSON::object()}}));

  router->handleMessage(R"({"type":"call","callId":"x1","plugin":"Nuvrel","method":"cancelAllDownloads"})");
  EXPECT_EQ(out.back(), (JSON{{"type", "resolve"}, {"callId", "x1"}}));
}

}  // namespace
}  // namespace nuvrel
