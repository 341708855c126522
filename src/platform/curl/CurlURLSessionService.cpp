// SPDX-License-Identifier: MIT
#include "platform/curl/CurlURLSessionService.h"

#include <cassert>
#include <system_error>
#include <vector>

#include "platform/Platform.h"
#include "platform/curl/CurlTemporaryFolder.h"
#include "platform/curl/CurlTransferLoop.h"
#include "platform/curl/CurlURLSession.h"

namespace nuvrel {
namespace {

// Fills in the service's settings, then keeps one session per identifier, all sharing one transfer
// loop made with the first session. The session map holds weak references, so callers decide how
// long a session lives. The mutex guards the map, the stopped flag and the making of the loop.
CurlURLSessionSettings completed(CurlURLSessionSettings settings) {
  if (settings.temporaryDirectory.empty()) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    settings.temporaryDirectory = (ec ? std::filesystem::path("/tmp") : base) / "nuvrel-transfers";
  }
  if (!settings.dispatch) settings.dispatch = Platform::current()->dispatch;
  // Raises too small a value to the floor: 4096 becomes 16384, while 65536 stays.
  if (settings.bufferSize < 16 * 1024) settings.bufferSize = 16 * 1024;
  if (settings.maxConcurrentTransfers == 0) settings.maxConcurrentTransfers = 1;
  if (settings.retries < 0) settings.retries = 0;
  return settings;
}

}  // namespace

CurlURLSessionService::CurlURLSessionService(CurlURLSessionSettings settings) {
  settings = completed(std::move(settings));
  assert(settings.dispatch && "the transfer service needs a dispatch for its delegate queues");
  temporaryFolder_ = std::make_unique<CurlTemporaryFolder>(settings.temporaryDirectory, settings.keepBody);
  temporaryDirectory_ = settings.temporaryDirectory;
  dispatch_ = settings.dispatch;
  // Moved last, since the lines above still read from it.
  settings_ = std::move(settings);
}

CurlURLSessionService::~CurlURLSessionService() {
  if (loop_) loop_->stop();
}

// Takes no lock itself: backgroundSession calls it with the mutex held, and locking that again
// would deadlock.
std::shared_ptr<CurlTransferLoop> CurlURLSessionService::loop() {
  if (!loop_) {
    loop_ = std::make_shared<CurlTransferLoop>(settings_);
    if (stopped_) loop_->stop();
  }
  return loop_;
}

void CurlURLSessionService::stop() {
  std::shared_ptr<CurlTransferLoop> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    running = loop_;
  }
  // Stopped outside the lock, so that a thread needing the mutex meanwhile is not held up.
  if (running) running->stop();
  // The ends of the last transfers, and the moves of bodies that had arrived, run on the
  // sessions' delegate queues: what is queued there runs before this returns, so that no body
  // is still on its way to the documents when the owner is gone.
  std::vector<std::shared_ptr<CurlURLSession>> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [identifier, session] : sessions_) {
      if (auto held = session.lock()) live.push_back(std::move(held));
    }
  }
  for (const auto& session : live) {
    DispatchQueue& queue = session->delegateQueue();
    // An empty item on a serial queue returns only after those queued before it. Waiting on the
    // queue this runs on would never end, so that one is skipped.
    if (!queue.isCurrent()) queue.sync([] {});
  }
}

URLSessionRef CurlURLSessionService::backgroundSession(const std::string& identifier,
                                                       std::weak_ptr<URLSessionDownloadDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Asking again for a live identifier returns the same session with its delegate replaced; its
  // queue stays. Otherwise the empty entry that the lookup inserts is swept below with the expired
  // ones.
  if (auto live = sessions_[identifier].lock()) {
    live->setDelegate(std::move(delegate));
    return live;
  }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second.expired() ? sessions_.erase(it) : std::next(it);
  }
  auto session = std::make_shared<CurlURLSession>(identifier, std::move(delegate),
                                                  dispatch_->makeSerialQueue(identifier + ".delegateQueue"), loop());
  sessions_[identifier] = session;
  return session;
}

}  // namespace nuvrel
