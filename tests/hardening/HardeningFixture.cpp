// SPDX-License-Identifier: MIT
#include "hardening/HardeningFixture.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace nuvrel {

// Prepares files, starts the host, and reads back what a run left behind: file digests, the state
// of the library, and messages grouped by call or download. Each library query opens its own
// SQLitePhotoLibrary on the library folder, so no object is shared between checks. Failed file
// access and a failed album listing throw, so neither can pass for an empty result.
std::map<std::string, std::string> HardeningFixture::digestsBelow(const std::filesystem::path& folder) {
  std::map<std::string, std::string> digests;
  for (const auto& file : filesBelow(folder)) digests[file] = digestOf(folder / file);
  return digests;
}

std::string HardeningFixture::digestOf(const std::filesystem::path& file) {
  const std::string bytes = readFile(file);
  // std::hash promises equal results only within one run of a program, so compare digests made by
  // the same process and never store them.
  return std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(bytes));
}

std::string HardeningFixture::readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void HardeningFixture::writeFile(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::unique_ptr<HostSession> HardeningFixture::startHostWith(const std::map<std::string, std::string>& environment) {
  // The argument after the script becomes $0, so "$@" starts at the first NAME=value pair. The
  // core limit survives exec, and exec keeps the process id, so the process started here becomes
  // the host itself rather than its parent.
  std::vector<std::string> arguments{"/bin/sh", "-c", "ulimit -c 0; exec env \"$@\"", "sh"};
  for (const auto& [name, value] : environment) arguments.push_back(name + "=" + value);
  arguments.insert(arguments.end(), {NUVREL_HOST_PATH, "--data-dir", dataDir().string(), "--library",
                                     libraryDir().string(), "--photos-access", "authorized"});
  // The counter goes up before use, so each start by this fixture gets its own error file, and a
  // restarted host does not share the last one's.
  return std::make_unique<HostSession>(arguments, logs.path() / ("host-" + std::to_string(++started) + ".err"));
}

std::unique_ptr<SQLitePhotoLibrary> HardeningFixture::openLibrary() const {
  SQLitePhotoLibrary::Options options;
  options.folder = libraryDir().string();
  options.bundleId = "org.nuvrel.hardening";
  return std::make_unique<SQLitePhotoLibrary>(options);
}

std::vector<std::string> HardeningFixture::libraryProblems() const { return openLibrary()->integrityCheck().problems; }

std::vector<SQLitePhotoLibrary::AlbumInfo> HardeningFixture::albums() const {
  std::vector<SQLitePhotoLibrary::AlbumInfo> albums;
  if (auto error = openLibrary()->listAlbums(albums)) throw std::runtime_error(error->localizedDescription);
  return albums;
}

std::map<std::string, std::vector<JSON>> HardeningFixture::answersByCallId(const std::vector<JSON>& messages) {
  std::map<std::string, std::vector<JSON>> answers;
  for (const auto& message : messages) {
    // The type is tested first, so `callId` is looked up only in answers. Repeated answers are all
    // kept: a call answered twice yields a vector of two, which a test can count.
    if ((message["type"] == "resolve" || message["type"] == "reject") && message["callId"].is_string()) {
      answers[message["callId"].get<std::string>()].push_back(message);
    }
  }
  return answers;
}

std::map<int64_t, std::vector<JSON>> HardeningFixture::completionsById(const std::vector<JSON>& messages) {
  std::map<int64_t, std::vector<JSON>> completions;
  for (const auto& message : messages) {
    // `data` is read only once the message is known to be a completion, and one without an integer
    // id is left out.
    if (message["type"] == "event" && message["event"] == "downloadComplete" &&
        message["data"]["id"].is_number_integer()) {
      completions[message["data"]["id"].get<int64_t>()].push_back(message["data"]);
    }
  }
  return completions;
}

JSON HardeningFixture::saveAndWait(HostSession& host, const std::string& callId, const std::string& url,
                                   const std::string& album, const std::string& filename) {
  host.send(callMessage(callId, "saveVideo", {{"url", url}, {"album", album}, {"filename", filename}}));
  JSON answer = host.waitForAnswer(callId);
  // A refused call starts no download to wait for, so the whole reject is returned, not just its
  // data.
  if (answer["type"] != "resolve") return answer;
  const JSON id = answer["data"]["id"];
  // Matching on the id keeps the end of another download in the same host from being taken for
  // this one.
  JSON ended = host.waitForEvent("downloadComplete", [&](const JSON& data) { return data["id"] == id; })["data"];
  // The journal entry is struck out once the end has been told, in the same turn of the main
  // loop: a call answered after the event is handled after the strike.
  const std::string after = callId + "-after";
  host.send(callMessage(after, "getActiveDownloads", JSON::object()));
  host.waitForAnswer(after);
  return ended;
}

}  // namespace nuvrel
