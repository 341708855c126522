// SPDX-License-Identifier: MIT
#include "platform/Bridge.h"

#include <cassert>
#include <cmath>
#include <limits>

namespace nuvrel {

const char* rejectCodeName(RejectCode code) {
  switch (code) {
    case RejectCode::invalidMessage: return "INVALID_MESSAGE";
    case RejectCode::invalidArgument: return "INVALID_ARGUMENT";
    case RejectCode::invalidUrl: return "INVALID_URL";
    case RejectCode::notFound: return "NOT_FOUND";
    case RejectCode::permissionDenied: return "PERMISSION_DENIED";
    case RejectCode::internal: return "INTERNAL";
  }
  // Reached only by a value that is none of the enumerators, as a cast can make. With no default
  // case above, compilers can warn about an enumerator left out.
  return "INTERNAL";
}

// Options that are not an object, null included, become an empty object, so the getters can look
// up keys without checking the type.
BridgeCall::BridgeCall(std::string callId, std::string methodName, JSON options, Settle settle)
    : callId_(std::move(callId)),
      methodName_(std::move(methodName)),
      options_(options.is_object() ? std::move(options) : JSON::object()),
      settle_(std::move(settle)) {}

// A missing key and a value of another type both give nullopt; nothing is converted, so the number
// 5 does not read as "5".
std::optional<std::string> BridgeCall::getString(const std::string& key) const {
  auto it = options_.find(key);
  if (it == options_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> BridgeCall::getInt(const std::string& key) const {
  auto it = options_.find(key);
  if (it == options_.end()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      auto value = it->get<uint64_t>();
      // A larger value would not fit the signed result: 9223372036854775807 is returned,
      // 9223372036854775808 gives nullopt. Numbers held as floating point, such as 3.0, give
      // nullopt as well.
      if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(value);
    }
    return it->get<int64_t>();
  }
  return std::nullopt;
}

void BridgeCall::resolve(const JSON& data) {
  settle(CallSettlement{CallSettlement::Kind::resolve, data, {}, {}});
}

// Carries no data at all, which the settlement keeps distinct from resolving with a JSON null.
void BridgeCall::resolve() { settle(CallSettlement{CallSettlement::Kind::resolve, std::nullopt, {}, {}}); }

void BridgeCall::reject(RejectCode code, const std::string& message) {
  settle(CallSettlement{CallSettlement::Kind::reject, std::nullopt, message, code});
}

void BridgeCall::settle(CallSettlement settlement) {
  bool expected = false;
  // The atomic exchange lets one caller through even when threads race to settle. A later one
  // trips the assert in debug builds and is ignored where asserts are compiled out.
  if (!settled_.compare_exchange_strong(expected, true)) {
    assert(false && "a call is settled exactly once");
    return;
  }
  if (settle_) settle_(settlement);
}

void Bridge::emitEventText(const std::string& pluginId, const std::string& eventName, std::string dataText) {
  JSON data = JSON::parse(dataText, nullptr, /*allow_exceptions=*/false);
  if (data.is_discarded()) {
    // Only a writer's bug gives text that is not JSON; the event is dropped, never half sent.
    assert(false && "event data text is not JSON");
    return;
  }
  emitEvent(pluginId, eventName, std::move(data));
}

BridgePlugin::BridgePlugin() = default;

BridgePlugin::BridgePlugin(std::shared_ptr<Bridge> bridge, std::string pluginId, std::string pluginName)
    : bridge_(std::move(bridge)), pluginId_(std::move(pluginId)), pluginName_(std::move(pluginName)) {}

void BridgePlugin::attachBridge(std::shared_ptr<Bridge> bridge) {
  std::lock_guard<std::mutex> lock(mutex_);
  bridge_ = std::move(bridge);
}

// Returns a copy of the pointer, so the notify methods emit after the lock is released and the
// bridge stays alive meanwhile, even if attachBridge swaps it.
std::shared_ptr<Bridge> BridgePlugin::bridge() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bridge_;
}

void BridgePlugin::notifyListeners(const std::string& eventName, JSON data) {
  // With no bridge attached the event is dropped, not queued.
  if (auto attached = bridge()) attached->emitEvent(identifier(), eventName, std::move(data));
}

void BridgePlugin::notifyListenersText(const std::string& eventName, std::string dataText) {
  if (auto attached = bridge()) attached->emitEventText(identifier(), eventName, std::move(dataText));
}

}  // namespace nuvrel
