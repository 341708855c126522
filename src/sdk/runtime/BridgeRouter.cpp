// SPDX-License-Identifier: MIT
#include "sdk/runtime/BridgeRouter.h"

#include <cctype>
#include <charconv>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/JSONText.h"

namespace nuvrel {
namespace {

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

JSON errorMessage(RejectCode code, const std::string& message) {
  return JSON{{"type", "error"}, {"code", rejectCodeName(code)}, {"message", message}};
}

JSON rejectMessage(const std::string& callId, RejectCode code, const std::string& message) {
  return JSON{{"type", "reject"}, {"callId", callId}, {"code", rejectCodeName(code)}, {"message", message}};
}

// A name from the input, short enough to echo. Parsed text is valid UTF-8; the cut may split a
// character, which the replacing dump mends.
std::string echoed(const std::string& name) {
  if (name.size() <= kMaxEchoedName) return name;
  std::string cut = JSONText::serialize(JSON(name.substr(0, kMaxEchoedName)));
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

// Parses `text`, dropping what nests deeper than BridgeRouter::kMaxNesting (and telling so in `tooDeep`).
// Throws what the library throws.
JSON parseGuarded(std::string_view text, bool& tooDeep) {
  tooDeep = false;
  auto guard = [&tooDeep](int depth, JSON::parse_event_t event, JSON&) {
    bool opens = event == JSON::parse_event_t::object_start || event == JSON::parse_event_t::array_start;
    if (opens && depth >= BridgeRouter::kMaxNesting) {
      tooDeep = true;
      return false;  // drop the value; the parser itself keeps its state on the heap
    }
    return true;
  };
  return JSON::parse(text.begin(), text.end(), guard);
}

// The length of the JSON number at the start of `text`, by the grammar of JSON; 0 when none.
size_t jsonNumberLength(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return i - from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return 0;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  return i;
}

// `text` with each value that JSON can write but the host cannot hold put in a form it can: a
// number beyond the range of a double becomes `number`, a \u escape of a lone surrogate becomes
// `surrogate` (a \u escape). Nothing when there is no such value. The text is otherwise left
// as it is, so what was not valid JSON stays so.
std::optional<std::string> representable(std::string_view text, std::string_view number, std::string_view surrogate) {
  auto hexValue = [&](size_t at) -> std::optional<unsigned> {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 4, value, 16);
    if (error != std::errc() || end != text.data() + at + 4) return std::nullopt;
    return value;
  };
  std::string out;
  bool changed = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      // A string, up to its closing quote.
      out.push_back(c);
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] != '\\' || i + 1 >= text.size()) {
          out.push_back(text[i++]);
          continue;
        }
        if (text[i + 1] != 'u') {
          out.append(text.substr(i, 2));
          i += 2;
          continue;
        }
        auto unit = hexValue(i + 2);
        if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
          out.append(text.substr(i, 2));
          i += 2;
          continue;
        }
        std::optional<unsigned> low;
        if (*unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') low = hexValue(i + 8);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          out.append(text.substr(i, 12));  // a pair: one character
          i += 12;
        } else {
          out.append(surrogate);
          changed = true;
          i += 6;
        }
      }
      if (i < text.size()) out.push_back(text[i++]);
      continue;
    }
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      size_t length = jsonNumberLength(text.substr(i));
      if (length == 0) {
        out.push_back(c);
        ++i;
        continue;
      }
      // Too large or too small for a double: the library refuses the first kind, and a
      // number this far out is worth nothing to any method.
      double value = 0;
      auto [end, error] = std::from_chars(text.data() + i, text.data() + i + length, value);
      if (error == std::errc::result_out_of_range) {
        out.append(number);
        changed = true;
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  if (!changed) return std::nullopt;
  return out;
}

std::optional<std::string> callIdOf(const JSON& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("callId");
  if (it == message.end() || !it->is_string()) return std::nullopt;
  std::string callId = it->get<std::string>();
  if (callId.empty()) return std::nullopt;
  return callId;
}

// The callId of a text that is JSON but holds values the host cannot represent: nothing when it
// is not such a text, or when the callId itself is such a value. The values are put in a form
// the host can hold in two different ways; a callId that comes out the same both ways was not
// touched.
std::optional<std::string> callIdDespiteUnrepresentable(std::string_view text) {
  auto first = representable(text, "0", "\\ufffd");
  if (!first) return std::nullopt;
  auto second = representable(text, "1", "\\u003f");
  try {
    bool tooDeep = false;
    auto one = callIdOf(parseGuarded(*first, tooDeep));
    auto other = callIdOf(parseGuarded(*second, tooDeep));
    if (one && other && *one == *other) return one;
  } catch (const JSON::exception&) {
  }
  return std::nullopt;
}

}  // namespace

BridgeRouter::BridgeRouter(Send send, SendLine sendLine) : send_(std::move(send)), sendLine_(std::move(sendLine)) {}

void BridgeRouter::registerPlugin(const std::shared_ptr<BridgePlugin>& plugin) {
  plugin->attachBridge(std::make_shared<RouterEventBridge>(weak_from_this()));
  std::lock_guard<std::mutex> lock(mutex_);
  plugins_[plugin->jsName()] = plugin;
}

std::string BridgeRouter::serialize(const JSON& message) {
  return JSONText::serialize(message);
}

void BridgeRouter::handleMessage(std::string_view text) {
  try {
    bool tooDeep = false;
    JSON message;
    try {
      message = parseGuarded(text, tooDeep);
    } catch (const JSON::exception& error) {
      // JSON that holds a value the host cannot represent (a number out of range, a lone
      // surrogate) still names the call it is: that call is refused, not left unanswered.
      if (auto callId = callIdDespiteUnrepresentable(text)) {
        send(rejectMessage(*callId, RejectCode::invalidMessage,
                           "Message holds a value that cannot be represented (a number out of range or a "
                           "lone surrogate)"));
        return;
      }
      // The library's text may quote the offending bytes, which need not be UTF-8.
      if (const auto* parseError = dynamic_cast<const JSON::parse_error*>(&error)) {
        send(errorMessage(RejectCode::invalidMessage,
                          "Message is not valid JSON (at byte " + std::to_string(parseError->byte) + ")"));
      } else {
        send(errorMessage(RejectCode::invalidMessage, "Message is not valid JSON (a number out of range)"));
      }
      return;
    }
    if (tooDeep) {
      auto callId = usableCallId(message);
      const char* reason = "Message is nested too deeply";
      send(callId ? rejectMessage(*callId, RejectCode::invalidMessage, reason)
                  : errorMessage(RejectCode::invalidMessage, reason));
      return;
    }
    handleMessage(message);
  } catch (const std::exception&) {
    send(errorMessage(RejectCode::internal, "Message could not be handled"));
  }
}

void BridgeRouter::handleMessage(const JSON& message) {
  try {
    if (nestedDeeperThan(message, BridgeRouter::kMaxNesting)) {
      auto callId = usableCallId(message);
      const char* reason = "Message is nested too deeply";
      send(callId ? rejectMessage(*callId, RejectCode::invalidMessage, reason)
                  : errorMessage(RejectCode::invalidMessage, reason));
      return;
    }
    route(message);
  } catch (const std::exception&) {
    send(errorMessage(RejectCode::internal, "Message could not be handled"));
  }
}

std::optional<std::string> BridgeRouter::usableCallId(const JSON& message) { return callIdOf(message); }

void BridgeRouter::route(const JSON& message) {
  if (!message.is_object()) {
    send(errorMessage(RejectCode::invalidMessage, "Message is not a JSON object"));
    return;
  }
  auto callId = usableCallId(message);
  if (!callId) {
    send(errorMessage(RejectCode::invalidMessage, "Message has no usable callId (a non-empty string)"));
    return;
  }
  auto type = message.find("type");
  if (type == message.end() || !type->is_string() || type->get<std::string>() != "call") {
    send(rejectMessage(*callId, RejectCode::invalidMessage, "Unknown message type (expected \"call\")"));
    return;
  }

  auto pluginName = message.find("plugin");
  if (pluginName == message.end() || !pluginName->is_string()) {
    send(rejectMessage(*callId, RejectCode::invalidMessage, "Message names no plugin"));
    return;
  }
  std::shared_ptr<BridgePlugin> plugin;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = plugins_.find(pluginName->get<std::string>());
    if (found != plugins_.end()) plugin = found->second;
  }
  if (!plugin) {
    send(rejectMessage(*callId, RejectCode::notFound,
                       "Unknown plugin \"" + echoed(pluginName->get<std::string>()) + "\""));
    return;
  }

  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    send(rejectMessage(*callId, RejectCode::invalidMessage, "Message names no method"));
    return;
  }
  std::string methodName = method->get<std::string>();
  bool known = false;
  for (const auto& entry : plugin->pluginMethods()) known = known || entry.name == methodName;
  if (!known) {
    send(rejectMessage(*callId, RejectCode::notFound,
                       "Unknown method \"" + echoed(methodName) + "\" of plugin \"" +
                           echoed(pluginName->get<std::string>()) + "\""));
    return;
  }

  JSON options = JSON::object();
  if (auto found = message.find("options"); found != message.end()) {
    if (!found->is_object()) {
      send(rejectMessage(*callId, RejectCode::invalidArgument, "Options must be an object"));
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
      answer = rejectMessage(id, s.code, s.message);
    }
    if (send) send(answer);
  });

  bool invoked = false;
  try {
    invoked = plugin->invokeMethod(methodName, call);
  } catch (const std::exception&) {
    if (!call->isSettled()) call->reject(RejectCode::internal, "The method failed unexpectedly");
    return;
  }
  if (!invoked && !call->isSettled()) {
    call->reject(RejectCode::notFound, "Unknown method \"" + echoed(methodName) + "\"");
  }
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
