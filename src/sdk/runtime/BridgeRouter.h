// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bridge.h"

namespace nuvrel {

// Carries script messages to plugins and plugin answers and events back as messages:
//
//   in   {"type":"call","callId":"c1","plugin":"Nuvrel","method":"saveVideo","options":{...}}
//   out  {"type":"resolve","callId":"c1","data":{...}}       "data" absent when resolved without data
//        {"type":"reject","callId":"c1","code":"INVALID_ARGUMENT","message":"..."}
//        {"type":"event","plugin":"Nuvrel","event":"downloadProgress","data":{...}}
//        {"type":"error","code":"INVALID_MESSAGE","message":"..."}   for a message with no usable callId
//
// "code" is the name of a RejectCode, for programs; "message" is for people.
//
// A call runs the plugin method on the calling thread. `send` may be called from any thread
// (settlements and events come from the plugin's queues); it is never called with a lock of the
// router held.
class BridgeRouter : public Bridge, public std::enable_shared_from_this<BridgeRouter> {
 public:
  using Send = std::function<void(const JSON& message)>;
  // A message already written as one line of text (no line break), as `serialize` would write it.
  using SendLine = std::function<void(std::string line)>;

  // With `sendLine`, events whose data comes as text go out through it as they are; without,
  // their text is read back into a message for `send`.
  explicit BridgeRouter(Send send, SendLine sendLine = nullptr);

  // Attaches the router to the plugin and makes it reachable under its script name.
  void registerPlugin(const std::shared_ptr<BridgePlugin>& plugin);

  // One message as text (must be a JSON object), or already parsed. Never throws: anything
  // malformed is answered with a reject or an error message.
  void handleMessage(std::string_view text);
  void handleMessage(const JSON& message);
  // Text overloads, so that a std::string or a literal does not also convert to JSON.
  void handleMessage(const std::string& text) { handleMessage(std::string_view(text)); }
  void handleMessage(const char* text) { handleMessage(std::string_view(text)); }

  void emitEvent(const std::string& pluginId, const std::string& eventName, JSON data) override;
  void emitEventText(const std::string& pluginId, const std::string& eventName, std::string dataText) override;

  // How deep arrays and objects may nest in a message: deeper than any message the scripts send,
  // and shallow enough that the library's recursive copy and dump of a value cannot overflow the
  // stack. A message nested deeper is refused.
  static constexpr int kMaxNesting = 64;
  // The longest message a host takes (nuvrel-host's default line length, the in-process host's
  // limit); a longer one gets an "error" message and is not read.
  static constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;

  // A message as one line of text: JSONText::serialize.
  static std::string serialize(const JSON& message);

 private:
  void route(const JSON& message);
  void send(const JSON& message);
  static std::optional<std::string> usableCallId(const JSON& message);

  Send send_;
  SendLine sendLine_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<BridgePlugin>> plugins_;
};

}  // namespace nuvrel
