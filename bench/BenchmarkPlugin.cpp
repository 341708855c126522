// SPDX-License-Identifier: MIT
#include "BenchmarkPlugin.h"

namespace nuvrel {

// Wires the plugin to a router over fake platform services, counts the bytes sent, and fills it
// with half-done downloads for benchmarks.
BenchmarkPlugin::BenchmarkPlugin()
    : platform_(std::make_unique<FakePlatform>()), bytesSent_(std::make_shared<size_t>(0)) {
  // Each callback shares ownership of the counter, which therefore outlives this object if a
  // caller keeps the router.
  router_ = std::make_shared<BridgeRouter>(
      [sent = bytesSent_](const JSON& message) { *sent += BridgeRouter::serialize(message).size() + 1; },
      [sent = bytesSent_](std::string line) { *sent += line.size() + 1; });
  plugin_ = std::make_shared<Nuvrel>();
  router_->registerPlugin(plugin_);
}

BenchmarkPlugin::~BenchmarkPlugin() {
  plugin_.reset();
  router_.reset();
  platform_.reset();
}

void BenchmarkPlugin::registerDownloads(size_t count) {
  auto manager = plugin_->downloadManager();
  for (size_t i = 0; i < count; ++i) {
    std::string name = "clip-" + std::to_string(i) + ".mp4";
    manager->startDownloadFileBy("http://127.0.0.1:9/videos/" + name, "Bench", name, plugin_);
  }
  for (const auto& task : platform_->sessions->tasks()) {
    platform_->sessions->writeData(task, 5 * 1024 * 1024, 10 * 1024 * 1024, 0.5);
  }
  // Dispatch is manual, so work queued by the starts and writes waits for this drain.
  platform_->dispatcher->drainAll();
}

}  // namespace nuvrel
