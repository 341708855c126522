// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvrel {

using JSON = nlohmann::json;

// What a reject is about, for a program to act on; its message is for people and stays as it
// is. Each is written as its name (rejectCodeName) in the "code" of reject and error messages.
enum class RejectCode {
  invalidMessage,    // INVALID_MESSAGE: the message itself is unusable (not JSON, no call, too deep, too long)
  invalidArgument,   // INVALID_ARGUMENT: an option is missing or of the wrong form
  invalidUrl,        // INVALID_URL: the URL is not one the engine downloads from
  notFound,          // NOT_FOUND: no plugin or method of that name
  permissionDenied,  // PERMISSION_DENIED: access to the photo library is not allowed
  internal,          // INTERNAL: the host failed while it handled the call
};

const char* rejectCodeName(RejectCode code);

// How a call was settled, as handed to the host that carries it back to the script.
struct CallSettlement {
  enum class Kind { resolve, reject };
  Kind kind = Kind::resolve;
  std::optional<JSON> data;  // resolve: the object, or nothing when resolved without data
  std::string message;       // reject: the message
  RejectCode code = RejectCode::internal;  // reject: what it is about
};

// One script call: its options and the promise to settle. Settled exactly once; settling a
// second time is a programming error (asserted in debug builds, ignored otherwise).
class BridgeCall {
 public:
  using Settle = std::function<void(const CallSettlement&)>;

  BridgeCall(std::string callId, std::string methodName, JSON options, Settle settle);

  const std::string& callId() const { return callId_; }
  const std::string& methodName() const { return methodName_; }
  const JSON& options() const { return options_; }

  // The option as a string; nothing when missing or not a string.
  std::optional<std::string> getString(const std::string& key) const;
  // The option as an integer: an integer JSON number within the signed 64-bit range; nothing otherwise.
  std::optional<int64_t> getInt(const std::string& key) const;

  void resolve(const JSON& data);
  void resolve();
  // The code is given where the reject is made, never read back from the message's text.
  void reject(RejectCode code, const std::string& message);

  bool isSettled() const { return settled_.load(); }

 private:
  void settle(CallSettlement settlement);

  std::string callId_;
  std::string methodName_;
  JSON options_;
  Settle settle_;
  std::atomic<bool> settled_{false};
};

using BridgeCallRef = std::shared_ptr<BridgeCall>;

// The host side that carries a plugin's events to the scripts' listeners.
class Bridge {
 public:
  virtual ~Bridge() = default;
  // Called from any thread. `data` is taken by value: a large event moves through unchanged.
  virtual void emitEvent(const std::string& pluginId, const std::string& eventName, JSON data) = 0;
  // The same event with its data already written as JSON text (one valid JSON value). A bridge
  // that carries text passes it on as it is; this one reads it back into a value.
  virtual void emitEventText(const std::string& pluginId, const std::string& eventName, std::string dataText);
};

struct PluginMethod {
  std::string name;
  std::string returnType;  // "promise"
  bool operator==(const PluginMethod&) const = default;
};

// Base of the plugins the bridge hosts.
class BridgePlugin {
 public:
  BridgePlugin();
  BridgePlugin(std::shared_ptr<Bridge> bridge, std::string pluginId, std::string pluginName);
  virtual ~BridgePlugin() = default;

  // Registration queries.
  virtual std::string identifier() const = 0;
  virtual std::string jsName() const = 0;
  virtual std::vector<PluginMethod> pluginMethods() const = 0;
  // Runs the method of that name on the calling thread; false when there is none.
  virtual bool invokeMethod(const std::string& name, const BridgeCallRef& call) = 0;

  // For a plugin made without arguments: the bridge attaches itself before the first call.
  void attachBridge(std::shared_ptr<Bridge> bridge);

  // Sends a named event to the scripts' listeners. Callable from any thread; dropped when no
  // bridge is attached.
  void notifyListeners(const std::string& eventName, JSON data);
  // The same with the data already written as JSON text, for events too large to build as a
  // value first.
  void notifyListenersText(const std::string& eventName, std::string dataText);

 private:
  std::shared_ptr<Bridge> bridge();  // the one attached, taken under the lock

  std::mutex mutex_;
  std::shared_ptr<Bridge> bridge_;
  std::string pluginId_;
  std::string pluginName_;
};

}  // namespace nuvrel
