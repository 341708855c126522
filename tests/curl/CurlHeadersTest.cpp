// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "curl/EntityReplies.h"
#include "curl/TransferTest.h"
#include "support/RawLoopbackServer.h"

namespace nuvrel {
namespace {

// What each path was asked with: the values of the script's header fields, "-" when absent.
class HeaderLog {
 public:
  void note(const std::string& path, const httplib::Request& request) {
    // Servers note requests from their own threads while the test's thread reads.
    std::lock_guard<std::mutex> lock(mutex_);
    std::string seen;
    // The fixed order and the "-" for an absent field let a test compare the whole text at once,
    // and keep a field that is missing apart from one sent empty.
    for (const char* name : {"Authorization", "Cookie", "X-Trace"}) {
      seen += std::string(name) + "=" + (request.has_header(name) ? request.get_header_value(name) : "-") + ";";
    }
    seen_[path].push_back(seen);
  }
  void noteValue(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_[key].push_back(value);
  }
  // Yields a copy made under the lock, since the list may still grow. A path that was never asked
  // gives an empty list, so a comparison fails with a readable message.
  std::vector<std::string> at(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = seen_.find(path);
    return found == seen_.end() ? std::vector<std::string>{} : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> seen_;
};

class CurlHeadersTest : public TransferTest {
 protected:
  URLSessionDownloadTaskRef makeTaskWithHeaders(const std::string& url, HTTPHeaderFields headers) {
    return session_->downloadTaskWithRequest(URLRequest{URL::fromString(url), std::move(headers)}, std::nullopt);
  }

  // `path` on `server` notes its request, then answers with `answer`.
  void route(LoopbackHttpServer& server, const std::string& path,
             std::function<void(httplib::Response&)> answer) {
    // The handler runs long after route() has returned, so it owns copies of `path` and `answer`.
    // Whatever `answer` captured by reference must live until the last request.
    server.serve(path, [this, path, answer](const httplib::Request& request, httplib::Response& response) {
      log_.note(path, request);
      answer(response);
    });
  }

  HeaderLog log_;
  const HTTPHeaderFields headers_{
      {"Authorization", "Bearer secret-token"}, {"Cookie", "session=abc"}, {"X-Trace", "t1"}};
};

// The text note() builds when the three fields of headers_ arrive. The cookie's own "=" stays in
// it, hence "Cookie=session=abc".
constexpr const char* kAllSent = "Authorization=Bearer secret-token;Cookie=session=abc;X-Trace=t1;";
constexpr const char* kNoneSent = "Authorization=-;Cookie=-;X-Trace=-;";

// One download passes four hops: /start and /same on server_, /away on the other server, then
// /video on server_ again. Each hop notes the fields it received, so the log shows where they were
// sent and where they were held back.
TEST_F(CurlHeadersTest, GoToTheNamedOriginAndItsRedirectsButNeverToAnotherOrigin) {
  // Another port of the same host is another origin.
  LoopbackHttpServer other;
  other.start();
  const std::string body = LoopbackHttpServer::patternBytes(5000);
  route(server_, "/start", [](httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", "/same");
  });
  route(server_, "/same", [&other](httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", other.url("/away"));
  });
  // Leads back to the first server, to show that the fields are decided anew for each hop:
  // withholding them here must not drop them for the rest of the chain.
  route(other, "/away", [&](httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", server_.url("/video"));
  });
  route(server_, "/video", [&body](httplib::Response& response) { response.set_content(body, "video/mp4"); });

  auto task = makeTaskWithHeaders(server_.url("/start"), headers_);
  expectSuccess(finish(task), body, static_cast<int64_t>(body.size()));

  // Comparing with a list of one element also proves that each path was asked exactly once.
  EXPECT_EQ(log_.at("/start"), std::vector<std::string>{kAllSent});
  EXPECT_EQ(log_.at("/same"), std::vector<std::string>{kAllSent}) << "a redirect within the origin keeps them";
  EXPECT_EQ(log_.at("/away"), std::vector<std::string>{kNoneSent}) << "another origin got the script's fields";
  EXPECT_EQ(log_.at("/video"), std::vector<std::string>{kAllSent}) << "the named origin again";
  other.stop();
}

TEST_F(CurlHeadersTest, GoWithEveryAttemptAndTheRangeThatResumesIt) {
  // The first answer is reset part-way; the retry asks for the rest, with the same fields.
  RawLoopbackServer raw;
  raw.start();
  Entity video{LoopbackHttpServer::patternBytes(256 * 1024), "\"v1\"", ""};
  const size_t cut = 100 * 1024;
  raw.respondWith("/video", [&video, cut](const std::string& head, int number) {
    // `number` counts the requests of this path from 1, so only the first answer is cut, at 100 of
    // 256 KiB.
    return number == 1 ? entityReply(video, head, RangeHandling::honoured, cut, RawLoopbackServer::Ending::reset)
                       : entityReply(video, head, RangeHandling::honoured);
  });
  auto settings = this->settings();
  settings.retries = 1;
  // A short delay keeps the test quick; the single retry is all it needs.
  settings.retryBaseDelay = std::chrono::milliseconds(10);
  useService(settings);
  HTTPHeaderFields headers = headers_;
  // libcurl takes a header line of the form "Name:" with nothing after it as an order to leave the
  // field out, and wants "Name;" to send it empty. A field passed on without that care would
  // disappear.
  headers.emplace_back("X-Empty", "");

  auto task = makeTaskWithHeaders(raw.url("/video"), headers);
  auto events = finish(task);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().error, nullptr) << events.back().error->localizedDescription;
  // Compared inside ASSERT_TRUE so that a failure does not print 256 KiB twice.
  ASSERT_TRUE(handedOverBody(events) == video.body) << "the body handed over is not the whole entity";

  auto heads = raw.requests("/video");
  ASSERT_EQ(heads.size(), 2u);
  for (const auto& head : heads) {
    EXPECT_EQ(requestHeader(head, "Authorization"), "Bearer secret-token");
    EXPECT_EQ(requestHeader(head, "Cookie"), "session=abc");
    // Looks for the name in the raw head, because comparing a value with an empty text would not
    // show that the field was sent at all.
    EXPECT_NE(head.find("\r\nX-Empty:"), std::string::npos) << "a field with an empty value is sent, empty";
  }
  EXPECT_FALSE(requestedRangeStart(heads[0]));
  EXPECT_EQ(requestedRangeStart(heads[1]), cut);
  // The task still reports the fields as they were given, the empty one included.
  EXPECT_EQ(task->originalRequest()->headers, headers);
  // `raw` is local and goes before the fixture does, so the session and the service are let go
  // first, while their server still exists.
  session_.reset();
  service_.reset();
  raw.stop();
}

}  // namespace
}  // namespace nuvrel
