// SPDX-License-Identifier: MIT
#include "fuzz/PluginOnFakes.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace nuvrel {

// Wires a real plugin to a real router over fake services, records what the router sends, and lets
// a check end transfers and list the files left behind. The fakes are installed before the router
// and the plugin are made, and teardown cancels downloads and runs pending work before the members
// go.
PluginOnFakes::PluginOnFakes() {
  fake.photos = library;
  fake.install();
  router = std::make_shared<BridgeRouter>([this](const JSON& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(message);
  });
  plugin = std::make_shared<Nuvrel>();
  router->registerPlugin(plugin);
}

PluginOnFakes::~PluginOnFakes() {
  // Registered downloads hold the plugin through their delegate entries, and the progress
  // reporter's loop holds it until a pass finds nothing to report.
  plugin->downloadManager()->cancelAll();
  drain();
  fake.dispatcher->advanceBy(std::chrono::seconds(2));
  drain();
  library->waitForRequestHandlers();
}

std::vector<JSON> PluginOnFakes::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

size_t PluginOnFakes::sentCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_.size();
}

size_t PluginOnFakes::finishEveryTransfer(const std::string& body) {
  auto tasks = fake.sessions->tasks();
  size_t ended = 0;
  // finished_ persists between calls: given a running, an already ended and a canceling task, the
  // first call yields 2 and leaves it at 3, so the next call starts at the fourth task.
  for (; finished_ < tasks.size(); ++finished_) {
    const auto& task = tasks[finished_];
    if (task->state() == URLSessionTaskState::running) {
      fake.sessions->succeed(task, body);
    } else if (task->state() == URLSessionTaskState::canceling) {
      fake.sessions->finishCancelled(task);
    } else {
      continue;
    }
    ++ended;
  }
  drain();
  return ended;
}

std::vector<std::string> PluginOnFakes::filesBelowRoot() const {
  std::vector<std::string> files;
  std::error_code error;
  // With the error code, an absent folder gives an empty list instead of an exception.
  for (auto it = std::filesystem::recursive_directory_iterator(fake.root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_directory()) files.push_back(std::filesystem::relative(it->path(), fake.root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace nuvrel
