// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "curl/EntityReplies.h"
#include "curl/TransferTest.h"
#include "platform/curl/CurlRetryPolicy.h"
#include "support/ClosedLoopbackPort.h"
#include "support/RawLoopbackServer.h"

namespace nuvrel {
namespace {

using Kind = RecordingSessionDelegate::Event::Kind;
using Ending = RawLoopbackServer::Ending;

constexpr size_t kSize = 1024 * 1024;
// Leaves 624 KiB to ask for, so a continued body and one that started again clearly differ in
// their progress.
constexpr size_t kCut = 400 * 1024;  // what the first response sends before its connection is reset

class CurlRetryTest : public TransferTest {
 protected:
  CurlRetryTest() { raw_.start(); }
  ~CurlRetryTest() override {
    // The base class's service would otherwise outlive raw_, which is a member of this class.
    session_.reset();
    service_.reset();
    raw_.stop();
  }

  // Retries come on top of the first attempt: with 2, a path that keeps failing is asked three
  // times. Call this before making tasks, as it replaces the session they are made from.
  void useRetries(int retries) {
    auto settings = this->settings();
    settings.retries = retries;
    useService(settings);
  }

  // The first request gets `first`, reset after kCut bytes; later ones `later`, as `handling` says.
  void serveResetThen(const std::string& path, Entity first, Entity later, RangeHandling handling) {
    // Requests are counted per path, so cases that run side by side need paths of their own.
    raw_.respondWith(path, [first, later, handling](const std::string& head, int number) {
      return number == 1 ? entityReply(first, head, RangeHandling::honoured, kCut, Ending::reset)
                         : entityReply(later, head, handling);
    });
  }

  RawLoopbackServer raw_;
};

// The progress of a transfer whose body may have started again: each report goes on from the
// one before, or (a restart) counts from zero; none tells more than the body has.
int restartsIn(const std::vector<RecordingSessionDelegate::Event>& events, int64_t size) {
  // After reports up to 200, one of 50 bytes goes on if it tells a total of 250, and is a restart
  // if it tells 50; another total fails the test. A restart before the first report cannot be
  // seen, since counting from zero looks the same then.
  int restarts = 0;
  int64_t total = 0;
  for (const auto& event : events) {
    if (event.kind != Kind::wroteData) continue;
    EXPECT_GT(event.bytesWritten, 0);
    EXPECT_LE(event.totalBytesWritten, size);
    if (event.totalBytesWritten != total + event.bytesWritten) {
      EXPECT_EQ(event.totalBytesWritten, event.bytesWritten) << "a report that neither goes on nor starts again";
      ++restarts;
    }
    // Taken over after a restart too, so that the following reports are measured against the new
    // count.
    total = event.totalBytesWritten;
  }
  EXPECT_EQ(total, size) << "the last progress is not the whole body";
  return restarts;
}

// The plain case of a retry: same entity, strong ETag, a server that honours Range. What is on
// disk must be kept and only the rest asked for.
TEST_F(CurlRetryTest, AResetBodyIsContinuedWithARangeFromTheBytesOnDisk) {
  useRetries(3);
  Entity video{LoopbackHttpServer::patternBytes(kSize), "\"v1\"", ""};
  serveResetThen("/video.mp4", video, video, RangeHandling::honoured);

  auto task = makeTask(raw_.url("/video.mp4"));
  auto events = finish(task);

  expectSuccess(events, video.body, kSize);
  auto heads = raw_.requests("/video.mp4");
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_FALSE(requestedRangeStart(heads[0]));
  auto start = requestedRangeStart(heads[1]);
  ASSERT_TRUE(start.has_value()) << heads[1];
  EXPECT_GT(*start, 0u);
  // Not an exact value: a reset can discard bytes that had reached the machine but were not read
  // yet, so fewer than kCut may be on disk.
  EXPECT_LE(*start, kCut);
  EXPECT_EQ(requestHeader(heads[1], "If-Range"), "\"v1\"");
  bool told = false;
  // Ties the Range to the progress: some report must have told exactly the count at which the
  // second request starts.
  for (const auto& event : events) told = told || event.totalBytesWritten == static_cast<int64_t>(*start);
  EXPECT_TRUE(told) << "the Range does not start where the progress stood";
  EXPECT_FALSE(task->resumeData().has_value()) << "the body is gone once handed over";
  EXPECT_TRUE(leftoverFiles().empty());
}

// Continuing is right only if the response proves that its bytes belong to the entity on disk.
// Each case breaks that proof in some way, or shows a Last-Modified that is good enough, and
// checks three things: what the second request asked, how many requests it took and whether the
// progress began again.
TEST_F(CurlRetryTest, AResponseThatDoesNotProveTheSameEntityStartsTheBodyAgain) {
  useRetries(3);
  const std::string one = LoopbackHttpServer::patternBytes(kSize);
  const std::string other = LoopbackHttpServer::patternBytes(kSize, 7);  // differs at every byte
  const std::string date = "Tue, 01 Apr 2025 10:00:00 GMT";
  const std::string later = "Tue, 01 Apr 2025 10:05:00 GMT";  // a Date that makes `date` strong
  struct Case {
    std::string name;
    Entity first;
    Entity later;
    RangeHandling handling;
    std::string ifRange;  // sent with the second request; empty: no Range either
    size_t requests;
    bool restarts;
  };
  // An Entity lists body, ETag, Last-Modified and Date. Two requests are enough when the second
  // response can be used, be it the fitting rest or the whole body. A 206 or 416 that cannot be
  // used costs a third request. So a changed ETag takes two when the server honours If-Range and
  // answers in full, but three when it sends v2's bytes as a 206.
  const std::vector<Case> cases = {
      {"Last-Modified guards when the ETag is weak", {one, "W/\"w\"", date, later}, {one, "W/\"w\"", date, later},
       RangeHandling::honoured, date, 2, false},
      {"a Last-Modified a second before the Date", {one, "", date, "Tue, 01 Apr 2025 10:00:01 GMT"},
       {one, "", date, "Tue, 01 Apr 2025 10:00:01 GMT"}, RangeHandling::honoured, date, 2, false},
      // Another version of the same size within that second would have the same Last-Modified.
      {"a Last-Modified as late as the Date", {one, "", date, date}, {other, "", date, date},
       RangeHandling::honoured, "", 2, true},
      {"a Last-Modified without a Date", {one, "", date}, {other, "", date}, RangeHandling::honoured, "", 2, true},
      {"a Last-Modified that is no date", {one, "", "yesterday", later}, {other, "", "yesterday", later},
       RangeHandling::honoured, "", 2, true},
      {"a server that ignores Range", {one, "\"v1\"", ""}, {one, "\"v1\"", ""}, RangeHandling::ignored, "\"v1\"", 2,
       true},
      {"a changed ETag, If-Range honoured", {one, "\"v1\"", ""}, {other, "\"v2\"", ""}, RangeHandling::honoured,
       "\"v1\"", 2, true},
      {"a changed ETag in a 206", {one, "\"v1\"", ""}, {other, "\"v2\"", ""}, RangeHandling::ignoresIfRange, "\"v1\"",
       3, true},
      {"a changed Last-Modified in a 206", {one, "", date, later}, {other, "", "Wed, 02 Apr 2025 10:00:00 GMT", later},
       RangeHandling::ignoresIfRange, date, 3, true},
      {"a 206 without the ETag", {one, "\"v1\"", ""}, {other, "", ""}, RangeHandling::ignoresIfRange, "\"v1\"", 3,
       true},
      {"a 206 without the Last-Modified", {one, "", date, later}, {other, "", "", later}, RangeHandling::ignoresIfRange,
       date, 3, true},
      {"a Content-Range that does not fit", {one, "\"v1\"", ""}, {one, "\"v1\"", ""}, RangeHandling::wrongStart,
       "\"v1\"", 3, true},
      {"416", {one, "\"v1\"", ""}, {one, "\"v1\"", ""}, RangeHandling::unsatisfiable, "\"v1\"", 3, true},
      {"no validator", {one, "", ""}, {one, "", ""}, RangeHandling::honoured, "", 2, true},
  };
  std::vector<URLSessionDownloadTaskRef> tasks;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string path = "/case" + std::to_string(i);
    // The first response is always a cut 200; `handling` applies from the second request on.
    serveResetThen(path, cases[i].first, cases[i].later, cases[i].handling);
    tasks.push_back(makeTask(raw_.url(path)));
  }
  for (auto& task : tasks) task->resume();

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(delegate_->waitForCompletion(tasks[i]->taskIdentifier()));
    auto events = delegate_->events(tasks[i]->taskIdentifier());
    auto body = handedOverBody(events);
    ASSERT_TRUE(body);
    // Where both entities have the same body, this cannot tell a continuation from a new start;
    // the count of restarts below does.
    EXPECT_TRUE(*body == c.later.body) << "the file is not the last entity whole";
    EXPECT_EQ(restartsIn(events, kSize), c.restarts ? 1 : 0);

    auto heads = raw_.requests("/case" + std::to_string(i));
    ASSERT_EQ(heads.size(), c.requests);
    // An empty expectation means that the field was absent, which goes together with the missing
    // Range checked next.
    EXPECT_EQ(requestHeader(heads[1], "If-Range"), c.ifRange);
    EXPECT_EQ(requestedRangeStart(heads[1]).has_value(), !c.ifRange.empty());
    // Applies to the cases with three requests. With two, the last request is the one that may
    // rightly carry a Range.
    EXPECT_FALSE(requestedRangeStart(heads.back()).has_value() && c.requests == 3)
        << "the body is asked for whole after a response that cannot continue it";
  }
  EXPECT_TRUE(leftoverFiles().empty());
}

// The retry begins at the original URL, which may lead elsewhere this time. The Range must wait
// until the redirect is resolved, and be sent only if it ends at the URL that the bytes came from.
TEST_F(CurlRetryTest, ARetryAsksForTheRestOnlyOfTheURLTheBodyCameFrom) {
  useRetries(3);
  // Two files of the same size and the same (strong) Last-Modified: the validator cannot tell them
  // apart, only the URL can.
  const std::string date = "Tue, 01 Apr 2025 10:00:00 GMT";
  const std::string later = "Tue, 01 Apr 2025 10:05:00 GMT";
  const Entity one{LoopbackHttpServer::patternBytes(kSize), "", date, later};
  const Entity other{LoopbackHttpServer::patternBytes(kSize, 7), "", date, later};
  struct Case {
    std::string name;
    std::string retryTarget;  // where the first URL redirects the retry
    bool continues;
  };
  const std::vector<Case> cases = {
      {"the redirect leads to the same file", "/one", true},
      {"the redirect leads to another file", "/two", false},
  };
  std::vector<URLSessionDownloadTaskRef> tasks;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    raw_.respondWith("/start" + n, [n, target = cases[i].retryTarget](const std::string&, int number) {
      // The first request leads to /one in both cases; only the retry goes to the case's target.
      return RawLoopbackServer::Reply{"HTTP/1.1 302 Found\r\nLocation: " + (number == 1 ? "/one" : target) + n +
                                      "\r\nContent-Length: 0\r\n\r\n"};
    });
    // /one serves the same entity twice, cut the first time. If the retry comes here, it can
    // continue.
    serveResetThen("/one" + n, one, one, RangeHandling::honoured);
    raw_.respondWith("/two" + n, [other](const std::string& head, int) {
      // Would grant a Range, as its Last-Modified is the same, so a mistaken continuation would
      // end as a mixed file and not as an error.
      return entityReply(other, head, RangeHandling::honoured);
    });
    tasks.push_back(makeTask(raw_.url("/start" + n)));
  }
  for (auto& task : tasks) task->resume();

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string n = std::to_string(i);
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(delegate_->waitForCompletion(tasks[i]->taskIdentifier()));
    auto events = delegate_->events(tasks[i]->taskIdentifier());
    auto body = handedOverBody(events);
    ASSERT_TRUE(body);
    EXPECT_TRUE(*body == (c.continues ? one.body : other.body)) << "the file is not one entity whole";
    // A body from the other file has to begin again at zero; one from the same file goes on.
    EXPECT_EQ(restartsIn(events, kSize), c.continues ? 0 : 1);
    // Two, because the retry asks the first URL again and does not go straight to where the
    // redirect led before.
    auto starts = raw_.requests("/start" + n);
    ASSERT_EQ(starts.size(), 2u);
    for (const auto& head : starts) {
      EXPECT_FALSE(requestedRangeStart(head).has_value()) << "a Range asked of a URL the body did not come from";
      EXPECT_EQ(requestHeader(head, "If-Range"), "");
    }
    // The last request here is the retry's. /one also holds the first attempt's, which asked for
    // everything.
    auto retried = raw_.requests(c.retryTarget + n);
    ASSERT_FALSE(retried.empty());
    EXPECT_EQ(requestedRangeStart(retried.back()).has_value(), c.continues) << retried.back();
    EXPECT_EQ(requestHeader(retried.back(), "If-Range"), c.continues ? date : "");
  }
  EXPECT_TRUE(leftoverFiles().empty());
}

// Two retries allow three requests, so a transient failure is recognised by a count of 3 and a
// final one by a count of 1. The text of the last error is what the delegate gets, and it is
// compared word for word.
TEST_F(CurlRetryTest, OnlyTransientFailuresAreTriedAgainAndTheLastErrorEnds) {
  useRetries(2);
  raw_.respond("/503", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
  raw_.respond("/502", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  raw_.respond("/504", "HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\n\r\n");
  raw_.respond("/408", "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n");
  raw_.respond("/429", "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n\r\n");
  raw_.respond("/599", "HTTP/1.1 599 Gone Fishing\r\nContent-Length: 0\r\n\r\n");
  raw_.respond("/410", "HTTP/1.1 410 Gone\r\nContent-Length: 0\r\n\r\n");
  // The connection closes without a single byte, which counts as transient, unlike a reply that is
  // not HTTP.
  raw_.respond("/nothing", "");
  // Without a status line, libcurl takes this for HTTP/0.9, which it refuses.
  raw_.respond("/garbage", "SSH-2.0-OpenSSH\r\n\r\n");
  // Nobody asked for a range. Taking this 206 for a complete answer would hand over 500 of 1000
  // bytes as the whole file.
  raw_.respond("/partial", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-499/1000\r\nContent-Length: 500\r\n\r\n" +
                               LoopbackHttpServer::patternBytes(500));
  // A redirect may come from whoever answers, so following this one would turn a download into a
  // read of a local file.
  raw_.respond("/to-file", "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
  server_.serveStatus("/500", 500, "stack trace");
  server_.serveStatus("/404", 404, "no such video");
  // Sends 100 bytes and announces 1000, the two numbers that come back in the expected text.
  server_.serveShortBody("/short", LoopbackHttpServer::patternBytes(100), 1000);
  server_.serveStall("/stall", LoopbackHttpServer::patternBytes(10), 1000);
  // Nothing listens on this port, so there is no server to count requests; the case has a null
  // counter and only its error is checked.
  int closedPort = closedLoopbackPort();
  struct Case {
    std::string name;
    std::string url;
    std::function<int()> requests;  // how many the server saw
    int expectedRequests;
    std::string description;
  };
  // Builds a function that looks up the count when it is called. A number taken now, while the
  // table is written, would be zero.
  auto raw = [this](std::string path) { return [this, path] { return raw_.requestCount(path); }; };
  auto http = [this](std::string path) { return [this, path] { return server_.requestCount(path); }; };
  const std::vector<Case> cases = {
      {"500", server_.url("/500"), http("/500"), 3, "HTTP 500 Internal Server Error"},
      {"502", raw_.url("/502"), raw("/502"), 3, "HTTP 502 Bad Gateway"},
      {"503", raw_.url("/503"), raw("/503"), 3, "HTTP 503 Service Unavailable"},
      {"504", raw_.url("/504"), raw("/504"), 3, "HTTP 504 Gateway Timeout"},
      {"408", raw_.url("/408"), raw("/408"), 3, "HTTP 408 Request Timeout"},
      {"429", raw_.url("/429"), raw("/429"), 3, "HTTP 429 Too Many Requests"},
      {"short body", server_.url("/short"), http("/short"), 3,
       "The connection was closed before the whole body arrived (received 100 of 1000 bytes)"},
      {"stall", server_.url("/stall"), http("/stall"), 3, "No data received for 2 seconds"},
      {"no response", raw_.url("/nothing"), raw("/nothing"), 3,
       "The server closed the connection without sending a response"},
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/video.mp4", nullptr, 0,
       "Could not connect to 127.0.0.1 port " + std::to_string(closedPort) + ": Connection refused"},
      {"404", server_.url("/404"), http("/404"), 1, "HTTP 404 Not Found"},
      {"410", raw_.url("/410"), raw("/410"), 1, "HTTP 410 Gone"},
      {"599", raw_.url("/599"), raw("/599"), 1, "HTTP 599 Gone Fishing"},
      {"not HTTP", raw_.url("/garbage"), raw("/garbage"), 1,
       "The server sent an invalid response: Received HTTP/0.9 when not allowed"},
      {"206 to a request for the whole body", raw_.url("/partial"), raw("/partial"), 1,
       "The server sent part of the body (HTTP 206 Partial Content) to a request for all of it"},
      {"redirect out of http", raw_.url("/to-file"), raw("/to-file"), 1,
       "Refused to follow a redirect to file:///etc/passwd: only http and https are allowed"},
  };
  std::vector<URLSessionDownloadTaskRef> tasks;
  for (const auto& c : cases) tasks.push_back(makeTask(c.url));
  // All are started before any is waited for. The stalling case alone takes three attempts of two
  // seconds, and the others run meanwhile.
  for (auto& task : tasks) task->resume();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(delegate_->waitForCompletion(tasks[i]->taskIdentifier()));
    auto events = delegate_->events(tasks[i]->taskIdentifier());
    ASSERT_FALSE(events.empty());
    ASSERT_NE(events.back().error, nullptr);
    EXPECT_EQ(events.back().error->localizedDescription, cases[i].description);
    // Skips the case without a counter, since calling an empty std::function throws.
    if (cases[i].requests) {
      EXPECT_EQ(cases[i].requests(), cases[i].expectedRequests);
    }
    // A transfer that has finally failed keeps no body, so it has nothing to resume either.
    EXPECT_FALSE(tasks[i]->resumeData().has_value());
  }
  server_.releaseStalls();
  EXPECT_TRUE(leftoverFiles().empty()) << "a failed transfer left its file";
}

// The whole body can be on disk while the transfer still counts as failed. The retry then asks for
// bytes beyond the end and gets a 416. Its Content-Range tells the full size, which equals what is
// on disk, so the body is complete unless the 416 carries a different ETag.
TEST_F(CurlRetryTest, A416ToARangeAtTheEndOfTheWholeBodyFinishesItWhenTheValidatorFits) {
  useRetries(3);
  const std::string one = LoopbackHttpServer::patternBytes(kSize);
  const std::string other = LoopbackHttpServer::patternBytes(kSize, 7);
  struct Case {
    std::string name;
    std::string tagOf416;  // the ETag the 416 sends; empty: none
    bool finishes;         // else the body is asked for whole, and the other entity comes
  };
  // A 416 without a validator contradicts nothing and finishes the body. A changed one means that
  // the size agrees by chance, so the file is fetched again.
  const std::vector<Case> cases = {
      {"the same ETag", "\"v1\"", true},
      {"no validator in the 416", "", true},
      {"a changed ETag", "\"v2\"", false},
  };
  std::vector<URLSessionDownloadTaskRef> tasks;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string tag = cases[i].tagOf416;
    // Every byte of the body arrives, then the connection fails before the chunked body's end.
    raw_.respondWith("/case" + std::to_string(i), [one, other, tag](const std::string&, int number) {
      char size[32];
      // A chunk states its length in hexadecimal: 1048576 is written as 100000.
      std::snprintf(size, sizeof size, "%zx", one.size());
      if (number == 1) {
        // Chunked on purpose: with a Content-Length the body would be complete at its last byte
        // and nothing would be retried. The closing chunk of length zero is left out, so the end
        // stays unproven.
        return RawLoopbackServer::Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nETag: \"v1\"\r\n\r\n" +
                                            std::string(size) + "\r\n" + one + "\r\n",
                                        Ending::reset};
      }
      if (number == 2) {
        return RawLoopbackServer::Reply{"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                        std::to_string(one.size()) + "\r\nContent-Length: 0\r\n" +
                                        (tag.empty() ? "" : "ETag: " + tag + "\r\n") + "\r\n"};
      }
      // Reached only if the 416 was not accepted as the end. It brings the other entity, so that a
      // file kept by mistake is recognised by its content.
      return RawLoopbackServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(other.size()) +
                                      "\r\nETag: \"v2\"\r\n\r\n" + other};
    });
    tasks.push_back(makeTask(raw_.url("/case" + std::to_string(i))));
  }
  for (auto& task : tasks) task->resume();

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(delegate_->waitForCompletion(tasks[i]->taskIdentifier()));
    auto events = delegate_->events(tasks[i]->taskIdentifier());
    auto body = handedOverBody(events);
    ASSERT_TRUE(body);
    EXPECT_TRUE(*body == (c.finishes ? one : other)) << "the file is not the entity whole";
    EXPECT_EQ(restartsIn(events, kSize), c.finishes ? 0 : 1);
    auto heads = raw_.requests("/case" + std::to_string(i));
    // A finished body takes no further request; a rejected one takes a third, for everything.
    ASSERT_EQ(heads.size(), c.finishes ? 2u : 3u);
    // The last byte has the offset 1048575, so a Range that starts at 1048576 lies just behind the
    // end.
    EXPECT_EQ(requestedRangeStart(heads[1]), std::optional<size_t>(kSize)) << heads[1];
    EXPECT_EQ(requestHeader(heads[1], "If-Range"), "\"v1\"");
  }
  EXPECT_TRUE(leftoverFiles().empty());
}

// With no retries the reset itself must reach the delegate, with its own code and cause.
TEST_F(CurlRetryTest, WithoutRetriesTheFirstResetEndsTheDownload) {
  useRetries(0);
  Entity video{LoopbackHttpServer::patternBytes(kSize), "\"v1\"", ""};
  serveResetThen("/video.mp4", video, video, RangeHandling::honoured);

  auto events = download(raw_.url("/video.mp4"));

  ASSERT_FALSE(events.empty());
  const auto& error = events.back().error;
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, kURLErrorNetworkConnectionLost);
  // Only the beginning is compared, because the number of bytes received before the reset differs
  // between runs.
  EXPECT_EQ(error->localizedDescription.rfind("The connection was lost: Connection reset by peer (received ", 0), 0u)
      << error->localizedDescription;
  EXPECT_EQ(raw_.requestCount("/video.mp4"), 1);
  EXPECT_TRUE(leftoverFiles().empty());
}

// Shows that a 503 with a Retry-After is followed by a second request whose answer is taken. The
// length of a wait is measured in the next test and in the policy's own.
TEST_F(CurlRetryTest, ARetryAfterOfTheServerIsWaitedFor) {
  useRetries(1);
  const std::string body = LoopbackHttpServer::patternBytes(5000);
  raw_.respondWith("/busy", [body](const std::string&, int number) {
    if (number == 1) {
      return RawLoopbackServer::Reply{"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n"};
    }
    return RawLoopbackServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body};
  });

  expectSuccess(download(raw_.url("/busy")), body, 5000);
  EXPECT_EQ(raw_.requestCount("/busy"), 2);
}

// A server may ask for an hour or for a date decades away; the download must not hang on that.
TEST_F(CurlRetryTest, ARetryAfterAboveTheLimitIsCutToTheLimit) {
  auto settings = this->settings();
  settings.retries = 1;
  settings.retryAfterLimit = std::chrono::milliseconds(300);
  useService(settings);
  const std::string body = LoopbackHttpServer::patternBytes(5000);
  // The two forms the header may take: a number of seconds and an HTTP date.
  const std::vector<std::string> waits = {"3600", "Fri, 01 Jan 2100 00:00:00 GMT"};
  std::vector<URLSessionDownloadTaskRef> tasks;
  for (size_t i = 0; i < waits.size(); ++i) {
    raw_.respondWith("/busy" + std::to_string(i), [body, wait = waits[i]](const std::string&, int number) {
      if (number == 1) {
        return RawLoopbackServer::Reply{"HTTP/1.1 503 Service Unavailable\r\nRetry-After: " + wait +
                                        "\r\nContent-Length: 0\r\n\r\n"};
      }
      return RawLoopbackServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body};
    });
    tasks.push_back(makeTask(raw_.url("/busy" + std::to_string(i))));
  }
  // Taken before the first task starts, so the time measured includes the full wait.
  const auto began = std::chrono::steady_clock::now();
  for (auto& task : tasks) task->resume();
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(waits[i]);
    ASSERT_TRUE(delegate_->waitForCompletion(tasks[i]->taskIdentifier()));
    expectSuccess(delegate_->events(tasks[i]->taskIdentifier()), body, 5000);
    EXPECT_EQ(raw_.requestCount("/busy" + std::to_string(i)), 2);
  }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(300)) << "the limit was not waited for";
  // Far above 300 ms to allow for a slow machine, yet far below the 3600 s asked for.
  EXPECT_LT(took, std::chrono::seconds(10)) << "the server's wait was not cut to the limit";
}

// Tests the policy without a server. The numbers are chosen so that both limits take effect: the
// growing wait meets 350 ms at the third failure, and a Retry-After of 9 s is cut to 2 s.
TEST(CurlRetryPolicyTest, WaitsGrowWithJitterUpToTheirCeilingAndRetryAfterUpToItsLimit) {
  CurlURLSessionSettings settings;
  settings.retries = 3;
  settings.retryBaseDelay = std::chrono::milliseconds(100);
  settings.retryMaxDelay = std::chrono::milliseconds(350);
  settings.retryAfterLimit = std::chrono::milliseconds(2000);
  CurlRetryPolicy policy(settings);
  using std::chrono::milliseconds;
  struct Case {
    int failures;
    std::optional<milliseconds> retryAfter;
    int64_t low;
    int64_t high;
  };
  // The wait doubles from 100 ms and is drawn between half of it and the whole: 100 gives 50 to
  // 100, 200 gives 100 to 200. The third would be 400 and is cut to 350, giving 175 to 350, and
  // the ninth stays there. A Retry-After is taken without jitter and may exceed the 350 ms
  // ceiling, as only its own limit applies.
  for (const Case& c : std::vector<Case>{{1, std::nullopt, 50, 100},
                                         {2, std::nullopt, 100, 200},
                                         {3, std::nullopt, 175, 350},
                                         {9, std::nullopt, 175, 350},
                                         {1, milliseconds(1000), 1000, 1000},
                                         {1, milliseconds(9000), 2000, 2000}}) {
    // The wait is random, so it is drawn many times; one draw could fall within the bounds by
    // luck.
    for (int i = 0; i < 50; ++i) {
      auto wait = policy.delay(c.failures, c.retryAfter).count();
      EXPECT_GE(wait, c.low) << c.failures;
      EXPECT_LE(wait, c.high) << c.failures;
    }
  }
  // The argument is the number of failures so far: with three retries the third failure still
  // allows another attempt, the fourth does not.
  EXPECT_TRUE(policy.allowsAnotherAttempt(3));
  EXPECT_FALSE(policy.allowsAnotherAttempt(4));

  // Seconds become milliseconds, and blanks around the number are ignored.
  EXPECT_EQ(CurlRetryPolicy::parseRetryAfter("1"), milliseconds(1000));
  EXPECT_EQ(CurlRetryPolicy::parseRetryAfter(" 120 "), milliseconds(120000));
  // The wait is never negative: a date that has passed means at once.
  EXPECT_EQ(CurlRetryPolicy::parseRetryAfter("Wed, 21 Oct 2015 07:28:00 GMT"), milliseconds(0)) << "a past date";
  // No value is something else than zero: it leaves delay() to its own growing wait, where zero
  // would be a wait the server had asked for.
  EXPECT_FALSE(CurlRetryPolicy::parseRetryAfter("soon").has_value());
  EXPECT_FALSE(CurlRetryPolicy::parseRetryAfter("").has_value());
}

}  // namespace
}  // namespace nuvrel
