// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "fakes/FakePlatform.h"
#include "sdk/runtime/BridgeRouter.h"
#include "plugin/Nuvrel.h"

namespace nuvrel {

// The plugin behind a router on a platform of fakes (manual dispatch, scripted transfers). Every
// message the router sends is turned into its line of text, as a host would write it, and only
// its length is kept.
class BenchmarkPlugin {
 public:
  BenchmarkPlugin();
  ~BenchmarkPlugin();

  // Starts `count` downloads, each reported as half done.
  void registerDownloads(size_t count);

  FakePlatform& platform() { return *platform_; }
  const std::shared_ptr<BridgeRouter>& router() const { return router_; }
  const std::shared_ptr<Nuvrel>& plugin() const { return plugin_; }
  // Bytes of message text sent so far.
  size_t bytesSent() const { return *bytesSent_; }

 private:
  std::unique_ptr<FakePlatform> platform_;
  std::shared_ptr<size_t> bytesSent_;
  std::shared_ptr<BridgeRouter> router_;
  std::shared_ptr<Nuvrel> plugin_;
};

}  // namespace nuvrel
