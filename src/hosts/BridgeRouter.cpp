#include "hosts/BridgeRouter.h"

#include <exception>
#include <utility>
#include <vector>

#include "platform/JSONText.h"

namespace nuvrel {
namespace {

// Deeper than any message the scripts send; deep enough input would otherwise overflow the
// stack in the library's recursive copy and dump of values.
constexpr int kMaxNesting = 64;
// Names echoed in error messages are cut to this many bytes.
constexpr size_t kMaxEchoedName = 64;

// The plugins' way back to the router. It holds the router weakly, so that a router and the
// plugins it holds do not keep each other alive.
class RouterEventBridge : public Bridge {
 public:
  explicit RouterEventBridge(std::weak_ptr<BridgeRouter> router) : router_(std::move(router)) {}
  void emitEvent(const std::string& pluginId, const std::string& eventName, JSON data) override {
    if (auto router = router_.lock()) router->emitEvent(pluginId, eventName, std::move(data));
  }
  void emitEventText(const std::string& pluginId, const std::string& eventName, std::string dataText) override {
    if (auto router = router_.lock()) router->emitEventText(pluginId, eventName, std::move(dataText));
  }

 private:
  std::weak_ptr<BridgeRouter> router_;
};

JSON errorMessage(const std::string& message) { return JSON{{"type", "error"}, {"message", message}}; }

JSON rejectMessage(const std::string& callId, const std::string& message) {
  return JSON{{"type", "reject"}, {"callId", callId}, {"message", message}};
}

// A name from the input, short enough to echo. Parsed text is valid UTF-8; the cut may split a
// character, which the replacing dump mends.
std::string echoed(const std::string& name) {
  if (name.size() <= kMaxEchoedName) return name;
  std::string cut = JSON(name.substr(0, kMaxEchoedName)).dump(-1, ' ', false, JSON::error_handler_t::replace);
  return JSON::parse(cut).get<std::string>() + "...";
}

// Whether `value` nests more than `limit` arrays or objects, measured without recursion.
bool nestedDeeperThan(const JSON& value, int limit) {
  std::vector<std::pair<const JSON*, int>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [current, depth] = pending.back();
    pending.pop_back();
    if (!current->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& child : *current) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace

BridgeRouter::BridgeRouter(Send send, SendLine sendLine) : send_(std::move(send)), sendLine_(std::move(sendLine)) {}

void BridgeRouter::registerPlugin(const std::shared_ptr<BridgePlugin>& plugin) {
  plugin->attachBridge(std::make_shared<RouterEventBridge>(weak_from_this()));
  std::lock_guard<std::mutex> lock(mutex_);
  plugins_[plugin->jsName()] = plugin;
}

std::string BridgeRouter::serialize(const JSON& message) {
  return message.dump(-1, ' ', false, JSON::error_handler_t::replace);
}

void BridgeRouter::handleMessage(std::string_view text) {
  try {
    bool tooDeep = false;
    auto guard = [&tooDeep](int depth, JSON::parse_event_t event, JSON&) {
      bool opens = event == JSON::parse_event_t::object_start || event == JSON::parse_event_t::array_start;
      if (opens && depth >= kMaxNesting) {
        tooDeep = true;
        return false;  // drop the value; the parser itself keeps its state on the heap
      }
      return true;
    };
    JSON message;
    try {
      message = JSON::parse(text.begin(), text.end(), guard);
    } catch (const JSON::parse_error& error) {
      // The library's text may quote the offending bytes, which need not be UTF-8.
      send(errorMessage("Message is not valid JSON (at byte " + std::to_string(error.byte) + ")"));
      return;
    } catch (const JSON::out_of_range&) {
      send(errorMessage("Message is not valid JSON (a number out of range)"));
      return;
    }
    if (tooDeep) {
      auto callId = usableCallId(message);
      const char* reason = "Message is nested too deeply";
      send(callId ? rejectMessage(*callId, reason) : errorMessage(reason));
      return;
    }
    handleMessage(message);
  } catch (const std::exception&) {
    send(errorMessage("Message could not be handled"));
  }
}

void BridgeRouter::handleMessage(const JSON& message) {
  try {
    if (nestedDeeperThan(message, kMaxNesting)) {
      auto callId = usableCallId(message);
      const char* reason = "Message is nested too deeply";
      send(callId ? rejectMessage(*callId, reason) : errorMessage(reason));
      return;
    }
    route(message);
  } catch (const std::exception&) {
    send(errorMessage("Message could not be handled"));
  }
}

std::optional<std::string> BridgeRouter::usableCallId(const JSON& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("callId");
  if (it == message.end() || !it->is_string()) return std::nullopt;
  std::string callId = it->get<std::string>();
  if (callId.empty()) return std::nullopt;
  return callId;
}

void BridgeRouter::route(const JSON& message) {
  if (!message.is_object()) {
    send(errorMessage("Message is not a JSON object"));
    return;
  }
  auto callId = usableCallId(message);
  if (!callId) {
    send(errorMessage("Message has no usable callId (a non-empty string)"));
    return;
  }
  auto type = message.find("type");
  if (type == message.end() || !type->is_string() || type->get<std::string>() != "call") {
    send(rejectMessage(*callId, "Unknown message type (expected \"call\")"));
    return;
  }

  auto pluginName = message.find("plugin");
  if (pluginName == message.end() || !pluginName->is_string()) {
    send(rejectMessage(*callId, "Message names no plugin"));
    return;
  }
  std::shared_ptr<BridgePlugin> plugin;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = plugins_.find(pluginName->get<std::string>());
    if (found != plugins_.end()) plugin = found->second;
  }
  if (!plugin) {
    send(rejectMessage(*callId, "Unknown plugin \"" + echoed(pluginName->get<std::string>()) + "\""));
    return;
  }

  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    send(rejectMessage(*callId, "Message names no method"));
    return;
  }
  std::string methodName = method->get<std::string>();
  bool known = false;
  for (const auto& entry : plugin->pluginMethods()) known = known || entry.name == methodName;
  if (!known) {
    send(rejectMessage(*callId, "Unknown method \"" + echoed(methodName) + "\" of plugin \"" +
                                    echoed(pluginName->get<std::string>()) + "\""));
    return;
  }

  JSON options = JSON::object();
  if (auto found = message.find("options"); found != message.end()) {
    if (!found->is_object()) {
      send(rejectMessage(*callId, "Options must be an object"));
      return;
    }
    options = *found;
  }

  // Settlements may come later from any thread, after the router is gone: they carry their own
  // copy of `send`.
  Send send = send_;
  std::string id = *callId;
  auto call = std::make_shared<BridgeCall>(id, methodName, std::move(options), [send, id](const CallSettlement& s) {
    JSON answer;
    if (s.kind == CallSettlement::Kind::resolve) {
      answer = JSON{{"type", "resolve"}, {"callId", id}};
      if (s.data) answer["data"] = *s.data;
    } else {
      answer = rejectMessage(id, s.message);
    }
    if (send) send(answer);
  });

  bool invoked = false;
  try {
    invoked = plugin->invokeMethod(methodName, call);
  } catch (const std::exception&) {
    if (!call->isSettled()) call->reject("The method failed unexpectedly");
    return;
  }
  if (!invoked && !call->isSettled()) call->reject("Unknown method \"" + echoed(methodName) + "\"");
}

void BridgeRouter::emitEvent(const std::string& pluginId, const std::string& eventName, JSON data) {
  JSON message{{"type", "event"}, {"plugin", pluginId}, {"event", eventName}};
  message["data"] = std::move(data);  // an initializer list would copy the whole event
  send(message);
}

void BridgeRouter::emitEventText(const std::string& pluginId, const std::string& eventName, std::string dataText) {
  if (!sendLine_) {
    Bridge::emitEventText(pluginId, eventName, std::move(dataText));
    return;
  }
  // The line that serializing the message gives: its keys sorted, "data" first. Written around
  // the data in its own buffer: a large event is not copied.
  std::string line = std::move(dataText);
  line.insert(0, "{\"data\":");
  line += ",\"event\":";
  JSONText::appendString(line, eventName);
  line += ",\"plugin\":";
  JSONText::appendString(line, pluginId);
  line += ",\"type\":\"event\"}";
  sendLine_(std::move(line));
}

void BridgeRouter::send(const JSON& message) {
  if (send_) send_(message);
}

}  // namespace nuvrel
