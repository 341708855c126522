// SPDX-License-Identifier: MIT
#include "curl/TransferTest.h"

namespace nuvrel {

using Kind = RecordingSessionDelegate::Event::Kind;

// Runs transfers against a loopback server and checks the events they leave behind. useService
// joins a service, a session and a fresh recording delegate; finish then starts a task, waits for
// its end and returns its events for expectSuccess, handedOverBody or expectFailure to judge.
// RememberingDispatch notes each serial queue under its label, the latest one winning, without
// keeping it alive. That lets useService find the delegate queue, so the delegate can check where
// its callbacks run.
DispatchQueueRef RememberingDispatch::makeSerialQueue(const std::string& label) {
  auto queue = threads_.makeSerialQueue(label);
  std::lock_guard<std::mutex> lock(mutex_);
  queues_[label] = queue;
  return queue;
}

DispatchQueueRef RememberingDispatch::queue(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = queues_.find(label);
  return it == queues_.end() ? nullptr : it->second.lock();
}

TransferTest::TransferTest() {
  server_.start();
  useService(settings());
}

TransferTest::~TransferTest() {
  // Taken down in the reverse order of creation, so the server still runs while the session and
  // the service go.
  session_.reset();
  service_.reset();
  server_.stop();
}

CurlURLSessionSettings TransferTest::settings() const {
  CurlURLSessionSettings settings;
  settings.temporaryDirectory = transfersDirectory();
  settings.stallTimeout = std::chrono::seconds(2);
  settings.connectTimeout = std::chrono::seconds(10);
  // useService looks the delegate queue up in dispatch_, so the service has to make its queues
  // there.
  settings.dispatch = dispatch_;
  // One attempt, as each failure test expects; the retry tests ask for theirs, with short waits.
  settings.retries = 0;
  settings.retryBaseDelay = std::chrono::milliseconds(5);
  settings.retryMaxDelay = std::chrono::milliseconds(20);
  return settings;
}

void TransferTest::useService(CurlURLSessionSettings settings) {
  // The old session and service go before their successors are made, since both sessions use the
  // same identifier.
  session_.reset();
  service_.reset();
  service_ = std::make_unique<CurlURLSessionService>(std::move(settings));
  delegate_ = std::make_shared<RecordingSessionDelegate>();
  session_ = service_->backgroundSession(kSessionIdentifier, delegate_);
  // Looked up only once the session exists. If the label isn't found the delegate gets null, and
  // then marks every event as on its queue.
  delegate_->setDelegateQueue(dispatch_->queue(std::string(kSessionIdentifier) + ".delegateQueue"));
}

URLSessionDownloadTaskRef TransferTest::makeTask(const std::string& url) {
  auto parsed = URL::fromString(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  return session_->downloadTaskWithURL(*parsed);
}

std::vector<RecordingSessionDelegate::Event> TransferTest::download(const std::string& url) {
  return finish(makeTask(url));
}

std::vector<RecordingSessionDelegate::Event> TransferTest::finish(const URLSessionDownloadTaskRef& task) {
  task->resume();
  // A fatal ASSERT can't be used in a function that returns a value, so after a timeout the events
  // recorded so far are still returned.
  EXPECT_TRUE(delegate_->waitForCompletion(task->taskIdentifier())) << "the transfer never ended";
  return delegate_->events(task->taskIdentifier());
}

void expectSuccess(const std::vector<RecordingSessionDelegate::Event>& events, const std::string& body,
                   int64_t expectedSize) {
  ASSERT_GE(events.size(), 2u);
  int64_t total = 0;
  size_t i = 0;
  // Leaves `i` at the first event that isn't progress. A body of 1000 bytes written as 600 and 400
  // gives totals 600 and 1000, fractions 0.6 and 1.0, then i = 2 and four events in all.
  for (; i < events.size() && events[i].kind == Kind::wroteData; ++i) {
    const auto& event = events[i];
    EXPECT_GT(event.bytesWritten, 0);
    EXPECT_EQ(event.totalBytesWritten, total + event.bytesWritten);
    EXPECT_EQ(event.totalBytesExpected, expectedSize);
    EXPECT_EQ(event.state, URLSessionTaskState::running);
    // With no positive expected size there is nothing to divide by, so the fraction must stay 0
    // until the file is finished.
    if (expectedSize > 0) {
      EXPECT_DOUBLE_EQ(event.fraction, static_cast<double>(event.totalBytesWritten) / expectedSize);
    } else {
      EXPECT_EQ(event.fraction, 0.0);
    }
    total = event.totalBytesWritten;
  }
  if (!body.empty()) {
    EXPECT_GE(i, 1u) << "no progress was reported";
  }
  EXPECT_EQ(total, static_cast<int64_t>(body.size())) << "the last progress is not the whole body";
  ASSERT_EQ(events.size(), i + 2) << "expected the finished file, then the end, after the progress";
  const auto& finished = events[i];
  ASSERT_EQ(finished.kind, Kind::finished);
  ASSERT_TRUE(finished.body.has_value()) << "no file at " << finished.location << " during the call";
  // Comparing inside EXPECT_TRUE reports only the sizes on a mismatch, where EXPECT_EQ would print
  // both bodies.
  EXPECT_TRUE(*finished.body == body) << "the file differs from the body (" << finished.body->size() << " of "
                                      << body.size() << " bytes)";
  EXPECT_EQ(finished.fraction, 1.0);
  const auto& completed = events[i + 1];
  ASSERT_EQ(completed.kind, Kind::completed);
  // The message is evaluated only when the check fails, so a null error is not dereferenced.
  EXPECT_EQ(completed.error, nullptr) << completed.error->localizedDescription;
  EXPECT_EQ(completed.state, URLSessionTaskState::completed);
  for (const auto& event : events) {
    EXPECT_TRUE(event.onDelegateQueue);
    EXPECT_FALSE(event.overlapped);
  }
}

std::optional<std::string> handedOverBody(const std::vector<RecordingSessionDelegate::Event>& events) {
  // Only the last two events matter here, whatever came before them. The size test goes first
  // because size() - 2 would wrap around on a shorter list.
  if (events.size() < 2 || events[events.size() - 2].kind != Kind::finished) {
    ADD_FAILURE() << "no file was handed over before the end";
    return std::nullopt;
  }
  const auto& finished = events[events.size() - 2];
  if (!finished.body) ADD_FAILURE() << "no file at " << finished.location << " during the call";
  if (events.back().error) {
    ADD_FAILURE() << "the transfer ended with " << events.back().error->localizedDescription;
    return std::nullopt;
  }
  return finished.body;
}

void expectFailure(const std::vector<RecordingSessionDelegate::Event>& events, int64_t code,
                   const std::string& description) {
  ASSERT_FALSE(events.empty());
  // A finished event here is a failure too: a failed transfer must not hand over a file. No
  // progress at all is accepted.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, Kind::wroteData) << "only progress may come before the end";
  }
  const auto& last = events.back();
  ASSERT_EQ(last.kind, Kind::completed);
  ASSERT_NE(last.error, nullptr) << "the transfer succeeded";
  EXPECT_EQ(last.error->domain, kURLErrorDomain);
  EXPECT_EQ(last.error->code, code) << last.error->localizedDescription;
  EXPECT_EQ(last.error->localizedDescription, description);
  // The state is `completed` after a failure as well; only the error tells the two ends apart.
  EXPECT_EQ(last.state, URLSessionTaskState::completed);
  for (const auto& event : events) EXPECT_TRUE(event.onDelegateQueue);
}

}  // namespace nuvrel
