// SPDX-License-Identifier: MIT
#include "hosts/HostTestSupport.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/sqlite/SQLitePhotoLibrary.h"

namespace nuvrel {

// ChildProcess lays these over the test's own environment, so variables not named here are
// inherited. The folders are only named, not created.
std::map<std::string, std::string> testEnvironment(const std::filesystem::path& home) {
  // Nothing the programs do by default may touch the user's own folders.
  return {{"HOME", (home / "home").string()},
          {"XDG_CONFIG_HOME", (home / "xdg-config").string()},
          {"XDG_DATA_HOME", (home / "xdg").string()},
          {"NUVREL_PHOTO_LIBRARY", (home / "default-library").string()}};
}

// The home folders are put beside the error file, so sessions with error files in the same folder
// share them.
HostSession::HostSession(const std::vector<std::string>& arguments, const std::filesystem::path& errorFile,
                         const std::filesystem::path& controllingTerminal)
    : process_(arguments, testEnvironment(errorFile.parent_path()), errorFile, controllingTerminal) {}

// dump() without an indent gives a single line, with line breaks inside strings escaped, which
// keeps it to one message a line.
void HostSession::send(const JSON& message) { sendLine(message.dump()); }

// `line` must hold no line break of its own, or the host would read it as several lines.
void HostSession::sendLine(const std::string& line) {
  if (!process_.write(line + "\n")) throw std::runtime_error("the host closed its input");
}

JSON HostSession::next() {
  auto line = process_.readLine();
  if (!line) throw std::runtime_error("the host's output ended; its standard error:\n" + process_.errorOutput());
  // With exceptions off, text that is no JSON gives a discarded value. That is not an object
  // either, so the check below reports it with the raw line. Past the check "type" is there, which
  // the matchers rely on.
  JSON message = JSON::parse(*line, nullptr, false);
  if (!message.is_object() || !message.contains("type")) {
    throw std::runtime_error("not a protocol line on the host's output: " + *line);
  }
  received.push_back(message);
  return message;
}

// Messages that do not match are used up: they stay in `received`, but a later wait does not see
// them again. Waits therefore have to follow the order in which the host sends. The fail-safe time
// applies to each read, not to the whole wait.
JSON HostSession::waitFor(const std::function<bool(const JSON&)>& match, const std::string& what) {
  for (;;) {
    JSON message;
    try {
      message = next();
    } catch (const std::exception& error) {
      // What the host said last and its log are what tell a hang from a crash.
      std::string last = received.empty() ? "none" : received.back().dump();
      throw std::runtime_error("while waiting for " + what + ": " + error.what() + "\nlast message: " + last +
                               "\nthe host's standard error:\n" + process_.errorOutput());
    }
    if (match(message)) return message;
  }
}

// A rejection is an answer too, so the caller has to look at "type". A message without a "callId"
// compares as an empty one.
JSON HostSession::waitForAnswer(const std::string& callId) {
  return waitFor(
      [&](const JSON& m) {
        return (m["type"] == "resolve" || m["type"] == "reject") && m.value("callId", "") == callId;
      },
      "the answer to " + callId);
}

// The type is tested first because "event" and "data" are read with [] on a const JSON, which
// requires the key to exist.
JSON HostSession::waitForEvent(const std::string& event, const std::function<bool(const JSON& data)>& match) {
  return waitFor([&](const JSON& m) { return m["type"] == "event" && m["event"] == event && match(m["data"]); },
                 "a " + event + " event");
}

// Here the end of the output is the normal way out, not an error. Only the messages read by this
// call are returned, while `received` has the earlier ones as well.
std::vector<JSON> HostSession::readToEnd() {
  std::vector<JSON> messages;
  while (auto line = process_.readLine()) {
    JSON message = JSON::parse(*line, nullptr, false);
    if (!message.is_object()) throw std::runtime_error("not a protocol line on the host's output: " + *line);
    received.push_back(message);
    messages.push_back(message);
  }
  return messages;
}

JSON callMessage(const std::string& callId, const std::string& method, const JSON& options) {
  return {{"type", "call"}, {"callId", callId}, {"plugin", "Nuvrel"}, {"method", method}, {"options", options}};
}

HostFixture::HostFixture() { server.start(); }

std::unique_ptr<HostSession> HostFixture::startHost(const std::string& photosAccess,
                                                    const std::filesystem::path& controllingTerminal) {
  // Counting up before use makes the first file host-1.err, and a host started again does not
  // overwrite the log of the one before. Data and library folders stay the same, so it finds what
  // the earlier one stored.
  auto errorFile = logs.path() / ("host-" + std::to_string(++started) + ".err");
  return std::make_unique<HostSession>(
      std::vector<std::string>{NUVREL_HOST_PATH, "--data-dir", dataDir().string(), "--library", libraryDir().string(),
                               "--photos-access", photosAccess},
      errorFile, controllingTerminal);
}

ChildProcess::Outcome HostFixture::runCommand(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), NUVREL_COMMAND_PATH);
  arguments.insert(arguments.end(), {"--library", libraryDir().string()});
  // Only `save` is given the data folder. The command name is looked for at index 1, behind the
  // program path put in front above, so it has to be the caller's first argument.
  if (arguments.size() > 1 && arguments[1] == "save") arguments.insert(arguments.end(), {"--data-dir", dataDir().string()});
  auto errorFile = logs.path() / ("nuvrel-" + std::to_string(++started) + ".err");
  return ChildProcess::run(arguments, testEnvironment(logs.path()), errorFile);
}

std::unique_ptr<ChildProcess> HostFixture::startCommand(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), NUVREL_COMMAND_PATH);
  // Both folders are added whatever the command is, unlike in runCommand.
  arguments.insert(arguments.end(), {"--library", libraryDir().string(), "--data-dir", dataDir().string()});
  auto errorFile = logs.path() / ("nuvrel-" + std::to_string(++started) + ".err");
  return std::make_unique<ChildProcess>(arguments, testEnvironment(logs.path()), errorFile);
}

// Adds no folder options, so a line that names no library runs with the defaults from
// testEnvironment. Words are split at white space alone; a quoted "My Clip" would fall apart into
// two, so quotes and backslashes are refused.
ChildProcess::Outcome HostFixture::runCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    if (word.find_first_of("'\"\\") != std::string::npos) throw std::runtime_error("a quoted word in: " + line);
    words.push_back(word);
  }
  if (words.empty() || words[0] != "nuvrel") throw std::runtime_error("not a nuvrel command: " + line);
  words[0] = NUVREL_COMMAND_PATH;
  auto errorFile = logs.path() / ("nuvrel-" + std::to_string(++started) + ".err");
  return ChildProcess::run(words, testEnvironment(logs.path()), errorFile);
}

void HostFixture::serveInChunks(const std::string& path, const std::filesystem::path& file, size_t chunkBytes,
                                std::function<void(size_t offset)> beforeChunk) {
  std::ifstream in(file, std::ios::binary);
  // The file is read once, and the handlers share the text, which has to outlive this call.
  auto body = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  server.serve(path, [body, chunkBytes, beforeChunk](const httplib::Request&, httplib::Response& response) {
    // The server asks again with a new offset until the whole size is sent. 5000 bytes in chunks
    // of 2048 go out from offsets 0, 2048 and 4096, the last with 904 bytes. `beforeChunk` runs
    // while the request is being served, so blocking in it holds back the download.
    response.set_content_provider(body->size(), "video/mp4",
                                  [body, chunkBytes, beforeChunk](size_t offset, size_t length, httplib::DataSink& sink) {
                                    beforeChunk(offset);
                                    return sink.write(body->data() + offset, std::min(length, chunkBytes));
                                  });
  });
}

void HostFixture::serveSlowly(const std::string& path, const std::filesystem::path& file, size_t chunkBytes) {
  // At 10 ms a chunk, 1 MiB in chunks of 2048 bytes is 512 chunks and takes at least 5 seconds.
  serveInChunks(path, file, chunkBytes, [](size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
}

std::function<void()> HostFixture::serveHeld(const std::string& path, const std::filesystem::path& file) {
  auto release = std::make_shared<std::promise<void>>();
  // A shared future can be waited on by many chunks and requests; once released, it lets all later
  // ones through without a wait.
  std::shared_future<void> released = release->get_future().share();
  serveInChunks(path, file, 2048, [released](size_t offset) {
    // The chunk at offset 0 goes out at once, so the download is seen to have begun. The wait is
    // bounded, so a test that never releases does not block the server for good.
    if (offset > 0) released.wait_for(ChildProcess::kFailSafe);
  });
  // The fixture and the returned function both own the promise. When the last of them goes without
  // releasing, the broken promise makes the future ready, and that ends the wait as well.
  held_.push_back(release);
  return [release] {
    try {
      release->set_value();
    } catch (const std::future_error&) {
      // released already
    }
  };
}

// Opens the library in the test's own process, so it shows what was really stored and not what a
// program reported.
std::vector<HostFixture::Asset> HostFixture::assetsInAlbum(const std::string& title) {
  SQLitePhotoLibrary::Options options;
  options.folder = libraryDir().string();
  options.bundleId = "org.nuvrel.test";
  SQLitePhotoLibrary library(options);
  std::vector<SQLitePhotoLibrary::AssetInfo> assets;
  if (auto error = library.listAssets(title, assets)) throw std::runtime_error(error->localizedDescription);
  std::vector<Asset> found;
  for (const auto& asset : assets) found.push_back({asset.path, asset.originalFileName, asset.bytes});
  return found;
}

std::vector<std::string> HostFixture::filesBelow(const std::filesystem::path& folder) {
  std::vector<std::string> files;
  // With the error code, a folder that does not exist gives an empty list instead of an exception.
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_directory()) files.push_back(std::filesystem::relative(it->path(), folder).string());
  }
  // Directory order is unspecified; sorting lets tests compare the whole list.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace nuvrel
