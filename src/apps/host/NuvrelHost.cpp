// SPDX-License-Identifier: MIT
#include "apps/host/NuvrelHost.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine/DownloadManager.h"
#include "sdk/runtime/BridgeRouter.h"
#include "apps/host/LineReader.h"
#include "platform/JSONText.h"
#include "platform/posix/FileDescriptorIO.h"
#include "platform/posix/FileDescriptorLogSink.h"
#include "platform/threads/MainLoopQueue.h"
#include "plugin/Nuvrel.h"

namespace nuvrel {
namespace {

// How often the main loop looks whether the downloads have ended, once the input has.
constexpr auto kDrainCheckInterval = std::chrono::milliseconds(20);
// The reader waits while this many bytes of lines wait for the main loop.
constexpr size_t kMaxQueuedBytes = 64 * 1024 * 1024;

bool isBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// True when the JSON text nests arrays and objects deeper than `limit`: such a text is left to
// the router, which refuses it, and is not parsed here (a deep enough value would overflow the
// stack when it is destroyed).
bool nestsDeeperThan(const std::string& text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

struct NuvrelHost::State : std::enable_shared_from_this<NuvrelHost::State> {
  explicit State(Options hostOptions) : options(std::move(hostOptions)) {}

  Options options;
  std::shared_ptr<MainLoopQueue> mainLoop;
  std::unique_ptr<HostPlatform> platform;
  std::shared_ptr<BridgeRouter> router;
  std::shared_ptr<Nuvrel> plugin;

  std::mutex outputMutex;
  bool outputClosed = false;  // once the host is done: later lines are dropped, never cut short

  // What the end of the input waits for, filled from the output (any thread).
  std::mutex trackingMutex;
  std::map<std::string, int> unsettledCalls;  // callId -> calls not yet answered
  std::set<int64_t> reportedDownloads;        // ids of the "downloadComplete" events written
  std::thread::id handlingThread;             // the main thread while a message is handled
  bool errorWhileHandling = false;

  // Lines handed to the main loop and not yet handled.
  std::mutex queueMutex;
  std::condition_variable queueDrained;
  size_t queuedBytes = 0;

  bool inputEnded = false;  // main thread only

  void writeLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    if (outputClosed) return;
    // A failure means the reader of the output is gone; nothing more can be told.
    FileDescriptorIO::writeAll(options.outputFd, line);
  }

  void track(const JSON& message) {
    const auto type = message.value("type", std::string());
    std::lock_guard<std::mutex> lock(trackingMutex);
    if (type == "resolve" || type == "reject") {
      auto callId = message.find("callId");
      if (callId == message.end() || !callId->is_string()) return;
      auto it = unsettledCalls.find(callId->get<std::string>());
      if (it != unsettledCalls.end() && --it->second <= 0) unsettledCalls.erase(it);
    } else if (type == "error") {
      if (std::this_thread::get_id() == handlingThread) errorWhileHandling = true;
    } else if (type == "event" && message.value("event", std::string()) == "downloadComplete") {
      auto data = message.find("data");
      if (data == message.end() || !data->is_object()) return;
      auto id = data->find("id");
      if (id != data->end() && id->is_number_integer()) reportedDownloads.insert(id->get<int64_t>());
    }
  }

  void send(const JSON& message) {
    // Texts that are not valid UTF-8 are mended rather than lost: the line is always written.
    std::string line = JSONText::serialize(message);
    line.push_back('\n');
    // Written first, then counted: the host never ends between an answer's counting and its line.
    writeLine(line);
    track(message);
  }

  // A message that comes already written (a large event): written as it is. The end of a
  // download is tracked whichever way it comes.
  void sendLine(std::string line) {
    const bool tracked = line.find("\"event\":\"downloadComplete\"") != std::string::npos;
    JSON message = tracked ? JSON::parse(line, nullptr, false) : JSON();
    line.push_back('\n');
    writeLine(line);
    if (tracked) track(message);
  }

  void sendError(RejectCode code, const std::string& text) {
    send(JSON{{"type", "error"}, {"code", rejectCodeName(code)}, {"message", text}});
  }

  // Main thread.
  void handleLine(const std::string& text) {
    if (isBlank(text)) return;

    // The callId of a call, to know what the end of the input waits for. The router reads the
    // message again and answers whatever is wrong with it.
    std::string callId;
    if (!nestsDeeperThan(text, BridgeRouter::kMaxNesting)) {
      JSON message = JSON::parse(text, nullptr, false);
      if (message.is_object() && message.value("type", JSON()) == "call") {
        auto it = message.find("callId");
        if (it != message.end() && it->is_string()) callId = it->get<std::string>();
      }
    }
    {
      std::lock_guard<std::mutex> lock(trackingMutex);
      if (!callId.empty()) ++unsettledCalls[callId];
      handlingThread = std::this_thread::get_id();
      errorWhileHandling = false;
    }
    router->handleMessage(std::string_view(text));
    {
      std::lock_guard<std::mutex> lock(trackingMutex);
      handlingThread = std::thread::id();
      // A call answered by an error message, not by a settlement of its own, waits for nothing.
      if (!callId.empty() && errorWhileHandling) {
        auto it = unsettledCalls.find(callId);
        if (it != unsettledCalls.end() && --it->second <= 0) unsettledCalls.erase(it);
      }
    }
  }

  // Main thread: true when nothing that was started is still under way.
  bool finishedWork() {
    std::set<int64_t> reported;
    {
      std::lock_guard<std::mutex> lock(trackingMutex);
      if (!unsettledCalls.empty()) return false;
      reported = reportedDownloads;
    }
    for (const auto& task : plugin->downloadManager()->getDownloads()) {
      switch (task->snapshot().status) {
        case DownloadStatus::completed:
        case DownloadStatus::failed:
          // Ended: done once its "downloadComplete" is out. A cancelled one gets none; the
          // cancel has asked for its removal, so it leaves the registry shortly.
          if (reported.count(task->id()) == 0) return false;
          break;
        case DownloadStatus::paused:
          // Waits for nobody: the journal keeps it, paused, for a later recoverDownloads.
          break;
        default:
          return false;
      }
    }
    return true;
  }

  void checkFinished() {
    if (finishedWork()) {
      mainLoop->stop();
      return;
    }
    auto self = shared_from_this();
    mainLoop->asyncAfter(kDrainCheckInterval, [self] { self->checkFinished(); });
  }

  void readInput() {
    auto self = shared_from_this();
    LineReader::Handlers handlers;
    handlers.line = [self](std::string line) {
      size_t bytes = line.size() + 1;
      {
        std::unique_lock<std::mutex> lock(self->queueMutex);
        self->queueDrained.wait(lock, [&] { return self->queuedBytes < kMaxQueuedBytes; });
        self->queuedBytes += bytes;
      }
      self->mainLoop->async([self, line = std::move(line), bytes] {
        self->handleLine(line);
        std::lock_guard<std::mutex> lock(self->queueMutex);
        self->queuedBytes -= bytes;
        self->queueDrained.notify_all();
      });
    };
    handlers.overlong = [self](size_t bytes) {
      self->mainLoop->async([self, bytes] {
        self->sendError(RejectCode::invalidMessage,
                        "Line too long: " + std::to_string(bytes) + " bytes; a message may have at most " +
                            std::to_string(self->options.maxLineBytes) + " bytes");
      });
    };
    handlers.end = [self] {
      self->mainLoop->async([self] {
        self->inputEnded = true;
        self->checkFinished();
      });
    };
    LineReader(options.inputFd, options.maxLineBytes, std::move(handlers)).run();
  }
};

NuvrelHost::NuvrelHost(Options options) : state_(std::make_shared<State>(std::move(options))) {
  auto& state = *state_;
  state.mainLoop = std::make_shared<MainLoopQueue>("org.nuvrel.host.main");
  HostPlatform::Options platformOptions = state.options.platform;
  platformOptions.mainQueue = state.mainLoop;
  if (!platformOptions.log) platformOptions.log = std::make_shared<FileDescriptorLogSink>(2);
  state.platform = std::make_unique<HostPlatform>(std::move(platformOptions));

  std::weak_ptr<State> weak = state_;
  state.router = std::make_shared<BridgeRouter>(
      [weak](const JSON& message) {
        if (auto self = weak.lock()) self->send(message);
      },
      [weak](std::string line) {
        if (auto self = weak.lock()) self->sendLine(std::move(line));
      });
  state.plugin = std::make_shared<Nuvrel>();
  state.router->registerPlugin(state.plugin);
}

NuvrelHost::~NuvrelHost() {
  // A thread that is writing an event may hold the state a moment longer; the platform goes now
  // all the same, and the transfers still under way end with it.
  state_->platform.reset();
}

int NuvrelHost::run() {
  auto state = state_;
  std::thread reader([state] { state->readInput(); });
  state->mainLoop->run();
  reader.join();
  std::lock_guard<std::mutex> lock(state->outputMutex);
  state->outputClosed = true;
  return 0;
}

}  // namespace nuvrel
