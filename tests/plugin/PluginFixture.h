// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/FakePhotoLibrary.h"
#include "fakes/FakePlatform.h"
#include "platform/Bridge.h"
#include "plugin/Nuvrel.h"

namespace nuvrel {

// Keeps the events a plugin emits, with how many log lines had been written before each.
class RecordingBridge : public Bridge {
 public:
  struct Event {
    std::string pluginId;
    std::string name;
    JSON data;
    size_t logLinesBefore;
  };

  explicit RecordingBridge(std::shared_ptr<CapturedLog> log) : log_(std::move(log)) {}

  void emitEvent(const std::string& pluginId, const std::string& eventName, JSON data) override {
    size_t lines = log_ ? log_->lines().size() : 0;
    if (onEvent) onEvent(eventName, data);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({pluginId, eventName, data, lines});
  }

  std::vector<Event> events(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> named;
    for (const auto& event : events_) {
      if (event.name == name) named.push_back(event);
    }
    return named;
  }
  size_t count(const std::string& name) const { return events(name).size(); }

  // Runs as each event is handed over, before it is kept (set it before any event comes).
  std::function<void(const std::string& name, const JSON& data)> onEvent;

 private:
  std::shared_ptr<CapturedLog> log_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// A call object whose settlement, and the thread that made it, the test can read.
class RecordedCall {
 public:
  RecordedCall(const std::string& method, JSON options) : state_(std::make_shared<State>()) {
    call = std::make_shared<BridgeCall>("c1", method, std::move(options), [state = state_](const CallSettlement& s) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->settlement = s;
      state->thread = std::this_thread::get_id();
      ++state->count;
    });
  }

  bool settled() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->count > 0;
  }
  int settlements() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->count;
  }
  // The reject's code and message ("INVALID_ARGUMENT: Must provide the album"), or "(resolved)" /
  // "(unsettled)".
  std::string rejection() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->settlement) return "(unsettled)";
    if (state_->settlement->kind == CallSettlement::Kind::resolve) return "(resolved)";
    return std::string(rejectCodeName(state_->settlement->code)) + ": " + state_->settlement->message;
  }
  bool resolved() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->settlement && state_->settlement->kind == CallSettlement::Kind::resolve;
  }
  // The resolved data; null when resolved without data or not resolved.
  JSON data() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->settlement || !state_->settlement->data) return nullptr;
    return *state_->settlement->data;
  }
  std::thread::id thread() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->thread;
  }

  BridgeCallRef call;

 private:
  struct State {
    std::mutex mutex;
    std::optional<CallSettlement> settlement;
    std::thread::id thread;
    int count = 0;
  };
  std::shared_ptr<State> state_;
};

// A plugin on fakes: manual queues on virtual time, a scripted session, an in-memory photo
// library that allows access, real files in a temporary folder.
template <typename Plugin = Nuvrel>
class BasicPluginTest : public ::testing::Test {
 protected:
  BasicPluginTest() {
    fake.photos = library;
    fake.install();
    plugin = std::make_shared<Plugin>(bridge, "Nuvrel", "Nuvrel");
  }

  ~BasicPluginTest() override {
    library->waitForRequestHandlers();
    // Registered delegates hold the plugin, which holds the manager: let go of both.
    if (plugin) plugin->downloadManager()->cancelAll();
  }

  std::shared_ptr<RecordedCall> invoke(const std::string& method, JSON options = JSON::object()) {
    auto recorded = std::make_shared<RecordedCall>(method, std::move(options));
    EXPECT_TRUE(plugin->invokeMethod(method, recorded->call)) << method;
    return recorded;
  }

  // Starts a download of a distinct id (the clock moves on a second first); yields its answer.
  std::shared_ptr<RecordedCall> startDownload(const std::string& filename = "clip.mp4",
                                              const std::string& album = "Trips") {
    fake.clock->advance(std::chrono::seconds(1));
    return invoke("saveVideo", {{"url", "http://127.0.0.1:9/video.mp4"}, {"album", album}, {"filename", filename}});
  }

  DownloadTaskRef registered(int64_t id) {
    for (const auto& task : plugin->downloadManager()->getDownloads()) {
      if (task->id() == id) return task;
    }
    return nullptr;
  }

  size_t drain() { return fake.dispatcher->drainAll(); }
  // Moves virtual time on and runs whatever became due.
  void after(std::chrono::milliseconds duration) {
    fake.dispatcher->advanceBy(duration);
    drain();
  }

  std::vector<std::string> logLines() const { return fake.log->lines(); }

  FakePlatform fake;
  std::shared_ptr<FakePhotoLibrary> library = std::make_shared<FakePhotoLibrary>();
  std::shared_ptr<RecordingBridge> bridge = std::make_shared<RecordingBridge>(fake.log);
  std::shared_ptr<Plugin> plugin;
};

using PluginTest = BasicPluginTest<>;

}  // namespace nuvrel
