// SPDX-License-Identifier: MIT
#include "support/RangeServer.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

namespace nuvrel {

// Serves one file, read into memory at construction, and records the offset each request starts
// from. The first request gets a response that pauses at heldAfter until the shared future is
// ready; later ones run through. The route shares ownership of body and state, so it may outlive
// the RangeServer, whose destructor releases a waiting response.
struct RangeServer::State {
  size_t heldAfter = 0;
  std::promise<void> released;
  std::shared_future<void> releasedFuture = released.get_future().share();
  // A promise throws if set twice, and release() may be called by the test and again by the
  // destructor.
  std::once_flag releasedOnce;
  std::mutex mutex;
  std::vector<int64_t> starts;
};

RangeServer::RangeServer(LoopbackHttpServer& server, const std::string& path, const std::string& file,
                         size_t heldAfter)
    : state_(std::make_shared<State>()) {
  std::ifstream in(file, std::ios::binary);
  body_ = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  state_->heldAfter = heldAfter;
  // The library answers a Range itself (206, Content-Range) from a provider of the whole body:
  // the provider is given absolute offsets. Only a Range whose If-Range matches is logged as one.
  server.serve(path, [body = body_, state = state_](const httplib::Request& request, httplib::Response& response) {
    int64_t start = 0;
    const std::string range = request.get_header_value("Range");
    const std::string ifRange = request.get_header_value("If-Range");
    if (range.rfind("bytes=", 0) == 0 && (ifRange.empty() || ifRange == kEntityTag)) {
      // stoll stops at the hyphen: "bytes=500-" leaves "500-" and gives 500.
      start = std::stoll(range.substr(6));
    }
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      first = state->starts.empty();
      state->starts.push_back(start);
    }
    response.set_header("ETag", kEntityTag);
    const size_t total = body->size();
    const size_t held = first ? state->heldAfter : total;
    auto released = state->releasedFuture;
    response.set_content_provider(
        total, "video/mp4", [body, held, released](size_t offset, size_t length, httplib::DataSink& sink) {
          if (offset >= held) released.wait_for(std::chrono::seconds(60));
          // Cuts the piece that would cross `held`, so the pause falls exactly there: with
          // heldAfter 300000, pieces of 262144 and 37856 bytes go out before the wait. Once
          // released, or after 60 seconds, the rest follows.
          const size_t chunk =
              std::min<size_t>(std::min<size_t>(length, 256 * 1024), offset < held ? held - offset : length);
          return sink.write(body->data() + offset, chunk);
        });
  });
}

RangeServer::~RangeServer() { release(); }

void RangeServer::release() {
  std::call_once(state_->releasedOnce, [this] { state_->released.set_value(); });
}

std::vector<int64_t> RangeServer::starts() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->starts;
}

}  // namespace nuvrel
