// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hardening/PhaseGate.h"
#include "platform/Platform.h"

namespace nuvrel {

class NuvrelHost;
using JSON = nlohmann::json;

// The JSON-lines host in this process, on pipes: the real NuvrelHost, its main loop on a thread
// of its own, the real platform (threads, curl, SQLite), so that ThreadSanitizer sees every
// thread at once. Gates can hold a download at its move into the documents folder, before or
// after a change block of the photo library, at a removal of a file, after its journal entry
// names its asset, or before or after that entry is struck out.
class InProcessHost {
 public:
  struct Gates {
    std::shared_ptr<PhaseGate> move = std::make_shared<PhaseGate>();
    std::shared_ptr<PhaseGate> change = std::make_shared<PhaseGate>();
    std::shared_ptr<PhaseGate> applied = std::make_shared<PhaseGate>();
    std::shared_ptr<PhaseGate> remove = std::make_shared<PhaseGate>();
    std::shared_ptr<PhaseGate> assetJournaled = std::make_shared<PhaseGate>();
    std::shared_ptr<PhaseGate> strike = std::make_shared<PhaseGate>();
    std::shared_ptr<PhaseGate> struck = std::make_shared<PhaseGate>();
  };
  static constexpr std::chrono::seconds kFailSafe{60};

  InProcessHost(const std::filesystem::path& dataDir, const std::filesystem::path& libraryDir);
  ~InProcessHost();
  InProcessHost(const InProcessHost&) = delete;
  InProcessHost& operator=(const InProcessHost&) = delete;

  // One message as one line; safe from any thread.
  void send(const JSON& message);
  // Ends the input, waits for the host to end, takes it down, and yields every message it wrote.
  std::vector<JSON> finish();

  // Waits until a message satisfies `match` (throws after `within`).
  JSON waitFor(const std::function<bool(const JSON&)>& match, const std::string& what,
               std::chrono::milliseconds within = kFailSafe);
  JSON waitForAnswer(const std::string& callId);
  std::vector<JSON> messages() const;

  Gates gates;

 private:
  void readOutput();

  int input_ = -1;
  int hostInput_ = -1;
  int hostOutput_ = -1;
  int output_ = -1;
  std::unique_ptr<NuvrelHost> host_;
  std::unique_ptr<ScopedPlatform> gated_;
  std::thread runner_;
  std::thread reader_;

  std::mutex inputMutex_;  // one line at a time from every thread
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<JSON> messages_;
  bool ended_ = false;
};

}  // namespace nuvrel
