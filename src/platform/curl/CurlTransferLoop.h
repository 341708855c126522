// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/curl/CurlLibrary.h"

#include "platform/ThreadAnnotations.h"
#include "platform/curl/CurlTransfer.h"
#include "platform/curl/CurlURLSessionSettings.h"

namespace nuvrel {

class CurlDownloadTask;

// The one thread that drives the libcurl multi handle of the service. Other threads only hand it
// commands under a small lock and wake it; it sleeps in `curl_multi_poll` while nothing happens.
class CurlTransferLoop {
 public:
  explicit CurlTransferLoop(CurlURLSessionSettings settings);
  const CurlURLSessionSettings& settings() const { return settings_; }
  ~CurlTransferLoop();
  CurlTransferLoop(const CurlTransferLoop&) = delete;
  CurlTransferLoop& operator=(const CurlTransferLoop&) = delete;

  // Queues a resumed task for transfer; false once the loop has stopped.
  bool start(std::shared_ptr<CurlDownloadTask> task) EXCLUDES(mutex_);
  // Stops the task's transfer, which then ends cancelled (nothing when it has already ended);
  // with `keepBody`, its partial body stays for a later continuation.
  void cancel(uint64_t taskIdentifier, bool keepBody = false) EXCLUDES(mutex_);
  // Ends every transfer still running and joins the thread. Idempotent.
  void stop() EXCLUDES(mutex_, joinMutex_);

 private:
  struct Command {
    std::shared_ptr<CurlDownloadTask> start;  // null: cancel `identifier`
    uint64_t identifier = 0;
    bool keepBody = false;  // cancel: the body stays
  };
  using Clock = std::chrono::steady_clock;

  void run() EXCLUDES(mutex_);
  void handle(Command& command);
  void admitWaiting();
  void readMessages();
  // Acts on what a transfer's response (or stall) came to: the next hop, a retry, or the end.
  void settle(uint64_t identifier, CurlTransfer::Outcome outcome);
  // Hands the transfers whose retry is due to the line of those waiting to run.
  void admitDue(Clock::time_point now);
  void checkStalls(Clock::time_point now);
  int pollTimeout(Clock::time_point now) const;
  // Takes a transfer off the multi handle (when on it) and out of the tables.
  std::unique_ptr<CurlTransfer> detach(uint64_t identifier);

  const CurlURLSessionSettings settings_;
  CURLM* multi_ = nullptr;

  Mutex mutex_;
  std::vector<Command> commands_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Taken by each caller of `stop`; the first to take it joins the thread.
  Mutex joinMutex_;

  // Transfer thread only.
  std::unordered_map<uint64_t, std::unique_ptr<CurlTransfer>> transfers_;
  std::deque<uint64_t> waiting_;
  // Transfers off the multi handle until their retry is due.
  std::multimap<Clock::time_point, uint64_t> delayed_;
  size_t active_ = 0;
  Clock::time_point nextStallCheck_ = Clock::time_point::max();

  std::thread thread_ GUARDED_BY(joinMutex_);
};

}  // namespace nuvrel
