// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/DownloadJournal.h"

namespace nuvrel {

// A download journal in memory that logs every call in order ("record 7", "recordProgress 7",
// "remove 7", "removeSettled 7", "letGo 7"), for tests of who writes what when. `heldElsewhere` plays entries a live process
// of its own runs. Safe from any thread; `onRecord` runs inside `record`, before the write.
class RecordingJournal final : public DownloadJournal {
 public:
  void record(const DownloadJournalEntry& entry) override;
  void recordProgress(const DownloadJournalEntry& entry) override;
  // Logged as "recordUnflushed 7"; flushes are counted apart (flushes()).
  void recordUnflushed(const DownloadJournalEntry& entry) override;
  void flush() override;
  void remove(int64_t id) override;
  void removeSettled(int64_t id) override;
  void letGo(int64_t id) override;
  std::optional<int64_t> highestId() override;
  std::vector<DownloadJournalEntry> takeUnheld() override;
  bool namesBody(const std::string& path) override;

  // Puts `entry` in as an earlier process left it (held by nobody, or by another process).
  void leave(const DownloadJournalEntry& entry, bool heldElsewhere = false);
  std::map<int64_t, DownloadJournalEntry> entries() const;
  std::vector<std::string> calls() const;
  int flushes() const;
  void clearCalls();

  std::function<void(const DownloadJournalEntry&)> onRecord;
  std::function<void()> onFlush;  // runs inside `flush`

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, DownloadJournalEntry> entries_;
  std::set<int64_t> held_;
  std::set<int64_t> heldElsewhere_;
  std::vector<std::string> calls_;
  int flushes_ = 0;
};

}  // namespace nuvrel
