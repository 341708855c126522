// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "curl/TransferTest.h"
#include "support/ClosedLoopbackPort.h"
#include "support/RawLoopbackServer.h"
#include "support/TestCertificate.h"

namespace nuvrel {
namespace {

using Kind = RecordingSessionDelegate::Event::Kind;
using Ending = RawLoopbackServer::Ending;

class CurlFailureTest : public TransferTest {
 protected:
  CurlFailureTest() { raw_.start(); }
  ~CurlFailureTest() override { raw_.stop(); }

  struct Case {
    std::string name;
    std::string url;
    int64_t code;
    std::string description;
  };

  // Runs every case at once in the one session and checks each end.
  void expectFailures(const std::vector<Case>& cases) {
    std::vector<URLSessionDownloadTaskRef> tasks;
    for (const auto& c : cases) tasks.push_back(makeTask(c.url));
    for (auto& task : tasks) task->resume();
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      ASSERT_TRUE(delegate_->waitForCompletion(tasks[i]->taskIdentifier()));
      expectFailure(delegate_->events(tasks[i]->taskIdentifier()), cases[i].code, cases[i].description);
    }
    EXPECT_TRUE(leftoverFiles().empty()) << "a failed transfer left its file";
  }

  RawLoopbackServer raw_;
};

TEST_F(CurlFailureTest, FailuresEndWithAnErrorThatSaysWhatHappened) {
  server_.serveStatus("/missing", 404, "no such video here");
  server_.serveStatus("/broken", 500, "stack trace");
  server_.serveShortBody("/short", LoopbackHttpServer::patternBytes(100), 1000);
  server_.serveStall("/stall", LoopbackHttpServer::patternBytes(10), 1000);
  raw_.respond("/teapot", "HTTP/1.1 599 Gone Fishing\r\nContent-Length: 0\r\n\r\n");
  raw_.respond("/reset",
               "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + LoopbackHttpServer::patternBytes(100),
               Ending::reset);
  raw_.respond("/nothing", "");
  raw_.respond("/garbage", "SSH-2.0-OpenSSH\r\n\r\n");
  int closedPort = closedLoopbackPort();

  expectFailures({
      {"404", server_.url("/missing"), kURLErrorBadServerResponse, "HTTP 404 Not Found"},
      {"500", server_.url("/broken"), kURLErrorBadServerResponse, "HTTP 500 Internal Server Error"},
      {"the server's own reason", raw_.url("/teapot"), kURLErrorBadServerResponse, "HTTP 599 Gone Fishing"},
      {"short body", server_.url("/short"), kURLErrorNetworkConnectionLost,
       "The connection was closed before the whole body arrived (received 100 of 1000 bytes)"},
      {"stall", server_.url("/stall"), kURLErrorTimedOut, "No data received for 2 seconds"},
      {"closed port", "http://127.0.0.1:" + std::to_string(closedPort) + "/video.mp4", kURLErrorCannotConnectToHost,
       "Could not connect to 127.0.0.1 port " + std::to_string(closedPort) + ": Connection refused"},
      {"no response", raw_.url("/nothing"), kURLErrorNetworkConnectionLost,
       "The server closed the connection without sending a response"},
      {"not HTTP", raw_.url("/garbage"), kURLErrorBadServerResponse,
       "The server sent an invalid response: Received HTTP/0.9 when not allowed"},
      {"not http", "ftp://127.0.0.1:" + std::to_string(closedPort) + "/video.mp4", kURLErrorUnsupportedURL,
       "Unsupported URL ftp://127.0.0.1:" + std::to_string(closedPort) +
           "/video.mp4: only http and https can be downloaded"},
  });
}

TEST_F(CurlFailureTest, AResetInMidBodyIsALostConnection) {
  raw_.respond("/reset",
               "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + LoopbackHttpServer::patternBytes(100),
               Ending::reset);

  auto events = download(raw_.url("/reset"));

  ASSERT_FALSE(events.empty());
  const auto& error = events.back().error;
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, kURLErrorNetworkConnectionLost);
  // How much arrived before the reset depends on the system.
  EXPECT_EQ(error->localizedDescription.rfind("The connection was lost: Connection reset by peer (received ", 0), 0u)
      << error->localizedDescription;
  EXPECT_NE(error->localizedDescription.find(" of 1000000 bytes)"), std::string::npos);
  EXPECT_TRUE(leftoverFiles().empty());
}

TEST_F(CurlFailureTest, RefusesABodyLargerThanTheFreeSpace) {
  raw_.respond("/huge", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000000\r\n\r\n", Ending::hold);

  auto events = download(raw_.url("/huge"));

  ASSERT_FALSE(events.empty());
  const auto& error = events.back().error;
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, kURLErrorNotEnoughSpace);
  EXPECT_EQ(error->localizedDescription.rfind("Not enough space: 888 PiB needed, ", 0), 0u)
      << error->localizedDescription;
  EXPECT_NE(error->localizedDescription.find(" free in " + transfersDirectory().string()), std::string::npos)
      << error->localizedDescription;
  EXPECT_TRUE(leftoverFiles().empty());
}

TEST_F(CurlFailureTest, FollowsRedirectsOfEveryKindUpToTen) {
  const std::string body = LoopbackHttpServer::patternBytes(5000);
  server_.serveBytes("/target", body);
  // 301, 302, 303, 307 and 308, relative and absolute.
  server_.serveRedirect("/r1", "/r2", 301);
  server_.serveRedirect("/r2", server_.url("/r3"), 302);
  server_.serveRedirect("/r3", "r4", 303);
  server_.serveRedirect("/r4", "/r5?x=1", 307);
  server_.serveRedirect("/r5", "./target", 308);
  for (int i = 1; i <= 11; ++i) {
    server_.serveRedirect("/hop" + std::to_string(i), i == 11 ? "/target" : "/hop" + std::to_string(i + 1));
  }

  expectSuccess(download(server_.url("/r1")), body, 5000);
  for (const char* path : {"/r1", "/r2", "/r3", "/r4", "/r5", "/target"}) EXPECT_EQ(server_.requestCount(path), 1);

  // Ten redirects from /hop2, eleven from /hop1.
  expectSuccess(download(server_.url("/hop2")), body, 5000);
  expectFailure(download(server_.url("/hop1")), kURLErrorHTTPTooManyRedirects, "Too many redirects (more than 10)");
  EXPECT_EQ(server_.requestCount("/target"), 2) << "the 11th redirect must not be followed";
}

TEST_F(CurlFailureTest, RefusesRedirectLoopsAndRedirectsOutOfHttp) {
  server_.serveRedirect("/loop/a", "/loop/b");
  server_.serveRedirect("/loop/b", "/loop/a");
  server_.serveRedirect("/self", "/self");
  server_.serveRedirect("/to-file", "file:///etc/passwd");
  server_.serveRedirect("/to-ftp", "ftp://user:secret@127.0.0.1/video.mp4");
  raw_.respond("/no-location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n");
  raw_.respond("/not-modified", "HTTP/1.1 304 Not Modified\r\n\r\n");

  expectFailures({
      {"loop", server_.url("/loop/a"), kURLErrorHTTPTooManyRedirects,
       "Redirect loop: the redirects lead back to " + server_.url("/loop/a")},
      {"to itself", server_.url("/self"), kURLErrorHTTPTooManyRedirects,
       "Redirect loop: the redirects lead back to " + server_.url("/self")},
      {"file", server_.url("/to-file"), kURLErrorUnsupportedURL,
       "Refused to follow a redirect to file:///etc/passwd: only http and https are allowed"},
      {"ftp, password not shown", server_.url("/to-ftp"), kURLErrorUnsupportedURL,
       "Refused to follow a redirect to ftp://user@127.0.0.1/video.mp4: only http and https are allowed"},
      {"no location", raw_.url("/no-location"), kURLErrorBadServerResponse,
       "HTTP 302 Found without a redirect location"},
      {"not a redirect", raw_.url("/not-modified"), kURLErrorBadServerResponse, "HTTP 304 Not Modified"},
  });
  EXPECT_EQ(server_.requestCount("/loop/a"), 1);
  EXPECT_EQ(server_.requestCount("/loop/b"), 1);
}

class CurlHttpsTest : public TransferTest {
 protected:
  CurlHttpsTest() : certificate_(TestCertificate::generate(directory_.path())), secure_(certificate_) {
    secure_.start();
  }
  ~CurlHttpsTest() override {
    session_.reset();
    service_.reset();
    secure_.stop();
  }
  void trustTheCertificate() {
    auto settings = this->settings();
    settings.caFile = certificate_.certificateFile.string();
    useService(settings);
  }

  TestCertificate certificate_;
  LoopbackHttpServer secure_;
};

TEST_F(CurlHttpsTest, DownloadsFromAServerWhoseCertificateIsTrusted) {
  trustTheCertificate();
  const std::string body = LoopbackHttpServer::patternBytes(3 * 1024 * 1024);
  secure_.serveBytes("/video.mp4", body);
  secure_.serveRedirect("/moved", "/video.mp4");
  server_.serveRedirect("/upgrade", secure_.url("/video.mp4"));

  expectSuccess(download(secure_.url("/video.mp4")), body, static_cast<int64_t>(body.size()));
  expectSuccess(download(secure_.url("/moved")), body, static_cast<int64_t>(body.size()));
  expectSuccess(download(server_.url("/upgrade")), body, static_cast<int64_t>(body.size()));
}

TEST_F(CurlHttpsTest, RefusesAnUntrustedCertificate) {
  secure_.serveBytes("/video.mp4", "secret");

  auto events = download(secure_.url("/video.mp4"));

  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.size(), 1u);
  const auto& error = events.back().error;
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, kURLErrorServerCertificateUntrusted);
  EXPECT_EQ(error->localizedDescription.rfind("The certificate of 127.0.0.1 is not trusted: ", 0), 0u)
      << error->localizedDescription;
  EXPECT_EQ(secure_.requestCount("/video.mp4"), 0);
}

TEST_F(CurlHttpsTest, NeverFollowsARedirectFromHttpsDownToHttp) {
  trustTheCertificate();
  server_.serveBytes("/plain", "plain");
  secure_.serveRedirect("/down", server_.url("/plain"));

  expectFailure(download(secure_.url("/down")), kURLErrorUnsupportedURL,
                "Refused to follow a redirect from https down to http (" + server_.url("/plain") + ")");
  EXPECT_EQ(server_.requestCount("/plain"), 0);
}

}  // namespace
}  // namespace nuvrel
