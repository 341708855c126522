// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "curl/EntityReplies.h"
#include "curl/TransferTest.h"
#include "support/RawLoopbackServer.h"

namespace nuvrel {
namespace {

using Kind = RecordingSessionDelegate::Event::Kind;
using Ending = RawLoopbackServer::Ending;

// Large enough against kCut that every body left behind still has a rest to ask for.
constexpr size_t kSize = 1024 * 1024;
constexpr size_t kCut = 300 * 1024;  // what the first response sends before it falls silent

// Reads in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// string, which the comparisons below then report as a mismatch.
std::string contentOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CurlResumeTest : public TransferTest {
 protected:
  CurlResumeTest() { raw_.start(); }
  ~CurlResumeTest() override {
    // raw_ is a member of this class and is destroyed before the members of the base class.
    // Letting the session and the service go first keeps them from outliving the server they talk
    // to.
    session_.reset();
    service_.reset();
    raw_.stop();
  }

  // Starts a transfer of each path that gets `first` up to kCut bytes and then nothing, stops the
  // service (which keeps the bodies) once each has told some progress, and yields where each
  // body stands. Later requests of each path get `later[i]` as `handling[i]` says.
  std::vector<URLSessionResumeData> leaveBodies(const std::vector<std::string>& paths, const Entity& first,
                                                const std::vector<Entity>& later,
                                                const std::vector<RangeHandling>& handling) {
    // `this->` is needed because the new variable already hides the method of the same name in its
    // own initializer.
    auto settings = this->settings();
    settings.keepBodiesWhenStopped = true;
    useService(settings);
    std::vector<URLSessionDownloadTaskRef> tasks;
    for (size_t i = 0; i < paths.size(); ++i) {
      // The handler owns its entities: it also answers the requests that come after this method
      // has returned, from the service that the test sets up next.
      raw_.respondWith(paths[i], [first, then = later[i], how = handling[i]](const std::string& head, int number) {
        // The held connection stays open, so the transfer cannot end by itself before the service
        // is stopped.
        return number == 1 ? entityReply(first, head, RangeHandling::honoured, kCut, Ending::hold)
                           : entityReply(then, head, how);
      });
      tasks.push_back(makeTask(raw_.url(paths[i])));
      tasks.back()->resume();
    }
    for (auto& task : tasks) {
      // Stopping earlier could find a transfer without a byte on disk, and so with nothing to
      // keep.
      EXPECT_TRUE(delegate_->waitFor(task->taskIdentifier(),
                                     [](const auto& event) { return event.kind == Kind::wroteData; }));
    }
    service_->stop();
    std::vector<URLSessionResumeData> left;
    for (auto& task : tasks) {
      EXPECT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
      auto events = delegate_->events(task->taskIdentifier());
      // 0 stands for a missing error, so a download that ended well fails the comparison instead
      // of dereferencing null.
      EXPECT_EQ(events.back().error ? events.back().error->code : 0, kURLErrorCancelled);
      auto data = task->resumeData();
      EXPECT_TRUE(data.has_value()) << "a body kept at the stop has its resume data";
      // Leaves `left` shorter than `paths`; the caller has to compare the sizes before it uses the
      // same index for both.
      if (!data) continue;
      // What the progress told is what the file holds, and what the record says.
      EXPECT_EQ(std::filesystem::file_size(data->bodyPath), static_cast<uintmax_t>(data->bytesOnDisk));
      // The last event is the completion, so the one before it is the last progress report.
      EXPECT_EQ(events[events.size() - 2].totalBytesWritten, data->bytesOnDisk);
      // How far a body got varies from run to run, up to kCut, so the file is compared with a
      // prefix of the length recorded.
      EXPECT_EQ(contentOf(data->bodyPath), first.body.substr(0, static_cast<size_t>(data->bytesOnDisk)));
      EXPECT_EQ(data->expectedBytes, static_cast<int64_t>(kSize));
      EXPECT_EQ(data->entityTag, first.entityTag);
      left.push_back(*data);
    }
    return left;
  }

  RawLoopbackServer raw_;
};

// Each case runs under two services. The first leaves part of v1 on disk; the second is given the
// record and must either continue with a Range or fetch everything, and in both cases hand over
// the entity the server has now. The cases differ in what the server holds, whether the body
// survived the sweep and whether the record points into the service's folder.
TEST_F(CurlResumeTest, ANewServiceContinuesABodyAnEarlierOneLeftWhenTheServerProvesTheSameEntity) {
  Entity video{LoopbackHttpServer::patternBytes(kSize), "\"v1\"", ""};
  // The other seed gives bytes that differ everywhere, so a file pieced together from both
  // entities cannot pass for either.
  Entity changed{LoopbackHttpServer::patternBytes(kSize, 7), "\"v2\"", ""};
  struct Case {
    std::string name;
    Entity later;
    bool kept;       // the new service's sweep leaves the body
    bool outside;    // the record names a copy outside the service's folder
    bool continued;  // the new transfer asks for the rest with a Range
  };
  const std::vector<Case> cases = {
      {"the same entity", video, true, false, true},
      {"a changed entity", changed, true, false, true},
      {"a body that the sweep removed", video, false, false, false},
      {"a body outside the folder", video, true, true, false},
  };
  std::vector<std::string> paths;
  std::vector<Entity> later;
  for (size_t i = 0; i < cases.size(); ++i) {
    paths.push_back("/video" + std::to_string(i) + ".mp4");
    later.push_back(cases[i].later);
  }
  auto left = leaveBodies(paths, video, later, std::vector<RangeHandling>(cases.size(), RangeHandling::honoured));
  ASSERT_EQ(left.size(), cases.size());

  auto outsideFolder = directory_.path() / "elsewhere";
  std::filesystem::create_directories(outsideFolder);
  std::string outsideContent;
  // Has to run before `keep` is built: the path then kept from the sweep is that of the copy, not
  // that of the original in the service's folder.
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].outside) continue;
    auto copy = outsideFolder / std::filesystem::path(left[i].bodyPath).filename();
    std::filesystem::copy_file(left[i].bodyPath, copy);
    outsideContent = contentOf(copy);
    left[i].bodyPath = copy.string();
  }
  std::vector<std::string> keep;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].kept) keep.push_back(left[i].bodyPath);
  }
  auto settings = this->settings();
  // The predicate holds its own list, since the service may call it whenever it sweeps.
  settings.keepBody = [keep](const std::filesystem::path& body) {
    return std::find(keep.begin(), keep.end(), body.string()) != keep.end();
  };
  useService(settings);

  std::vector<URLSessionDownloadTaskRef> tasks;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].kept) {
      // Checked right after useService(), so the sweep must be over by the time the new service is
      // ready.
      EXPECT_FALSE(std::filesystem::exists(left[i].bodyPath)) << "a body nobody keeps is swept";
    }
    // The record is handed in even when its file is gone or lies outside the folder; it is the
    // service that has to fall back to a whole download.
    tasks.push_back(session_->downloadTaskWithResumeData(*URL::fromString(raw_.url(paths[i])), left[i]));
    tasks.back()->resume();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(delegate_->waitForCompletion(tasks[i]->taskIdentifier()));
    auto events = delegate_->events(tasks[i]->taskIdentifier());
    auto body = handedOverBody(events);
    ASSERT_TRUE(body);
    EXPECT_TRUE(*body == c.later.body) << "the file is not the server's entity whole";

    auto heads = raw_.requests(paths[i]);
    // One request from each service. For the changed entity this also means that the refused
    // condition was answered with the whole body at once, without a third request.
    ASSERT_EQ(heads.size(), 2u);
    auto start = requestedRangeStart(heads[1]);
    EXPECT_EQ(start.has_value(), c.continued);
    if (c.continued && start) {
      EXPECT_EQ(*start, static_cast<size_t>(left[i].bytesOnDisk));
      // The tag is the one recorded with the bytes on disk, also where the server has moved on to
      // v2: that mismatch is what makes it send everything.
      EXPECT_EQ(requestHeader(heads[1], "If-Range"), "\"v1\"");
    }
    // Progress goes on from the body taken over, or from zero; never beyond the body. The size
    // expected is the whole entity's, not that of the rest.
    int64_t total = 0;
    // `total` starts at zero even for a continued body, so the first report has to count the bytes
    // taken over as written. With 300 KiB on disk and 10 KiB new, it must tell 310 KiB for both
    // numbers.
    for (const auto& event : events) {
      if (event.kind != Kind::wroteData) continue;
      EXPECT_EQ(event.totalBytesExpected, static_cast<int64_t>(kSize));
      EXPECT_EQ(event.totalBytesWritten, total + event.bytesWritten);
      EXPECT_LE(event.totalBytesWritten, static_cast<int64_t>(kSize));
      total = event.totalBytesWritten;
    }
    EXPECT_EQ(total, static_cast<int64_t>(kSize));
    if (c.outside) {
      EXPECT_EQ(contentOf(left[i].bodyPath), outsideContent) << "a file outside the folder was touched";
    }
  }
  EXPECT_TRUE(leftoverFiles().empty());
}

// The danger is a record of v1 that names a file which by now holds bytes of v2. Asking for the
// rest with v1's tag would be granted, because the server is back on v1, and the result would be a
// mixture of both. The third request must therefore ask for the whole body.
TEST_F(CurlResumeTest, ABodyThatStartedAgainOnANewVersionIsNeverContinuedUnderTheOldValidator) {
  auto settings = this->settings();
  settings.keepBodiesWhenStopped = true;
  settings.retries = 1;
  // Turns the silence of a held response into a failure after a second, which is what sets off the
  // retry.
  settings.stallTimeout = std::chrono::seconds(1);
  useService(settings);
  const Entity v1{LoopbackHttpServer::patternBytes(kSize), "\"v1\"", ""};
  const Entity v2{LoopbackHttpServer::patternBytes(kSize, 7), "\"v2\"", ""};
  raw_.respondWith("/video.mp4", [v1, v2](const std::string& head, int number) {
    // v1 stalls; the retry finds v2 and starts the body again; then v1 is back (another server).
    if (number == 1) return entityReply(v1, head, RangeHandling::honoured, kCut, Ending::hold);
    // Held as well, so that v2's record stays in view for about a second before this attempt
    // stalls too.
    if (number == 2) return entityReply(v2, head, RangeHandling::honoured, kCut, Ending::hold);
    return entityReply(v1, head, RangeHandling::honoured);
  });
  auto task = makeTask(raw_.url("/video.mp4"));
  // The task's record once bytes of `entity` are on disk.
  auto recordWithBytesOf = [&task](const Entity& entity) -> std::optional<URLSessionResumeData> {
    // Polls, with a limit that turns a body that never comes into a failed test instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto data = task->resumeData();
      // The tag alone is not enough: bytes must have been written under it, or there would be
      // nothing that could be wrongly continued.
      if (data && data->entityTag == entity.entityTag && data->bytesOnDisk > 0) return data;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  };
  task->resume();
  // What a journal holds of the body: the record of v1, the process being killed before it
  // could record v2.
  auto recorded = recordWithBytesOf(v1);
  ASSERT_TRUE(recorded.has_value());
  ASSERT_TRUE(recordWithBytesOf(v2).has_value()) << "the body never started again on v2";
  service_->stop();
  ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));

  // A recovery reads the size from the file the record names, and keeps that file from the sweep.
  std::error_code error;
  auto size = std::filesystem::file_size(recorded->bodyPath, error);
  // Pairs v1's tag with the size the file has now. If the file is gone, `error` is set and the
  // recorded count stays, so the new service also has to cope with a record whose file is missing.
  if (!error) recorded->bytesOnDisk = static_cast<int64_t>(size);
  settings = this->settings();
  settings.keepBody = [path = recorded->bodyPath](const std::filesystem::path& body) { return body == path; };
  useService(settings);
  auto resumed = session_->downloadTaskWithResumeData(*URL::fromString(raw_.url("/video.mp4")), *recorded);
  auto events = finish(resumed);

  auto body = handedOverBody(events);
  ASSERT_TRUE(body);
  EXPECT_TRUE(*body == v1.body) << "the file is not v1 whole";
  auto heads = raw_.requests("/video.mp4");
  // Two requests from the first service, v1 and then its retry, and one from the second.
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_FALSE(requestedRangeStart(heads[2]).has_value()) << "v2's bytes were continued as v1's";
  EXPECT_TRUE(leftoverFiles().empty());
}

TEST_F(CurlResumeTest, ABodyLeftByARedirectedTransferIsContinuedOnlyFromTheURLItCameFrom) {
  // Two files of the same size and the same (strong) Last-Modified: only the URL tells them apart.
  const std::string date = "Tue, 01 Apr 2025 10:00:00 GMT";
  const std::string later = "Tue, 01 Apr 2025 10:05:00 GMT";
  // Without an ETag the validator is Last-Modified, and the Date five minutes after it makes it a
  // strong one.
  const Entity one{LoopbackHttpServer::patternBytes(kSize), "", date, later};
  const Entity other{LoopbackHttpServer::patternBytes(kSize, 7), "", date, later};
  struct Case {
    std::string name;
    std::string target;  // where the first URL redirects the new transfer
    bool continues;
  };
  const std::vector<Case> cases = {
      {"the redirect leads to the same file", "/one", true},
      {"the redirect leads to another file", "/two", false},
  };
  auto settings = this->settings();
  settings.keepBodiesWhenStopped = true;
  useService(settings);
  std::vector<URLSessionDownloadTaskRef> tasks;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    // The suffix gives each case its own paths and so its own request counters. The first service
    // is always led to /one, the second to the case's target.
    raw_.respondWith("/start" + n, [n, target = cases[i].target](const std::string&, int number) {
      return RawLoopbackServer::Reply{"HTTP/1.1 302 Found\r\nLocation: " + (number == 1 ? "/one" : target) + n +
                                      "\r\nContent-Length: 0\r\n\r\n"};
    });
    raw_.respondWith("/one" + n, [one](const std::string& head, int number) {
      return number == 1 ? entityReply(one, head, RangeHandling::honoured, kCut, Ending::hold)
                         : entityReply(one, head, RangeHandling::honoured);
    });
    // This path would honour a Range, and its Last-Modified equals the recorded one. A wrong
    // continuation would thus be granted, and show up as a mixed body.
    raw_.respondWith("/two" + n, [other](const std::string& head, int) {
      return entityReply(other, head, RangeHandling::honoured);
    });
    tasks.push_back(makeTask(raw_.url("/start" + n)));
    tasks.back()->resume();
  }
  for (auto& task : tasks) {
    ASSERT_TRUE(delegate_->waitFor(task->taskIdentifier(), [](const auto& e) { return e.kind == Kind::wroteData; }));
  }
  service_->stop();
  std::vector<URLSessionResumeData> left;
  for (auto& task : tasks) {
    ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
    auto data = task->resumeData();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->lastModified, date);
    left.push_back(*data);
  }

  settings = this->settings();
  // Keeps every body, so that the URL alone decides whether it is continued.
  settings.keepBody = [](const std::filesystem::path&) { return true; };
  useService(settings);
  tasks.clear();
  for (size_t i = 0; i < cases.size(); ++i) {
    tasks.push_back(
        session_->downloadTaskWithResumeData(*URL::fromString(raw_.url("/start" + std::to_string(i))), left[i]));
    tasks.back()->resume();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string n = std::to_string(i);
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(delegate_->waitForCompletion(tasks[i]->taskIdentifier()));
    auto body = handedOverBody(delegate_->events(tasks[i]->taskIdentifier()));
    ASSERT_TRUE(body);
    EXPECT_TRUE(*body == (c.continues ? one.body : other.body)) << "the file is not one entity whole";
    // Covers the requests of both services: even where the body is continued, the Range may be
    // sent only once the redirect has led to the URL that the bytes came from.
    for (const auto& head : raw_.requests("/start" + n)) {
      EXPECT_FALSE(requestedRangeStart(head).has_value()) << "a Range asked of a URL the body did not come from";
    }
    // The last request of the target is the new service's; /one was also asked by the first
    // service.
    auto asked = raw_.requests(c.target + n);
    ASSERT_FALSE(asked.empty());
    auto start = requestedRangeStart(asked.back());
    EXPECT_EQ(start.has_value(), c.continues) << asked.back();
    if (c.continues && start) {
      EXPECT_EQ(*start, static_cast<size_t>(left[i].bytesOnDisk));
    }
    // The condition goes with the Range: a request for the whole body carries neither.
    EXPECT_EQ(requestHeader(asked.back(), "If-Range"), c.continues ? date : "");
  }
  EXPECT_TRUE(leftoverFiles().empty());
}

TEST_F(CurlResumeTest, BodiesAreRemovedAtAStopUnlessTheSettingsKeepThem) {
  // Announces 1,000,000 bytes, sends 1000 and keeps the connection open, so each round is stopped
  // in the middle of a body.
  raw_.respond("/held", "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 1000000\r\n\r\n" +
                            LoopbackHttpServer::patternBytes(1000), Ending::hold);
  // The round that leaves a body comes last, so its file cannot be counted in the round that
  // expects none.
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "removed");
    auto settings = this->settings();
    settings.keepBodiesWhenStopped = keep;
    useService(settings);
    auto task = makeTask(raw_.url("/held"));
    task->resume();
    ASSERT_TRUE(delegate_->waitFor(task->taskIdentifier(), [](const auto& e) { return e.kind == Kind::wroteData; }));
    ASSERT_TRUE(task->resumeData().has_value()) << "a running transfer tells where its body stands";
    service_->stop();
    ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
    // The record goes with the file: once the body is removed, the task offers nothing to resume.
    EXPECT_EQ(task->resumeData().has_value(), keep);
    EXPECT_EQ(leftoverFiles().size(), keep ? 1u : 0u);
  }
}

}  // namespace
}  // namespace nuvrel
