// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackHttpServer.h"

namespace nuvrel {

// A video file served with a strong ETag, honouring "Range: bytes=N-" (206), and logging the
// start of every request. The first `heldAfter` bytes of the first response go at once; the
// rest of it waits until `release` (or the server's end).
class RangeServer {
 public:
  static constexpr const char* kEntityTag = "\"clip-v1\"";

  RangeServer(LoopbackHttpServer& server, const std::string& path, const std::string& file, size_t heldAfter);
  ~RangeServer();
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  void release();
  // The offsets the requests started at, in order (0 for a request without Range).
  std::vector<int64_t> starts();
  size_t size() const { return body_->size(); }

 private:
  struct State;
  std::shared_ptr<std::string> body_;
  std::shared_ptr<State> state_;
};

}  // namespace nuvrel
