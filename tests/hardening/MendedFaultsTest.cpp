// Regression tests of faults that the hardening tests and the fuzz targets found, each at the
// depth where it was mended.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fakes/FakePhotoLibrary.h"
#include "fakes/FakePlatform.h"
#include "platform/curl/CurlURLSessionService.h"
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

// The manager kept the whole dispatch it was made under, and a dispatch keeps the work it was
// given until it goes: the progress reporter's next pass, which holds the plugin, which holds
// the manager. A plugin let go between two passes was never freed, nor its dispatch.
TEST(MendedFaultsTest, APluginLetGoBetweenTwoProgressPassesIsFreedWithItsPlatform) {
  std::weak_ptr<Nuvrel> held;
  {
    FakePlatform fake;
    fake.photos = std::make_shared<FakePhotoLibrary>();
    fake.install();
    auto plugin = std::make_shared<Nuvrel>();
    held = plugin;
    plugin->saveVideo(std::make_shared<BridgeCall>(
        "c", "saveVideo", JSON{{"url", "http://127.0.0.1:9/v.mp4"}, {"album", "A"}, {"filename", "v.mp4"}},
        [](const CallSettlement&) {}));
    fake.dispatcher->drainAll();  // the reporter's first pass; the next waits a second
    fake.sessions->succeed(fake.sessions->lastTask(), "bytes");
    fake.dispatcher->drainAll();
    plugin.reset();
  }
  EXPECT_TRUE(held.expired());
}

// A host killed in mid-transfer left its partial bodies in the transfer service's folder for
// good. They go when a service next takes the folder, but never while another one uses it.
TEST(MendedFaultsTest, TheTransferServiceRemovesBodiesThatAKilledProcessLeft) {
  FakePlatform fake;
  const auto folder = fake.root / "Transfers";
  auto leave = [&](const std::string& name) { std::ofstream(folder / name) << "partial body"; };
  CurlURLSessionSettings settings;
  settings.temporaryDirectory = folder;
  settings.dispatch = fake.dispatch;

  auto first = std::make_unique<CurlURLSessionService>(settings);
  leave("download-AbC123.part");  // as if `first` were writing it
  leave("notes.txt");
  // Another service on the same folder: the body may be the first one's, so it stays.
  auto second = std::make_unique<CurlURLSessionService>(settings);
  EXPECT_TRUE(std::filesystem::exists(folder / "download-AbC123.part"));
  second.reset();
  first.reset();

  // The next service to take the folder alone finds bodies of transfers that are gone.
  auto next = std::make_unique<CurlURLSessionService>(settings);
  EXPECT_FALSE(std::filesystem::exists(folder / "download-AbC123.part"));
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
}

}  // namespace
}  // namespace nuvrel
