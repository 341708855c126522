// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "curl/RecordingSessionDelegate.h"
#include "platform/curl/CurlURLSessionService.h"
#include "platform/threads/MainLoopQueue.h"
#include "platform/threads/ThreadDispatch.h"
#include "support/LoopbackHttpServer.h"
#include "support/TemporaryDirectory.h"

namespace nuvrel {

// Real thread queues that remember the serial queues they made, by label.
class RememberingDispatch final : public Dispatch {
 public:
  RememberingDispatch() : main_(std::make_shared<MainLoopQueue>()), threads_(main_) {}
  DispatchQueueRef makeSerialQueue(const std::string& label) override;
  DispatchQueueRef globalQueue(QualityOfService quality) override { return threads_.globalQueue(quality); }
  DispatchQueueRef mainQueue() override { return main_; }
  // The last serial queue made with `label`, or null.
  DispatchQueueRef queue(const std::string& label) const;

 private:
  std::shared_ptr<MainLoopQueue> main_;
  ThreadDispatch threads_;
  mutable std::mutex mutex_;
  std::map<std::string, std::weak_ptr<DispatchQueue>> queues_;
};

// A service on real threads against a loopback server, with a session whose delegate records.
class TransferTest : public ::testing::Test {
 protected:
  static constexpr const char* kSessionIdentifier = "org.nuvrel.tests.downloads";

  TransferTest();
  ~TransferTest() override;

  CurlURLSessionSettings settings() const;
  // Replaces the service (and the session) with one made from `settings`.
  void useService(CurlURLSessionSettings settings);
  std::filesystem::path transfersDirectory() const { return directory_.path() / "transfers"; }
  std::vector<std::string> leftoverFiles() const { return directory_.entries(transfersDirectory()); }

  URLSessionDownloadTaskRef makeTask(const std::string& url);
  // Resumes a task for `url`, waits for its end and yields its events.
  std::vector<RecordingSessionDelegate::Event> download(const std::string& url);
  std::vector<RecordingSessionDelegate::Event> finish(const URLSessionDownloadTaskRef& task);

  TemporaryDirectory directory_{"nuvrel-curl-test"};
  std::shared_ptr<RememberingDispatch> dispatch_ = std::make_shared<RememberingDispatch>();
  LoopbackHttpServer server_;
  std::unique_ptr<CurlURLSessionService> service_;
  std::shared_ptr<RecordingSessionDelegate> delegate_;
  URLSessionRef session_;
};

// Checks the order and content of a successful transfer's events against `body`.
void expectSuccess(const std::vector<RecordingSessionDelegate::Event>& events, const std::string& body,
                   int64_t expectedSize);
// The content of the file a transfer handed over just before an end without error; nothing, and a
// test failure, when its events end otherwise.
std::optional<std::string> handedOverBody(const std::vector<RecordingSessionDelegate::Event>& events);
// Checks that a transfer ended with `code` and exactly `description`, with no file handed over.
void expectFailure(const std::vector<RecordingSessionDelegate::Event>& events, int64_t code,
                   const std::string& description);

}  // namespace nuvrel
