// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hosts/HostTestSupport.h"
#include "platform/sqlite/SQLitePhotoLibrary.h"

namespace nuvrel {

// The end-to-end fixture of the hardening tests: HostFixture (a loopback server, a data folder
// and a library in a temporary folder), and what they check after a run.
class HardeningFixture : public HostFixture {
 public:
  // A digest of the bytes of every file below `folder` (its size and a hash), by path relative
  // to it: equal digests mean files kept byte for byte, and a failure stays readable.
  static std::map<std::string, std::string> digestsBelow(const std::filesystem::path& folder);
  static std::string digestOf(const std::filesystem::path& file);
  static std::string readFile(const std::filesystem::path& file);
  static void writeFile(const std::filesystem::path& file, const std::string& bytes);

 protected:
  // nuvrel-host with `environment` added to the fixture's, and core dumps off (a test that
  // makes it crash leaves no core file behind).
  std::unique_ptr<HostSession> startHostWith(const std::map<std::string, std::string>& environment);

  // The fixture's library, opened as another app would.
  std::unique_ptr<SQLitePhotoLibrary> openLibrary() const;
  // SQLite's check and rows against files; empty when the library is sound.
  std::vector<std::string> libraryProblems() const;
  std::vector<SQLitePhotoLibrary::AlbumInfo> albums() const;

  // The answers (resolve, reject) among `messages`, by callId; and the "downloadComplete" events
  // by download id.
  static std::map<std::string, std::vector<JSON>> answersByCallId(const std::vector<JSON>& messages);
  static std::map<int64_t, std::vector<JSON>> completionsById(const std::vector<JSON>& messages);

  // Saves `url` into `album` as `filename` and waits for the download's end; yields the
  // "downloadComplete" event's data (or the reject, when the call is refused).
  JSON saveAndWait(HostSession& host, const std::string& callId, const std::string& url, const std::string& album,
                   const std::string& filename);
};

}  // namespace nuvrel
