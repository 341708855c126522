// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosts/ChildProcess.h"
#include "support/LoopbackHttpServer.h"
#include "support/TemporaryDirectory.h"

namespace nuvrel {

using JSON = nlohmann::json;

// A running nuvrel-host, spoken to in messages. Every message read is kept in `received`.
class HostSession {
 public:
  // `controllingTerminal`: see ChildProcess.
  HostSession(const std::vector<std::string>& arguments, const std::filesystem::path& errorFile,
              const std::filesystem::path& controllingTerminal = {});

  void send(const JSON& message);
  // A raw line (a line break is added).
  void sendLine(const std::string& line);
  void closeInput() { process_.closeInput(); }

  // The next message; fails the test (throws) when the output ends or is not a JSON object.
  JSON next();
  // Reads until a message satisfies `match`, and yields it.
  JSON waitFor(const std::function<bool(const JSON&)>& match, const std::string& what);
  JSON waitForAnswer(const std::string& callId);
  JSON waitForEvent(const std::string& event, const std::function<bool(const JSON& data)>& match);
  // The messages up to the end of the output.
  std::vector<JSON> readToEnd();

  ChildProcess& process() { return process_; }
  std::vector<JSON> received;

 private:
  ChildProcess process_;
};

// The environment of every program a test runs: its home and XDG folders below `home`.
std::map<std::string, std::string> testEnvironment(const std::filesystem::path& home);

JSON callMessage(const std::string& callId, const std::string& method, const JSON& options = JSON::object());

// The fixture of the end-to-end tests: a loopback server, and a data folder and a photo library
// in a temporary folder of their own (standard error files go elsewhere).
class HostFixture {
 protected:
  HostFixture();

  std::filesystem::path dataDir() const { return root.path() / "data"; }
  std::filesystem::path libraryDir() const { return root.path() / "library"; }
  std::filesystem::path documentsDir() const { return dataDir() / "Documents"; }

  std::unique_ptr<HostSession> startHost(const std::string& photosAccess = "authorized",
                                         const std::filesystem::path& controllingTerminal = {});
  // Runs `nuvrel` with `arguments` and --library, --data-dir of the fixture.
  ChildProcess::Outcome runCommand(std::vector<std::string> arguments);
  // Starts `nuvrel` with `arguments` and --library, --data-dir of the fixture, without waiting.
  std::unique_ptr<ChildProcess> startCommand(std::vector<std::string> arguments);
  // Runs a command line the way a user would paste it: `nuvrel` and plain words (no quoting).
  ChildProcess::Outcome runCommandLine(const std::string& line);

  // Serves `file` at `path`, `chunkBytes` at a time with a pause between: a download that takes
  // a little while, so that it is seen running.
  void serveSlowly(const std::string& path, const std::filesystem::path& file, size_t chunkBytes = 2048);
  // Serves `file` at `path`: its first 2048 bytes, then the rest once the function returned is
  // called (or the fixture goes): a download that is surely still running until the test says.
  std::function<void()> serveHeld(const std::string& path, const std::filesystem::path& file);

  // The assets of the album `title` in the fixture's library.
  struct Asset {
    std::string path;
    std::string originalFileName;
    int64_t bytes = 0;
  };
  std::vector<Asset> assetsInAlbum(const std::string& title);
  // Every file below `folder`, as paths relative to it.
  static std::vector<std::string> filesBelow(const std::filesystem::path& folder);

  TemporaryDirectory root{"nuvrel-host-test"};
  TemporaryDirectory logs{"nuvrel-host-logs"};
  LoopbackHttpServer server;
  int started = 0;

 private:
  // Serves `file` at `path`, `chunkBytes` at a time, calling `beforeChunk` with each chunk's offset.
  void serveInChunks(const std::string& path, const std::filesystem::path& file, size_t chunkBytes,
                     std::function<void(size_t offset)> beforeChunk);

  // The holds of serveHeld; going before the server, they let every held body go.
  std::vector<std::shared_ptr<void>> held_;
};

}  // namespace nuvrel
