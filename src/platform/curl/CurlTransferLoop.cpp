// SPDX-License-Identifier: MIT
#include "platform/curl/CurlTransferLoop.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <climits>

#include "platform/curl/CurlDownloadTask.h"
#include "platform/curl/CurlTransfer.h"
#include "platform/curl/CurlTransferErrors.h"

namespace nuvrel {

// Runs all transfers on one thread around a libcurl multi handle. Other threads queue commands and
// wake the loop, which takes them in batches, lets libcurl work, settles finished transfers, looks
// for stalls, admits due retries and then sleeps. A transfer stays in `transfers_` until it ends,
// and meanwhile it is either active on the multi handle, in `waiting_`, or in `delayed_`;
// `active_` must match the number on the handle. The thread starts last here, because it uses the
// multi handle at once.
CurlTransferLoop::CurlTransferLoop(CurlURLSessionSettings settings) : settings_(std::move(settings)) {
  curl().global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl().multi_init();
  assert(multi_ && "libcurl could not make a multi handle");
  thread_ = std::thread([this] { run(); });
  // Linux allows thread names of 15 characters plus the terminating NUL, and this one has exactly
  // 15; a longer name would be refused.
  pthread_setname_np(thread_.native_handle(), "nuvrel-transfer");
}

CurlTransferLoop::~CurlTransferLoop() {
  // The thread has to be joined and the multi handle released before libcurl's global state goes
  // away.
  stop();
  curl().global_cleanup();
}

bool CurlTransferLoop::start(std::shared_ptr<CurlDownloadTask> task) {
  MutexLock lock(mutex_);
  if (stopping_) return false;
  commands_.push_back(Command{std::move(task), 0});
  // Waking under the lock, after the check of `stopping_`, keeps `multi_` valid: `stop` must take
  // the same lock to set the flag, and cleans the handle up only after that.
  curl().multi_wakeup(multi_);
  return true;
}

void CurlTransferLoop::cancel(uint64_t taskIdentifier, bool keepBody) {
  MutexLock lock(mutex_);
  if (stopping_) return;
  // Starts and cancels share one queue, so a cancel queued after its start is also handled after
  // it. An identifier that is no longer known is ignored by `detach`.
  commands_.push_back(Command{nullptr, taskIdentifier, keepBody});
  curl().multi_wakeup(multi_);
}

void CurlTransferLoop::stop() {
  {
    MutexLock lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      curl().multi_wakeup(multi_);
    }
  }
  // Only the first caller joins; the thread never stops itself.
  MutexLock joinLock(joinMutex_);
  if (thread_.joinable()) {
    assert(thread_.get_id() != std::this_thread::get_id());
    thread_.join();
    curl().multi_cleanup(multi_);
    multi_ = nullptr;
  }
}

void CurlTransferLoop::run() {
  std::vector<Command> commands;
  while (true) {
    bool stopping = false;
    {
      MutexLock lock(mutex_);
      // Commands and flag are read under one lock, so a batch seen with `stopping` set holds the
      // last commands ever accepted. They are handled without the lock, which leaves `start` and
      // `cancel` free meanwhile.
      commands.swap(commands_);
      stopping = stopping_;
    }
    for (auto& command : commands) handle(command);
    commands.clear();
    // Leaves only after the batch is handled, so a task accepted just before the stop is in
    // `transfers_` and gets its end reported below.
    if (stopping) break;

    int running = 0;
    curl().multi_perform(multi_, &running);
    readMessages();
    auto now = Clock::now();
    if (now >= nextStallCheck_) checkStalls(now);
    admitDue(now);
    curl().multi_poll(multi_, nullptr, 0, pollTimeout(now), nullptr);
  }
  // Stopping: every transfer still known ends now, reported as such; its body stays for a later
  // continuation when the settings say so.
  std::vector<uint64_t> identifiers;
  // The identifiers are copied first because `detach` erases from the map being walked.
  for (auto& [identifier, transfer] : transfers_) identifiers.push_back(identifier);
  for (uint64_t identifier : identifiers) {
    if (auto transfer = detach(identifier)) {
      transfer->end(CurlTransferErrors::serviceStopped(), settings_.keepBodiesWhenStopped);
    }
  }
}

void CurlTransferLoop::handle(Command& command) {
  if (!command.start) {
    if (auto transfer = detach(command.identifier)) {
      transfer->end(CurlTransferErrors::cancelled(), command.keepBody);
      // If the cancelled transfer was active, its slot is free now.
      admitWaiting();
    }
    return;
  }
  auto& task = command.start;
  const URL& url = task->url();
  if (!url.isHTTPFamily()) {
    task->reportEnd(std::nullopt, CurlTransferErrors::unsupportedURL(url.redactedString()));
    return;
  }
  auto transfer = std::make_unique<CurlTransfer>(task, settings_);
  // Without an easy handle the transfer ends before entering any table, so there is nothing to
  // undo.
  if (!transfer->easy()) {
    transfer->end(CurlTransferErrors::fromCurl(CurlFailure{CURLE_OUT_OF_MEMORY}));
    return;
  }
  uint64_t identifier = transfer->identifier();
  transfers_.emplace(identifier, std::move(transfer));
  waiting_.push_back(identifier);
  admitWaiting();
}

void CurlTransferLoop::admitWaiting() {
  while (active_ < settings_.maxConcurrentTransfers && !waiting_.empty()) {
    uint64_t identifier = waiting_.front();
    waiting_.pop_front();
    auto it = transfers_.find(identifier);
    if (it == transfers_.end()) continue;
    auto now = Clock::now();
    // A transfer that cannot be added ends here without taking a slot, and the loop goes on to the
    // next one in line.
    if (curl().multi_add_handle(multi_, it->second->easy()) != CURLM_OK) {
      auto transfer = std::move(it->second);
      transfers_.erase(it);
      transfer->end(CurlTransferErrors::fromCurl(CurlFailure{CURLE_FAILED_INIT}));
      continue;
    }
    it->second->setActive(true);
    ++active_;
    // Its stall clock starts once it is connected, which is no earlier than now.
    nextStallCheck_ = std::min(nextStallCheck_, now + settings_.stallTimeout);
  }
}

void CurlTransferLoop::readMessages() {
  int left = 0;
  while (CURLMsg* message = curl().multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    // Handle and result are copied out first, because `message` is no longer valid once the handle
    // is removed from the multi handle.
    CURLcode result = message->data.result;
    CurlTransfer* transfer = nullptr;
    curl().easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
    // The handle leaves the multi handle before anything else touches it.
    curl().multi_remove_handle(multi_, easy);
    transfer->setActive(false);
    --active_;
    settle(transfer->identifier(), transfer->finish(result));
  }
  // Waits until all messages are read, so that redirects put at the front of the line compete for
  // the freed slots together.
  admitWaiting();
}

void CurlTransferLoop::settle(uint64_t identifier, CurlTransfer::Outcome outcome) {
  auto it = transfers_.find(identifier);
  if (it == transfers_.end()) return;
  switch (outcome) {
    case CurlTransfer::Outcome::redirect:
      // Next hop: back to the front of the line, with a fresh stall clock.
      waiting_.push_front(identifier);
      return;
    case CurlTransfer::Outcome::retry:
      delayed_.emplace(it->second->retryAt(), identifier);
      return;
    case CurlTransfer::Outcome::success:
    case CurlTransfer::Outcome::failure: {
      // Taken out of the table before `end` runs, so the loop no longer knows the transfer by the
      // time its end is handled.
      auto owned = std::move(it->second);
      transfers_.erase(it);
      owned->end();
      return;
    }
  }
}

void CurlTransferLoop::admitDue(Clock::time_point now) {
  if (delayed_.empty() || delayed_.begin()->first > now) return;
  std::vector<uint64_t> due;
  while (!delayed_.empty() && delayed_.begin()->first <= now) {
    due.push_back(delayed_.begin()->second);
    delayed_.erase(delayed_.begin());
  }
  // A retry keeps its place ahead of transfers that never ran, in the order it failed.
  for (auto it = due.rbegin(); it != due.rend(); ++it) {
    if (transfers_.count(*it) != 0) waiting_.push_front(*it);
  }
  admitWaiting();
}

void CurlTransferLoop::checkStalls(Clock::time_point now) {
  std::vector<uint64_t> stalled;
  auto next = Clock::time_point::max();
  for (auto& [identifier, transfer] : transfers_) {
    if (!transfer->isActive()) continue;
    if (!transfer->isConnected()) {
      // Still connecting (the connect timeout watches that): look again later.
      next = std::min(next, now + settings_.stallTimeout);
      continue;
    }
    auto deadline = transfer->lastActivity() + settings_.stallTimeout;
    if (deadline <= now) {
      // Only noted here, since settling can erase the entry and disturb the iteration.
      stalled.push_back(identifier);
    } else {
      next = std::min(next, deadline);
    }
  }
  // Set before the stalled transfers are settled, so that `admitWaiting` can still move the check
  // earlier for those it admits.
  nextStallCheck_ = next;
  for (uint64_t identifier : stalled) {
    CurlTransfer& transfer = *transfers_.at(identifier);
    curl().multi_remove_handle(multi_, transfer.easy());
    transfer.setActive(false);
    --active_;
    settle(identifier, transfer.fail(CurlTransferErrors::stalled(settings_.stallTimeout), /*transient=*/true));
  }
  if (!stalled.empty()) admitWaiting();
}

int CurlTransferLoop::pollTimeout(Clock::time_point now) const {
  // Asleep until woken when nothing runs or waits for a retry; libcurl shortens the wait for its
  // own timers.
  auto wake = active_ == 0 ? Clock::time_point::max() : nextStallCheck_;
  if (!delayed_.empty()) wake = std::min(wake, delayed_.begin()->first);
  if (wake == Clock::time_point::max()) return INT_MAX;
  if (wake <= now) return 0;
  // Rounded up so the loop does not wake just before the deadline and spin: 0.4 ms left becomes a
  // wait of 1 ms, not 0.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  return static_cast<int>(std::min<int64_t>(wait, INT_MAX));
}

std::unique_ptr<CurlTransfer> CurlTransferLoop::detach(uint64_t identifier) {
  auto it = transfers_.find(identifier);
  if (it == transfers_.end()) return nullptr;
  auto transfer = std::move(it->second);
  transfers_.erase(it);
  // Inactive transfers are looked for in `waiting_` first and then in `delayed_`, where a linear
  // search is needed because the map is ordered by retry time. Callers must admit waiting
  // transfers themselves.
  if (transfer->isActive()) {
    curl().multi_remove_handle(multi_, transfer->easy());
    transfer->setActive(false);
    --active_;
  } else if (auto waiting = std::find(waiting_.begin(), waiting_.end(), identifier); waiting != waiting_.end()) {
    waiting_.erase(waiting);
  } else {
    for (auto delayed = delayed_.begin(); delayed != delayed_.end(); ++delayed) {
      if (delayed->second != identifier) continue;
      delayed_.erase(delayed);
      break;
    }
  }
  return transfer;
}

}  // namespace nuvrel
