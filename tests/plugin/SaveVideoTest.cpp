// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PluginFixture.h"

namespace nuvrel {
namespace {

const JSON kValid = {{"url", "http://127.0.0.1:9/clip.mp4"}, {"album", "Trips"}, {"filename", "clip.mp4"}};

// Like with(), takes the options by value, so each case edits a copy and kValid stays as it is for
// the next one.
JSON without(JSON options, const std::string& key) {
  options.erase(key);
  return options;
}

JSON with(JSON options, const std::string& key, JSON value) {
  options[key] = std::move(value);
  return options;
}

class SaveVideoTest : public PluginTest {
 protected:
  // The call was refused before anything was asked of the library, the manager or the session.
  void expectNothingStarted() {
    // Drained first, so that work which a refused call had queued would run and show up in the
    // checks below.
    drain();
    EXPECT_EQ(library->requestCount(), 0);
    EXPECT_TRUE(plugin->downloadManager()->getDownloads().empty());
    EXPECT_TRUE(fake.sessions->tasks().empty());
    EXPECT_FALSE(plugin->isProgressCheckerRunning());
    EXPECT_TRUE(std::filesystem::is_empty(fake.root / "transfers"));
  }
};

TEST_F(SaveVideoTest, ChecksTheOptionsInOrder) {
  // A value of the wrong type, null included, counts as missing. The case without an album and
  // with the number 1 as filename has two faults, and the answer names the album because it is
  // checked before the filename.
  const std::pair<JSON, std::string> cases[] = {
      {JSON::object(), "INVALID_ARGUMENT: Must provide the data path"},
      {without(kValid, "url"), "INVALID_ARGUMENT: Must provide the data path"},
      {with(kValid, "url", 5), "INVALID_ARGUMENT: Must provide the data path"},
      {with(kValid, "url", nullptr), "INVALID_ARGUMENT: Must provide the data path"},
      {without(kValid, "album"), "INVALID_ARGUMENT: Must provide the album"},
      {with(without(kValid, "album"), "filename", 1), "INVALID_ARGUMENT: Must provide the album"},
      {with(kValid, "album", JSON::array()), "INVALID_ARGUMENT: Must provide the album"},
      {without(kValid, "filename"), "INVALID_ARGUMENT: Must provide filename"},
      {with(kValid, "filename", true), "INVALID_ARGUMENT: Must provide filename"},
  };
  // With the user not yet asked, a refusal here must not even ask.
  library->setAuthorizationStatus(PhotoAuthorizationStatus::notDetermined);
  for (const auto& [options, message] : cases) {
    auto answer = invoke("saveVideo", options);
    EXPECT_EQ(answer->rejection(), message) << options.dump();
  }
  expectNothingStarted();
}

TEST_F(SaveVideoTest, RefusesFileNamesThatLeaveTheDocumentsDirectory) {
  // The name with a NUL byte needs its length of 3, or the string would end after "a". 256 bytes
  // is one more than the longest name that KeepsNamesThatStayInside accepts.
  const std::string names[] = {"", ".", "..", "a/b", "/etc/passwd", "../clip.mp4", "clip/", std::string("a\0b", 3),
                               std::string(256, 'x')};
  library->setAuthorizationStatus(PhotoAuthorizationStatus::notDetermined);
  for (const auto& name : names) {
    auto answer = invoke("saveVideo", with(kValid, "filename", name));
    EXPECT_EQ(answer->rejection(), "INVALID_ARGUMENT: Invalid file name") << name;
  }
  expectNothingStarted();

  // Refused also when the rest of the call would be refused for other reasons later.
  library->setAuthorizationStatus(PhotoAuthorizationStatus::denied);
  EXPECT_EQ(invoke("saveVideo", with(with(kValid, "url", "nope"), "filename", ".."))->rejection(),
            "INVALID_ARGUMENT: Invalid file name");
}

TEST_F(SaveVideoTest, MaxHeightMustBeAPositiveWholeNumberWhenGiven) {
  library->setAuthorizationStatus(PhotoAuthorizationStatus::notDetermined);
  for (const JSON& value : {JSON(0), JSON(-720), JSON(720.5), JSON(720.0), JSON("720"), JSON(true),
                            JSON::array({720}), JSON(uint64_t{1} << 63)}) {
    auto answer = invoke("saveVideo", with(kValid, "maxHeight", value));
    EXPECT_EQ(answer->rejection(), "INVALID_ARGUMENT: maxHeight must be a positive whole number") << value.dump();
  }
  expectNothingStarted();
  library->setAuthorizationStatus(PhotoAuthorizationStatus::authorized);
  for (const JSON& value : {JSON(1), JSON(1080), JSON(nullptr)}) {
    auto answer = invoke("saveVideo", with(kValid, "maxHeight", value));
    drain();
    EXPECT_TRUE(answer->resolved()) << value.dump() << ": " << answer->rejection();
  }
}

TEST_F(SaveVideoTest, KeepsNamesThatStayInside) {
  // No trimming, and a 255-byte name (of multi-byte characters too) is still a name.
  std::string longest;
  while (longest.size() + 3 <= 255) longest += "\xe2\x82\xac";
  // The loop adds a 3-byte character 85 times, which gives exactly 255 bytes: the limit counts
  // bytes, not characters. Three dots are an ordinary name, unlike "." and "..", and a backslash
  // does not separate folders here.
  const std::string names[] = {" clip.mp4 ", "...", ".hidden", "a\\b", std::string(255, 'x'), longest};
  for (const auto& name : names) {
    auto answer = startDownload(name);
    EXPECT_TRUE(answer->resolved()) << name << ": " << answer->rejection();
    EXPECT_EQ(answer->data().value("filename", ""), name);
  }
}

TEST_F(SaveVideoTest, EmptyUrlAndAlbumPassTheChecks) {
  // An empty string is still a string, so it passes the option check and is refused only later, as
  // a URL and with another code. An empty album is not refused at all.
  EXPECT_EQ(invoke("saveVideo", with(kValid, "url", ""))->rejection(), "INVALID_URL: Invalid download URL.");
  auto answer = invoke("saveVideo", with(kValid, "album", ""));
  EXPECT_TRUE(answer->resolved()) << answer->rejection();
}

TEST_F(SaveVideoTest, StartsOnlyHttpAndHttpsDownloads) {
  const std::string refused[] = {"not a url", "ftp://127.0.0.1/clip.mp4", "file:///etc/passwd",
                                 "data:video/mp4;base64,AAAA", "127.0.0.1/clip.mp4", "http://"};
  for (const auto& url : refused) {
    EXPECT_EQ(invoke("saveVideo", with(kValid, "url", url))->rejection(), "INVALID_URL: Invalid download URL.") << url;
  }
  drain();
  EXPECT_TRUE(plugin->downloadManager()->getDownloads().empty());
  EXPECT_TRUE(fake.sessions->tasks().empty());
  EXPECT_FALSE(plugin->isProgressCheckerRunning());
  EXPECT_EQ(bridge->count("downloadProgress"), 0u);

  fake.clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(invoke("saveVideo", with(kValid, "url", "https://127.0.0.1:9/clip.mp4"))->resolved());
}

TEST_F(SaveVideoTest, ResolvesWithTheShortSnapshotOfTheRunningTask) {
  auto answer = invoke("saveVideo", kValid);
  ASSERT_TRUE(answer->resolved()) << answer->rejection();
  const int64_t id = fake.clock->unixSeconds();
  EXPECT_EQ(answer->data(), (JSON{{"status", "STATUS_RUNNING"}, {"reason", "NONE"}, {"filename", "clip.mp4"},
                                  {"id", id}}));
  EXPECT_EQ(answer->thread(), std::this_thread::get_id());

  auto task = registered(id);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->snapshot().album, "Trips");
  ASSERT_EQ(fake.sessions->tasks().size(), 1u);
  EXPECT_EQ(fake.sessions->lastTask()->resumeCount(), 1);
  drain();
  EXPECT_TRUE(plugin->isProgressCheckerRunning());
}

// One row of the table: the status the library reports before the call, the user's answer if
// asked, and what must follow.
struct PermissionCase {
  const char* name;
  PhotoAuthorizationStatus status;
  PhotoAuthorizationStatus answer;  // to a request, when one is made
  bool asks;
  bool starts;
};

TEST_F(SaveVideoTest, PermissionTable) {
  using S = PhotoAuthorizationStatus;
  // Rows that must not ask carry an answer that would turn the result around: authorized comes
  // with denied, and the refused ones come with authorized. A request made by mistake would then
  // change the outcome as well as the request count. Limited access is a refusal, whether it was
  // there before or is the user's answer, and so is a raw value outside the enum.
  const PermissionCase cases[] = {
      {"authorized", S::authorized, S::denied, false, true},
      {"restricted", S::restricted, S::authorized, false, false},
      {"denied", S::denied, S::authorized, false, false},
      {"limited", S::limited, S::authorized, false, false},
      {"unknown raw value", static_cast<S>(7), S::authorized, false, false},
      {"asked: authorized", S::notDetermined, S::authorized, true, true},
      {"asked: limited", S::notDetermined, S::limited, true, false},
      {"asked: denied", S::notDetermined, S::denied, true, false},
      {"asked: restricted", S::notDetermined, S::restricted, true, false},
      {"asked: still undetermined", S::notDetermined, S::notDetermined, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    library->setAuthorizationStatus(c.status);
    library->setRequestAnswer(c.answer);
    // All rows share one fixture, so requests and tasks are compared as differences from the
    // counts before the call.
    int requestsBefore = library->requestCount();
    size_t tasksBefore = fake.sessions->tasks().size();

    auto answer = startDownload();
    // The handler has to be finished before the main queue is drained, or the drain could come too
    // early and leave the call unsettled.
    library->waitForRequestHandlers();
    // An asked user's answer goes on on the main queue: nothing is settled before it runs.
    EXPECT_EQ(answer->settlements(), c.asks ? 0 : 1);
    fake.dispatcher->drainMain();

    EXPECT_EQ(library->requestCount() - requestsBefore, c.asks ? 1 : 0);
    EXPECT_EQ(answer->settlements(), 1);
    if (c.starts) {
      EXPECT_TRUE(answer->resolved()) << answer->rejection();
      EXPECT_EQ(fake.sessions->tasks().size(), tasksBefore + 1);
    } else {
      EXPECT_EQ(answer->rejection(), "PERMISSION_DENIED: Access to photos not allowed by user");
      EXPECT_EQ(fake.sessions->tasks().size(), tasksBefore);
    }
    EXPECT_EQ(answer->thread(), std::this_thread::get_id());  // the one that ran the main queue
  }
}

TEST_F(SaveVideoTest, PermissionIsCheckedBeforeTheUrl) {
  library->setAuthorizationStatus(PhotoAuthorizationStatus::denied);
  EXPECT_EQ(invoke("saveVideo", with(kValid, "url", "not a url"))->rejection(),
            "PERMISSION_DENIED: Access to photos not allowed by user");
}

TEST_F(SaveVideoTest, AnAskedUserWhoAllowsStartsTheDownloadOnTheMainQueue) {
  library->setAuthorizationStatus(PhotoAuthorizationStatus::notDetermined);
  library->setRequestAnswer(PhotoAuthorizationStatus::authorized);
  auto answer = invoke("saveVideo", kValid);
  library->waitForRequestHandlers();
  fake.dispatcher->drainMain();
  ASSERT_TRUE(answer->resolved()) << answer->rejection();
  EXPECT_EQ(answer->data().value("status", ""), "STATUS_RUNNING");
  // So far only the main queue has been run; the full drain lets the reporter make its first pass.
  drain();
  EXPECT_EQ(bridge->count("downloadProgress"), 1u);
}

// Each answer is for its request alone (as with "ask" and nobody to ask): the calls that came
// while the first request was open run in their order once it is answered, and a save among
// them asks in its turn, holding the calls after it again. One question is open at a time.
TEST_F(SaveVideoTest, CallsThatComeWhileTheUserIsAskedWaitAndRunInTheirOrder) {
  library->setAuthorizationStatus(PhotoAuthorizationStatus::notDetermined);
  library->setRequestAnswer(PhotoAuthorizationStatus::notDetermined);
  std::mutex mutex;
  std::vector<std::string> settled;
  auto call = [&](const std::string& callId, const std::string& method, const JSON& options) {
    auto made = std::make_shared<BridgeCall>(callId, method, options, [&, callId](const CallSettlement&) {
      std::lock_guard<std::mutex> lock(mutex);
      settled.push_back(callId);
    });
    EXPECT_TRUE(plugin->invokeMethod(method, made));
  };
  call("s1", "saveVideo", kValid);
  call("s2", "saveVideo", kValid);
  call("list", "getActiveDownloads", JSON::object());
  call("s3", "saveVideo", kValid);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(settled.empty()) << "the listing waits behind the first save";
  }
  // Only the first save has asked: the others wait until its answer has been handled on the main
  // queue, which nothing has run yet.
  EXPECT_EQ(library->requestCount(), 1);
  // Each answer, handled, runs the calls after it up to the next save, which asks in its turn (a
  // handler may answer while the main queue is being drained, so rounds may merge).
  for (int round = 0; round < 10; ++round) {
    library->waitForRequestHandlers();
    fake.dispatcher->drainMain();
    std::lock_guard<std::mutex> lock(mutex);
    if (settled.size() == 4) break;
  }
  EXPECT_EQ(library->requestCount(), 3);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(settled, (std::vector<std::string>{"s1", "s2", "list", "s3"}));
}

}  // namespace
}  // namespace nuvrel
