// SPDX-License-Identifier: MIT
#include "sdk/runtime/EmbeddedHost.h"

#include <glib.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "sdk/runtime/BridgeRouter.h"
#include "platform/glib/GLibMainQueue.h"
#include "platform/posix/FileDescriptorLogSink.h"
#include "platform/threads/MainLoopQueue.h"
#include "platform/threads/ThreadGroup.h"
#include "plugin/Nuvrel.h"

namespace nuvrel {
namespace {

// HostPlatform installs process-wide services: a second host would replace the first one's.
std::atomic<bool> hostAlive{false};

// The answer to one permission question, given once: by the app, or by the host going down.
class OnceAnswer {
 public:
  explicit OnceAnswer(HostPlatform::PermissionAnswer answer) : answer_(std::move(answer)) {}
  void give(PhotoAuthorizationStatus status) {
    HostPlatform::PermissionAnswer once;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      once = std::move(answer_);
      answer_ = nullptr;
    }
    if (once) once(status);
  }

 private:
  std::mutex mutex_;
  HostPlatform::PermissionAnswer answer_;
};

}  // namespace

struct EmbeddedHost::State : std::enable_shared_from_this<EmbeddedHost::State> {
  Deliver deliver;
  Prompt prompt;
  UnderWay underWay;
  // The number last given to `underWay`; main queue only.
  size_t underWayTold = 0;
  // Messages handed to the main queue and not yet delivered.
  std::atomic<size_t> linesQueued{0};
  GMainContext* glibContext = nullptr;
  std::shared_ptr<MainLoopQueue> ownLoop;  // when the host runs its own main thread
  DispatchQueueRef mainQueue;
  std::thread loopThread;
  std::unique_ptr<HostPlatform> platform;
  std::shared_ptr<BridgeRouter> router;
  std::shared_ptr<Nuvrel> plugin;

  // Set once the host is going down: nothing more is delivered or asked.
  std::atomic<bool> closing{false};
  // The downloads under way outlive the host: left in the journal rather than cancelled.
  std::atomic<bool> keepDownloads{false};
  std::mutex questionsMutex;
  std::set<std::shared_ptr<OnceAnswer>> openQuestions;

  void sendLine(std::string line) {
    ++linesQueued;
    std::weak_ptr<State> weak = weak_from_this();
    mainQueue->async([weak, line = std::move(line)] {
      auto self = weak.lock();
      if (!self) return;
      const bool last = --self->linesQueued == 0;
      if (self->closing.load()) return;
      self->deliver(line);
      if (last) self->tellUnderWay();
    });
  }

  // After the messages queued so far have been delivered, on the main queue: the number of
  // downloads under way changes only on the main queue (a download starts, is cancelled, or has
  // its end told there), and a message follows each change, so the app learns of it once that
  // message, and every other one already on its way (the ends of downloads that ended meanwhile),
  // has reached it.
  void tellUnderWay() {
    if (!underWay || closing.load()) return;
    const size_t now = plugin->downloadManager()->downloadsUnderWay();
    if (now == underWayTold) return;
    underWayTold = now;
    underWay(now);
  }

  void handle(const std::string& text) {
    if (closing.load()) return;
    if (text.size() > BridgeRouter::kMaxMessageBytes) {
      sendLine(BridgeRouter::serialize(
          JSON{{"type", "error"},
               {"code", rejectCodeName(RejectCode::invalidMessage)},
               {"message", "Message too long: " + std::to_string(text.size()) + " bytes; a message may have at most " +
                               std::to_string(BridgeRouter::kMaxMessageBytes) + " bytes"}}));
      return;
    }
    router->handleMessage(std::string_view(text));
  }

  void ask(const std::string& bundleId, HostPlatform::PermissionAnswer answer) {
    auto question = std::make_shared<OnceAnswer>(std::move(answer));
    {
      std::lock_guard<std::mutex> lock(questionsMutex);
      if (closing.load()) {
        question->give(PhotoAuthorizationStatus::denied);
        return;
      }
      openQuestions.insert(question);
    }
    std::weak_ptr<State> weak = weak_from_this();
    mainQueue->async([weak, bundleId, question] {
      auto self = weak.lock();
      if (!self || self->closing.load()) return question->give(PhotoAuthorizationStatus::denied);
      self->prompt(bundleId, [weak, question](bool allowed) {
        question->give(allowed ? PhotoAuthorizationStatus::authorized : PhotoAuthorizationStatus::denied);
        if (auto owner = weak.lock()) {
          std::lock_guard<std::mutex> lock(owner->questionsMutex);
          owner->openQuestions.erase(question);
        }
      });
    });
  }

  void refuseOpenQuestions() {
    std::set<std::shared_ptr<OnceAnswer>> open;
    {
      std::lock_guard<std::mutex> lock(questionsMutex);
      open.swap(openQuestions);
    }
    for (const auto& question : open) question->give(PhotoAuthorizationStatus::denied);
  }

  // What runs ends with the host: cancelled, or left for a later host.
  void endDownloads() {
    if (keepDownloads.load()) {
      plugin->stopCheckingProgress();
      plugin->downloadManager()->leaveForLater();
      return;
    }
    plugin->cancelAllDownloads(std::make_shared<BridgeCall>("host-closing", "cancelAllDownloads", JSON::object(),
                                                            [](const CallSettlement&) {}));
  }
};

EmbeddedHost::EmbeddedHost(Options options, Deliver deliver) : state_(std::make_shared<State>()) {
  if (hostAlive.exchange(true)) {
    throw std::runtime_error("another Nuvrel host lives in this process; free it before making a new one");
  }
  auto& state = *state_;
  try {
    state.deliver = std::move(deliver);
    state.prompt = std::move(options.prompt);
    state.underWay = std::move(options.underWay);
    if (options.glibMainContext) {
      state.glibContext = static_cast<GMainContext*>(options.glibMainContext);
      state.mainQueue = std::make_shared<GLibMainQueue>(state.glibContext, "org.nuvrel.embedded.main");
    } else {
      state.ownLoop = std::make_shared<MainLoopQueue>("org.nuvrel.embedded.main");
      state.mainQueue = state.ownLoop;
    }

    HostPlatform::Options platformOptions = std::move(options.platform);
    platformOptions.mainQueue = state.mainQueue;
    if (state.prompt) {
      std::weak_ptr<State> weak = state_;
      platformOptions.prompt = [weak](const std::string& bundleId, HostPlatform::PermissionAnswer answer) {
        if (auto self = weak.lock()) return self->ask(bundleId, std::move(answer));
        answer(PhotoAuthorizationStatus::denied);
      };
    }
    if (!platformOptions.log) platformOptions.log = std::make_shared<FileDescriptorLogSink>(2);
    state.platform = std::make_unique<HostPlatform>(std::move(platformOptions));

    std::weak_ptr<State> weak = state_;
    state.router = std::make_shared<BridgeRouter>(
        [weak](const JSON& message) {
          if (auto self = weak.lock()) self->sendLine(BridgeRouter::serialize(message));
        },
        [weak](std::string line) {
          if (auto self = weak.lock()) self->sendLine(std::move(line));
        });
    state.plugin = std::make_shared<Nuvrel>();
    state.router->registerPlugin(state.plugin);
  } catch (...) {
    state.platform.reset();
    hostAlive.store(false);
    throw;
  }
  if (state.ownLoop) {
    auto loop = state.ownLoop;
    state.loopThread = std::thread([loop] { loop->run(); });
  }
}

EmbeddedHost::~EmbeddedHost() {
  auto& state = *state_;
  if (state.ownLoop) {
    // The downloads end on the main queue, as every call of the plugin runs; the loop ends after.
    auto self = state_;
    state.ownLoop->async([self] {
      self->closing.store(true);
      self->endDownloads();
    });
    state.ownLoop->async([loop = state.ownLoop] { loop->stop(); });
    state.loopThread.join();
  } else {
    state.closing.store(true);
    // On the context's thread between iterations (the app's loop has ended, say) nobody owns the
    // context: this thread takes it and ends the downloads here, since no loop would run a synced
    // item.
    if (g_main_context_acquire(state.glibContext)) {
      state.endDownloads();
      g_main_context_release(state.glibContext);
    } else {
      state.mainQueue->sync([&state] { state.endDownloads(); });
    }
  }
  state.refuseOpenQuestions();
  if (state.glibContext && g_main_context_acquire(state.glibContext)) {
    // The main queue's work that is already due runs out before the platform goes: that work
    // alone, not the context's other sources, which are the app's (the host may be going down
    // inside the finalizer of a widget that such a source would touch).
    std::static_pointer_cast<GLibMainQueue>(state.mainQueue)->runQueuedItems();
    g_main_context_release(state.glibContext);
  }
  std::shared_ptr<ThreadGroup> threads = state.platform->threads();
  // What the main queue still holds would never run: let go now, with whatever it holds, and so
  // is whatever the host's threads hand it from now on.
  if (state.ownLoop) {
    state.ownLoop->close();
  } else {
    std::static_pointer_cast<GLibMainQueue>(state.mainQueue)->close();
  }
  state.router.reset();
  state.plugin.reset();
  state.platform.reset();
  // The last holders of the platform's queues (a work item still running, the transfer
  // service's sessions) let them go on the host's own threads: the host is gone once they have.
  threads->joinAll();
  hostAlive.store(false);
}

void EmbeddedHost::post(std::string message) {
  std::weak_ptr<State> weak = state_;
  state_->mainQueue->async([weak, message = std::move(message)] {
    if (auto self = weak.lock()) self->handle(message);
  });
}

size_t EmbeddedHost::runningDownloads() const { return state_->plugin->downloadManager()->getActiveDownloads().size(); }

void EmbeddedHost::keepDownloads() { state_->keepDownloads.store(true); }

const HostPlatform& EmbeddedHost::platform() const { return *state_->platform; }

}  // namespace nuvrel
