// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/URLSession.h"

namespace nuvrel {

// One download as the journal keeps it: enough to take it back in a later process.
struct DownloadJournalEntry {
  enum class Stage {
    transferring,  // the body arrives (or is yet to begin) in the transfer service's folder
    finished,      // the whole file lies in the documents directory, waiting to be saved
    saving,        // its save into the album has begun
  };

  int64_t id = 0;
  std::string url;
  std::string album;
  std::string filename;
  Stage stage = Stage::transferring;
  // Where the body stands; `body.bodyPath` is empty until a response began it.
  URLSessionResumeData body;
  // finished, saving: the file placed in the documents directory, and its FileClaim identity.
  std::string finishedPath;
  std::string finishedIdentity;
  // saving: the asset the save requested, written before the change block that makes it is
  // applied (so the library holds it only if that block was).
  std::string assetIdentifier;
  int64_t updatedAt = 0;  // Unix seconds of the last write
  // A download whose body turned out to be a stream: it is fetched again from `url` (its
  // playlists are, that is), and the resources named in `streamStored`, stored whole in the
  // stream's folder already, are not. `body` is then empty.
  bool isStream = false;
  std::vector<std::string> streamStored;
  // The maxHeight the download was started with (0: none), for the choice of a stream's variant.
  int64_t maxHeight = 0;
  // The header fields the script gave the download, sent again when it is taken back. Private
  // (tokens, cookies): the journal's files are readable by their user alone.
  HTTPHeaderFields headers;
  // transferring: paused by the script; taken back paused, its body kept.
  bool paused = false;
};

// The journal of an app's downloads, in its data folder. Every process of the app shares it; each
// entry is held by the process that runs its download (a lock that ends with that process), so a
// later process takes back only what nobody runs. Writes are atomic; a write that fails is
// logged, never thrown: the download goes on unjournaled. Safe to use from any thread.
class DownloadJournal {
 public:
  virtual ~DownloadJournal() = default;
  // Writes `entry` whole (made or replaced), holding it for this process.
  virtual void record(const DownloadJournalEntry& entry) = 0;
  // Writes `entry`, which differs from what was last recorded only in its body's size and the
  // time: the write need not outlive a power cut (a recovery reads the size from the body's file).
  virtual void recordProgress(const DownloadJournalEntry& entry) { record(entry); }
  // Writes `entry` as record() does, durable once a later flush() has returned rather than on
  // return (a kill loses nothing meanwhile: the page cache outlives the process): records that
  // must all be durable before one step share one flush.
  virtual void recordUnflushed(const DownloadJournalEntry& entry) { record(entry); }
  // Makes every record written so far durable.
  virtual void flush() {}
  // Drops the entry and lets go of it.
  virtual void remove(int64_t id) = 0;
  // Drops an entry that a later process would only tell the end of again (its asset is made and
  // recorded): the drop need not outlive a power cut.
  virtual void removeSettled(int64_t id) { remove(id); }
  // Lets go of the entry, which stays for a later process (or a later recovery in this one).
  virtual void letGo(int64_t id) = 0;
  // The greatest id in the journal, of any process; nothing when it is empty.
  virtual std::optional<int64_t> highestId() = 0;
  // An id for a new download: `atLeast`, or one more than the greatest id of the journal when
  // that is greater. A journal shared by processes chooses it and holds it for this process in
  // one step, so that no process of the app is given the same id; `record` of it follows.
  virtual int64_t reserveId(int64_t atLeast) {
    const auto highest = highestId();
    return highest && *highest >= atLeast ? *highest + 1 : atLeast;
  }
  // Holds, and yields, every entry that no live process holds, this one included: what a
  // recovery takes back. `body.bytesOnDisk` is what the body's file holds now.
  virtual std::vector<DownloadJournalEntry> takeUnheld() = 0;
  // Whether `path` is the partial body of an entry (kept by the transfer service's sweep).
  virtual bool namesBody(const std::string& path) = 0;
};

using DownloadJournalRef = std::shared_ptr<DownloadJournal>;

}  // namespace nuvrel
