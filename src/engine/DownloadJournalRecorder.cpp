// SPDX-License-Identifier: MIT
#include "engine/DownloadJournalRecorder.h"

#include <utility>

namespace nuvrel {

using Stage = DownloadJournalEntry::Stage;

DownloadJournalRecorder::DownloadJournalRecorder(DownloadJournalRef journal) : journal_(std::move(journal)) {}

int64_t DownloadJournalRecorder::reserveId(int64_t atLeast) {
  return journal_ ? journal_->reserveId(atLeast) : atLeast;
}

void DownloadJournalRecorder::write(const DownloadJournalEntry& entry) {
  journal_->record(entry);
}

void DownloadJournalRecorder::started(const DownloadTask& task, int64_t maxHeight, bool flushed) {
  if (!journal_) return;
  DownloadJournalEntry entry;
  entry.id = task.id();
  entry.maxHeight = maxHeight;
  entry.url = task.url();
  const auto fields = task.snapshot();
  entry.album = fields.album.value_or("");
  entry.filename = fields.filename.value_or("");
  entry.headers = task.headers();
  MutexLock lock(mutex_);
  entries_[entry.id] = entry;
  // Flushed (here, or by flush() before the transfer starts): a transfer that starts unjournaled
  // would be lost to a power cut.
  if (flushed) {
    write(entry);
  } else {
    journal_->recordUnflushed(entry);
  }
}

void DownloadJournalRecorder::progressed(int64_t id, const std::optional<URLSessionResumeData>& body,
                                         int64_t unixSeconds) {
  if (!journal_ || !body) return;
  MutexLock lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end() || found->second.stage != Stage::transferring) return;
  DownloadJournalEntry& entry = found->second;
  const bool sameBody = entry.body.bodyPath == body->bodyPath && entry.body.entityTag == body->entityTag &&
                        entry.body.lastModified == body->lastModified && entry.body.entityURL == body->entityURL &&
                        entry.body.expectedBytes == body->expectedBytes;
  if (sameBody && entry.updatedAt == unixSeconds) return;
  entry.body = *body;
  entry.updatedAt = unixSeconds;
  if (sameBody) {
    // Only the size and the time: a recovery reads the size from the body's file anyway.
    journal_->recordProgress(entry);
  } else {
    // Flushed: a later process must resume the file and entity this transfer now writes.
    write(entry);
  }
}

void DownloadJournalRecorder::streamStored(int64_t id, const std::vector<std::string>& stored, int64_t unixSeconds) {
  if (!journal_) return;
  MutexLock lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end() || found->second.stage != Stage::transferring) return;
  DownloadJournalEntry& entry = found->second;
  // The playlist's body is gone once the stream has begun: a recovery fetches the playlists again.
  entry.body = URLSessionResumeData{};
  entry.isStream = true;
  entry.streamStored = stored;
  entry.updatedAt = unixSeconds;
  write(entry);
}

void DownloadJournalRecorder::pausedOrResumed(int64_t id, bool paused,
                                              const std::optional<URLSessionResumeData>& body) {
  if (!journal_) return;
  MutexLock lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end() || found->second.stage != Stage::transferring) return;
  found->second.paused = paused;
  if (body) found->second.body = *body;
  write(found->second);
}

void DownloadJournalRecorder::finished(int64_t id, const FileClaim& placedFile) {
  if (!journal_) return;
  MutexLock lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return;
  DownloadJournalEntry& entry = found->second;
  entry.stage = Stage::finished;
  entry.body = URLSessionResumeData{};
  entry.finishedPath = placedFile.url().path();
  entry.finishedIdentity = placedFile.identity();
  // Flushed: lost to a power cut, the entry would name a body that is gone, the download would
  // start again and the placed file would stay for good.
  write(entry);
}

void DownloadJournalRecorder::saving(int64_t id) {
  if (!journal_) return;
  MutexLock lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end() || found->second.stage == Stage::saving) return;
  // Kept here only (it keeps the entry held when transfers are left for later): a later process
  // takes back a "saving" entry as it does a "finished" one, so the record would add nothing.
  found->second.stage = Stage::saving;
}

void DownloadJournalRecorder::assetRequested(int64_t id, const std::string& assetIdentifier, bool flushed) {
  if (!journal_) return;
  MutexLock lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return;
  found->second.stage = Stage::saving;
  found->second.assetIdentifier = assetIdentifier;
  saved_.erase(id);
  // Flushed before the block commits (here, or by flush() for the records of a group of saves):
  // an asset committed with no record of it would be saved a second time by a later process.
  if (flushed) {
    write(found->second);
  } else {
    journal_->recordUnflushed(found->second);
  }
}

void DownloadJournalRecorder::flush() {
  if (journal_) journal_->flush();
}

void DownloadJournalRecorder::assetSaved(int64_t id) {
  if (!journal_) return;
  MutexLock lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end() || found->second.assetIdentifier.empty()) return;
  saved_.insert(id);
}

std::optional<std::string> DownloadJournalRecorder::savedAsset(int64_t id) {
  MutexLock lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end() || saved_.count(id) == 0) return std::nullopt;
  return found->second.assetIdentifier;
}

void DownloadJournalRecorder::ended(int64_t id) {
  if (!journal_) return;
  MutexLock lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return;
  // Once its asset is in the library, an entry a power cut brings back only has its end told
  // again (the asset is found, not made twice); any other must not come back (a cancelled
  // download would resume, a failed save be tried again).
  const bool settled = saved_.erase(id) != 0;
  entries_.erase(found);
  if (settled) {
    journal_->removeSettled(id);
  } else {
    journal_->remove(id);
  }
}

void DownloadJournalRecorder::leaveTransfersForLater() {
  if (!journal_) return;
  MutexLock lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.stage != Stage::transferring) {
      ++it;
      continue;
    }
    journal_->letGo(it->first);
    it = entries_.erase(it);
  }
}

std::vector<DownloadJournalEntry> DownloadJournalRecorder::takeBack() {
  if (!journal_) return {};
  MutexLock lock(mutex_);
  auto taken = journal_->takeUnheld();
  for (const auto& entry : taken) {
    entries_[entry.id] = entry;
    saved_.erase(entry.id);
  }
  return taken;
}

void DownloadJournalRecorder::letGo(int64_t id) {
  if (!journal_) return;
  MutexLock lock(mutex_);
  if (entries_.erase(id) == 0) return;
  journal_->letGo(id);
}

void DownloadJournalRecorder::retaken(const DownloadJournalEntry& entry) {
  if (!journal_) return;
  MutexLock lock(mutex_);
  entries_[entry.id] = entry;
  saved_.erase(entry.id);
  write(entry);
}

}  // namespace nuvrel
