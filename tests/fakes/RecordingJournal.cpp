// SPDX-License-Identifier: MIT
#include "fakes/RecordingJournal.h"

namespace nuvrel {

// Keeps journal entries in a map by id, next to a set of the ids held by this journal, and logs
// calls as text. The three record methods store the entry and hold its id; `letGo` gives up the
// hold but keeps the entry, and `takeUnheld` claims what nobody holds. Callbacks run before the
// mutex is taken, so they may query the journal and still see the state before the write.
void RecordingJournal::record(const DownloadJournalEntry& entry) {
  if (onRecord) onRecord(entry);
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("record " + std::to_string(entry.id));
  entries_[entry.id] = entry;
  held_.insert(entry.id);
}

// Stores the entry at once, just as `record` does; only the logged name differs.
void RecordingJournal::recordUnflushed(const DownloadJournalEntry& entry) {
  if (onRecord) onRecord(entry);
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("recordUnflushed " + std::to_string(entry.id));
  entries_[entry.id] = entry;
  held_.insert(entry.id);
}

void RecordingJournal::flush() {
  // Within the callback `flushes()` does not yet count this flush.
  if (onFlush) onFlush();
  std::lock_guard<std::mutex> lock(mutex_);
  ++flushes_;
}

int RecordingJournal::flushes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flushes_;
}

void RecordingJournal::recordProgress(const DownloadJournalEntry& entry) {
  if (onRecord) onRecord(entry);
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("recordProgress " + std::to_string(entry.id));
  entries_[entry.id] = entry;
  held_.insert(entry.id);
}

void RecordingJournal::remove(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("remove " + std::to_string(id));
  // Only a held entry is deleted. After "record 7", "letGo 7", "remove 7" the entry is still
  // there, though the call was logged.
  if (held_.erase(id) != 0) entries_.erase(id);
}

void RecordingJournal::removeSettled(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("removeSettled " + std::to_string(id));
  if (held_.erase(id) != 0) entries_.erase(id);
}

void RecordingJournal::letGo(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("letGo " + std::to_string(id));
  held_.erase(id);
}

std::optional<int64_t> RecordingJournal::highestId() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  // The map is sorted by id, so its last key is the highest, whether held or not.
  return entries_.rbegin()->first;
}

std::vector<DownloadJournalEntry> RecordingJournal::takeUnheld() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<DownloadJournalEntry> taken;
  for (const auto& [id, entry] : entries_) {
    // With entries 3, 4 and 5, where 3 is held here and 4 elsewhere, only 5 is taken. Taking it
    // holds it, so a second call yields nothing.
    if (held_.count(id) != 0 || heldElsewhere_.count(id) != 0) continue;
    held_.insert(id);
    taken.push_back(entry);
  }
  return taken;
}

bool RecordingJournal::namesBody(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, entry] : entries_) {
    if (entry.body.bodyPath == path) return true;
  }
  return false;
}

// Neither logs a call nor runs `onRecord`, and does not hold the id, so setting up a test leaves
// no trace in `calls()`.
void RecordingJournal::leave(const DownloadJournalEntry& entry, bool heldElsewhere) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[entry.id] = entry;
  if (heldElsewhere) heldElsewhere_.insert(entry.id);
}

std::map<int64_t, DownloadJournalEntry> RecordingJournal::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

std::vector<std::string> RecordingJournal::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void RecordingJournal::clearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

}  // namespace nuvrel
