// Regression tests of faults that the hardening tests and the fuzz targets found, each at the
// depth where it was mended.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fakes/FakePhotoLibrary.h"
#include "fakes/FakePlatform.h"
#include "platform/URL.h"
#include "plugin/Nuvrel.h"

namespace nuvrel {
namespace {

// A file name may hold a line break or a tab; its file URL must still give the path back, or
// the finished download is moved to no path at all and fails.
TEST(MendedFaultsTest, FileURLsOfNamesWithControlCharactersGiveTheirPathBack) {
  for (const std::string name : {"a\nb.mp4", "tab\there.mp4", "cr\r.mp4", "\x1b[31mred.mp4", "x\n{\"type\":\"call\"}"}) {
    URL file = URL::fileURL("/tmp/Documents").appendingPathComponent(name);
    EXPECT_EQ(file.path(), "/tmp/Documents/" + name);
    EXPECT_EQ(URL::fileURL("/tmp/Documents/" + name).path(), "/tmp/Documents/" + name);
  }
  // A NUL can be in no path: no path is given rather than a shorter one.
  auto withNul = URL::fromString("file:///tmp/Documents/a%00.mp4");
  ASSERT_TRUE(withNul);
  EXPECT_EQ(withNul->path(), "");
}

// The manager kept a delegate entry, holding the plugin, for every download that had ended, and
// the plugin holds the manager: a host leaked both, and the entry, for good.
TEST(MendedFaultsTest, APluginIsHeldWhileItsDownloadsRunAndLetGoOnceTheyEnd) {
  FakePlatform fake;
  auto library = std::make_shared<FakePhotoLibrary>();
  fake.photos = library;
  fake.install();
  auto plugin = std::make_shared<Nuvrel>();
  std::weak_ptr<Nuvrel> held = plugin;
  int settled = 0;
  auto save = [&](const std::string& filename) {
    plugin->saveVideo(std::make_shared<BridgeCall>(
        "c", "saveVideo", JSON{{"url", "http://127.0.0.1:9/v.mp4"}, {"album", "A"}, {"filename", filename}},
        [&](const CallSettlement& s) { settled += s.kind == CallSettlement::Kind::resolve ? 1 : 100; }));
    return fake.sessions->lastTask();
  };
  auto finished = save("finished.mp4");
  auto failed = save("failed.mp4");
  auto running = save("running.mp4");
  ASSERT_EQ(settled, 3);
  fake.sessions->succeed(finished, "bytes");
  fake.sessions->complete(failed, makeError(kURLErrorDomain, kURLErrorCannotConnectToHost, "refused"));
  fake.dispatcher->drainAll();

  // Only the running download holds the plugin once the host lets go of it.
  plugin.reset();
  fake.dispatcher->advanceBy(std::chrono::seconds(2));
  fake.dispatcher->drainAll();
  ASSERT_FALSE(held.expired());
  fake.sessions->succeed(running, "bytes");
  fake.dispatcher->drainAll();
  fake.dispatcher->advanceBy(std::chrono::seconds(2));
  fake.dispatcher->drainAll();
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(library->assets().size(), 2u);
}

}  // namespace
}  // namespace nuvrel
