// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/FakePhotoLibrary.h"
#include "fakes/FakePlatform.h"
#include "sdk/runtime/BridgeRouter.h"
#include "plugin/Nuvrel.h"

namespace nuvrel {

// The real plugin behind the real router, on fakes: manual queues, a scripted transfer service,
// an in-memory photo library that allows access, real files in a temporary folder. Every
// message the router sends is kept, in order. One object per fuzz input: nothing carries over.
class PluginOnFakes {
 public:
  PluginOnFakes();
  ~PluginOnFakes();
  PluginOnFakes(const PluginOnFakes&) = delete;
  PluginOnFakes& operator=(const PluginOnFakes&) = delete;

  // The messages sent so far, and how many there are.
  std::vector<JSON> sent() const;
  size_t sentCount() const;

  // Runs every ready item of every queue.
  void drain() { fake.dispatcher->drainAll(); }
  // Reports a whole successful transfer for every transfer the session made and not yet ended,
  // then runs the queues; yields how many it ended.
  size_t finishEveryTransfer(const std::string& body);
  // Every file below the fake platform's folder, as paths relative to it.
  std::vector<std::string> filesBelowRoot() const;

  FakePlatform fake;
  std::shared_ptr<FakePhotoLibrary> library = std::make_shared<FakePhotoLibrary>();
  std::shared_ptr<BridgeRouter> router;
  std::shared_ptr<Nuvrel> plugin;

 private:
  mutable std::mutex mutex_;
  std::vector<JSON> sent_;
  size_t finished_ = 0;
};

}  // namespace nuvrel
