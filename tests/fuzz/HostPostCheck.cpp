// SPDX-License-Identifier: MIT
#include "fuzz/HostPostCheck.h"

#include <nuvrel/nuvrel.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace nuvrel {
namespace {

using JSON = nlohmann::json;
// Posts one fuzz input to a real host through the C API and judges what the host sends back. Two
// marker calls follow the input in turn: the first bounds the wait for the input's answer, the
// second gives a duplicate answer time to show up. The host's callback appends parsed messages to
// a list under a mutex, and the check waits on that list from an index taken before posting. One
// host serves the whole process, so its state can carry over between inputs.
constexpr auto kFailSafe = std::chrono::seconds(20);
constexpr const char* kMarkerPrefix = "fuzz-marker-";
constexpr const char* kClosedURL = "http://127.0.0.1:9/fuzz.mp4";

// One host for the whole process, in a folder of its own removed at exit.
class Host {
 public:
  Host() {
    char pattern[] = "/tmp/nuvrel-fuzz-host-XXXXXX";
    folder_ = mkdtemp(pattern) ? pattern : "";
    data_ = folder_ + "/data";
    library_ = folder_ + "/library";
    NuvrelHostOptions options = NUVREL_HOST_OPTIONS_INIT;
    options.data_dir = data_.c_str();
    options.library_dir = library_.c_str();
    options.photos_access = "denied";
    options.on_log = [](const char*, size_t, void*) {};
    // The callback gets `this` before the constructor has returned; the mutex and the message list
    // are usable by then, because members are built before the constructor's body runs.
    host_ = nuvrel_host_new(&options, received, this, nullptr);
  }
  ~Host() {
    // Freed first, while the folder, the mutex and the message list that the callback uses still
    // exist.
    nuvrel_host_free(host_);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  bool alive() const { return host_ != nullptr; }

  void post(const std::string& text) { nuvrel_host_post(host_, text.data(), text.size()); }

  // Index of the next message to come.
  size_t mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }

  // Waits until `done` holds for the messages from `from` on, or the fail-safe time passes.
  template <typename Done>
  bool waitUntil(size_t from, Done done) {
    // `done` runs with the mutex held, so it must not call mark() or waitUntil(); it gets a copy
    // of the messages, made anew for each test of the condition.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kFailSafe, [&] {
      return done(std::vector<JSON>(messages_.begin() + static_cast<std::ptrdiff_t>(from), messages_.end()));
    });
  }

 private:
  static void received(const char* text, size_t length, void* data) {
    auto* self = static_cast<Host*>(data);
    // Parsing without exceptions turns bad text into a discarded value, which is no object, so
    // hostMessage can report it and no parse error is thrown through the C callback.
    JSON message = JSON::parse(std::string(text, length), nullptr, false);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->messages_.push_back(std::move(message));
    self->changed_.notify_all();
  }

  std::string folder_, data_, library_;
  NuvrelHost* host_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<JSON> messages_;
};

Host& host() {
  static Host instance;
  return instance;
}

bool isAnswer(const JSON& m) {
  // A missing or non-string type reads as the empty string, so such a message is no answer and the
  // lookup does not throw.
  const std::string type = m.is_object() ? m.value("type", JSON()).is_string() ? m["type"].get<std::string>() : "" : "";
  return type == "resolve" || type == "reject" || type == "error";
}

// The codes of rejects and errors, as the C API's users read them.
bool isKnownCode(const JSON& code) {
  static const std::set<std::string> codes = {"INVALID_MESSAGE", "INVALID_ARGUMENT",  "INVALID_URL",
                                              "NOT_FOUND",       "PERMISSION_DENIED", "INTERNAL"};
  return code.is_string() && codes.count(code.get<std::string>()) == 1;
}

bool isMarkerAnswer(const JSON& m, const std::string& marker) {
  return m.is_object() && m.value("callId", JSON()) == marker && isAnswer(m);
}

std::string markerCall(const std::string& marker) {
  return JSON{{"type", "call"}, {"callId", marker}, {"plugin", "Nuvrel"}, {"method", "getActiveDownloads"}}.dump();
}

// The input, with a saveVideo's URL replaced by a closed loopback one.
std::string withoutLookups(std::string_view input) {
  bool tooDeep = false;
  auto guard = [&tooDeep](int depth, JSON::parse_event_t, JSON&) {
    if (depth > 64) tooDeep = true;
    return !tooDeep;
  };
  JSON message = JSON::parse(input.begin(), input.end(), guard, false);
  // Input nested past the guard's 64 levels, or that does not parse to an object, is posted byte
  // for byte, without a rewritten URL.
  if (tooDeep || !message.is_object()) return std::string(input);
  auto options = message.find("options");
  if (options == message.end() || !options->is_object() || !options->contains("url")) return std::string(input);
  (*options)["url"] = kClosedURL;
  return message.dump(-1, ' ', false, JSON::error_handler_t::replace);
}

}  // namespace

std::string HostPostCheck::hostMessage(std::string_view input) {
  static int count = 0;
  Host& h = host();
  if (!h.alive()) return "the host could not be made";
  // Taken before the post, so an answer that arrives at once still counts, while messages already
  // received for earlier inputs do not.
  const size_t from = h.mark();
  h.post(withoutLookups(input));
  const std::string first = kMarkerPrefix + std::to_string(++count);
  h.post(markerCall(first));

  auto answersOf = [&](const std::vector<JSON>& messages, const std::string& marker) {
    size_t answers = 0;
    bool markerAnswered = false;
    for (const auto& m : messages) {
      if (isMarkerAnswer(m, marker)) {
        markerAnswered = true;
      } else if (isAnswer(m) && !(m.value("callId", JSON()).is_string() &&
                                  m["callId"].get<std::string>().rfind(kMarkerPrefix, 0) == 0)) {
        // Answers to markers are left out by prefix, not by the one marker asked for, since the
        // second wait also sees the first marker's answer: for the first input, fuzz-marker-1 and
        // fuzz-marker-2 are both skipped.
        ++answers;
      }
    }
    return std::make_pair(markerAnswered, answers);
  };
  if (!h.waitUntil(from, [&](const std::vector<JSON>& messages) {
        auto [answered, answers] = answersOf(messages, first);
        return answered && answers >= 1;
      })) {
    return "the input got no answer";
  }
  // A second marker: an answer given twice would have come by then.
  const std::string second = kMarkerPrefix + std::to_string(++count);
  h.post(markerCall(second));
  std::string problem;
  h.waitUntil(from, [&](const std::vector<JSON>& messages) {
    auto [answered, answers] = answersOf(messages, second);
    if (!answered) return false;
    if (answers != 1) problem = "the input got " + std::to_string(answers) + " answers";
    for (const auto& m : messages) {
      // This test comes first because the next branch indexes "type", which a const object must
      // contain; a message that passes is known to have it as a string.
      if (!m.is_object() || (!isAnswer(m) && m.value("type", JSON()) != "event")) {
        problem = "a message that is no known object: " + m.dump(-1, ' ', false, JSON::error_handler_t::replace);
      } else if ((m["type"] == "reject" || m["type"] == "error") && !isKnownCode(m.value("code", JSON()))) {
        problem = "a " + m["type"].get<std::string>() +
                  " without a known code: " + m.dump(-1, ' ', false, JSON::error_handler_t::replace);
      }
    }
    return true;
  });
  return problem;
}

}  // namespace nuvrel
