// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/DownloadTask.h"
#include "platform/DownloadJournal.h"
#include "platform/ThreadAnnotations.h"

namespace nuvrel {

// The manager's side of the journal: what it wrote for each download it runs, and when to write
// again. Without a journal every call does nothing. Writes of one download are serialised under
// one guard (never the registry's), so an entry dropped by a cancel is never written back by a
// progress report that raced it. Safe to use from any thread.
class DownloadJournalRecorder {
 public:
  explicit DownloadJournalRecorder(DownloadJournalRef journal);

  bool active() const { return journal_ != nullptr; }
  // An id for a new download, `atLeast` or above, that no process of the app is given but this
  // one (`atLeast` itself without a journal).
  int64_t reserveId(int64_t atLeast);

  // Recorded before the transfer starts (with the maxHeight it was started with, 0 for none).
  // With `flushed` false the record is durable only once flush() has returned.
  void started(const DownloadTask& task, int64_t maxHeight = 0, bool flushed = true) EXCLUDES(mutex_);
  // Its body is a stream, whose folder holds the resources `stored` (flushed: a later process
  // fetches the rest only).
  void streamStored(int64_t id, const std::vector<std::string>& stored, int64_t unixSeconds) EXCLUDES(mutex_);
  // Whether records are kept at all (a platform may have no journal).
  bool journals() const { return journal_ != nullptr; }
  // Rewritten when the body's file or validators change (flushed), and at most once a second for
  // its size (unflushed).
  void progressed(int64_t id, const std::optional<URLSessionResumeData>& body, int64_t unixSeconds)
      EXCLUDES(mutex_);
  // Paused (`paused`) or resumed by the script, with where its body stands when known (flushed):
  // a later process takes it back as it was left.
  void pausedOrResumed(int64_t id, bool paused, const std::optional<URLSessionResumeData>& body) EXCLUDES(mutex_);
  // The whole file lies at `placedFile`, in the documents directory.
  void finished(int64_t id, const FileClaim& placedFile) EXCLUDES(mutex_);
  // Its save has begun (kept in memory only).
  void saving(int64_t id) EXCLUDES(mutex_);
  // The save is about to apply the change block that makes asset `assetIdentifier` (written,
  // flushed, before the block commits): a later process looks it up in the library to learn
  // whether the block was applied, so that the file is saved at most once.
  // With `flushed` false the record is durable only once flush() has returned.
  void assetRequested(int64_t id, const std::string& assetIdentifier, bool flushed = true) EXCLUDES(mutex_);
  // Makes every record so far durable.
  void flush();
  // The recorded asset is in the library: a save here made it, or a recovery found it there
  // (kept in memory only: a later process looks it up again).
  void assetSaved(int64_t id) EXCLUDES(mutex_);
  // The recorded asset, once it is known to be in the library (see assetSaved).
  std::optional<std::string> savedAsset(int64_t id) EXCLUDES(mutex_);
  // Its end has been told (or it was cancelled): dropped, durably unless its asset is saved.
  void ended(int64_t id) EXCLUDES(mutex_);

  // Leaves the downloads still transferring to a later process: their entries stay in the
  // journal as last written, and nothing more is written for them. The ones being saved stay
  // held, so that what their save makes is still recorded.
  void leaveTransfersForLater() EXCLUDES(mutex_);

  // The entries nobody runs, held by this process from now on.
  std::vector<DownloadJournalEntry> takeBack() EXCLUDES(mutex_);
  // Lets go of a taken-back entry that this process will not run after all: it stays in the
  // journal as it was, for a later process (or a later recovery in this one).
  void letGo(int64_t id) EXCLUDES(mutex_);
  // Writes a taken-back entry again as it now stands (a finished one whose file is lost starts
  // its transfer again).
  void retaken(const DownloadJournalEntry& entry) EXCLUDES(mutex_);

 private:
  void write(const DownloadJournalEntry& entry) REQUIRES(mutex_);

  const DownloadJournalRef journal_;
  Mutex mutex_;
  std::map<int64_t, DownloadJournalEntry> entries_ GUARDED_BY(mutex_);
  // The ids of `entries_` whose recorded asset is in the library.
  std::set<int64_t> saved_ GUARDED_BY(mutex_);
};

}  // namespace nuvrel
