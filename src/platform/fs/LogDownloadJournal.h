// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/DownloadJournal.h"
#include "platform/Log.h"
#include "platform/ThreadAnnotations.h"
#include "platform/fs/FolderDownloadJournal.h"
#include "platform/posix/FileDescriptor.h"

namespace nuvrel {

// The download journal as one log file per process, in the same "Journal" folder as the folder
// form (FolderDownloadJournal), which it reads too and writes for the entries it lets go.
//
// A process's log ("<pid>-<time>-<random>.log") is held with flock(LOCK_EX) for as long as the
// object lives; the kernel drops the lock with the process, so a later process takes back the
// entries of every log nobody holds. Records are appended in place, each self-checking (length,
// CRC-32, then an entry's text or an id's removal), so a torn tail left by a crash or a power cut
// is recognised and ignored; the last record of an id wins. Records of several threads share one
// fdatasync. The log is compacted (its live entries written to a new file renamed over it) once
// it has grown well past what they need, and removed once no entry is left in it (a journal with
// nothing in it leaves no file behind).
//
// Taking back moves what it takes (other logs' entries, folder-form entries) into this process's
// log, flushed once, then removes where they were; a crash in between leaves an id in two places,
// taken once. Opening drops the entries nobody holds that were last written longer than `maxAge`
// ago, with the files they name, as the folder form does.
//
// What this release cannot read is kept, never deleted: a log holding a record it cannot decode
// (a later release's, say), damage before its last record, or an entry naming a file outside the
// app's own folders is moved to "Journal/Damaged" once the rest of it has been taken back. A
// torn last record, which a crash or a power cut leaves, is only ignored.
//
// New ids are chosen under flock(LOCK_EX) on the journal folder and recorded in this process's
// log before the lock goes, so that two processes of the app are never given the same id.
class LogDownloadJournal final : public DownloadJournal {
 public:
  static constexpr const char* kLogSuffix = ".log";

  struct Options {
    std::filesystem::path dataFolder;
    std::shared_ptr<LogSink> log;
    std::function<int64_t()> unixSeconds;
    std::chrono::seconds maxAge = FolderDownloadJournal::kDefaultMaxAge;
    // Where bodies and finished files lie (see FolderDownloadJournal::Options).
    std::filesystem::path transfersFolder;
    std::filesystem::path documentsFolder;
    // Compacts once the log is past this size and holds more than `compactRatio` times what its
    // live entries need.
    int64_t compactAbove = 256 * 1024;
    int64_t compactRatio = 4;
    // Runs before each flush of the log, outside the lock (tests: to hold a flush while records
    // queue up behind it).
    std::function<void()> beforeFlush;
  };

  explicit LogDownloadJournal(Options options);
  ~LogDownloadJournal() override;
  LogDownloadJournal(const LogDownloadJournal&) = delete;
  LogDownloadJournal& operator=(const LogDownloadJournal&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // This process's log.
  std::filesystem::path logPath() const EXCLUDES(mutex_);
  // How many times the log has been flushed.
  int64_t flushes() const EXCLUDES(mutex_);

  void record(const DownloadJournalEntry& entry) override EXCLUDES(mutex_);
  void recordProgress(const DownloadJournalEntry& entry) override EXCLUDES(mutex_);
  void recordUnflushed(const DownloadJournalEntry& entry) override EXCLUDES(mutex_);
  void flush() override EXCLUDES(mutex_);
  void remove(int64_t id) override EXCLUDES(mutex_);
  void removeSettled(int64_t id) override EXCLUDES(mutex_);
  void letGo(int64_t id) override EXCLUDES(mutex_);
  std::optional<int64_t> highestId() override EXCLUDES(mutex_);
  int64_t reserveId(int64_t atLeast) override EXCLUDES(mutex_);
  std::vector<DownloadJournalEntry> takeUnheld() override EXCLUDES(mutex_);
  bool namesBody(const std::string& path) override EXCLUDES(mutex_);

  // What a log's text holds: its live entries by id (the last record of each wins), and how many
  // of its bytes were whole records (the rest, when any, a torn or damaged tail). A whole record
  // that cannot be decoded is passed over; the id it names, when it can be told, is in
  // `unreadable` (unless a later record of it was read) and none of its earlier records is among
  // the entries. `damaged`: something beyond a torn last record could not be read.
  struct Contents {
    std::map<int64_t, DownloadJournalEntry> entries;
    std::set<int64_t> unreadable;
    size_t wholeBytes = 0;
    bool damaged = false;
  };
  static Contents parse(const std::string& text);
  // One record: `entry`'s text, or the removal of `id`.
  static std::string entryRecord(const DownloadJournalEntry& entry);
  static std::string removalRecord(int64_t id);

 private:
  struct Own {
    DownloadJournalEntry entry;
    int64_t recordBytes = 0;
  };
  // What another process's log held when last read, and the file as it was then.
  struct Seen {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = -1;
    int64_t modified = 0;
    std::map<int64_t, DownloadJournalEntry> entries;
  };

  bool openLog() REQUIRES(mutex_);
  // Appends `record` (whole, or not at all): the sequence number a flush must reach to cover it.
  std::optional<uint64_t> append(const std::string& record, int64_t id) REQUIRES(mutex_);
  // Waits until a flush covers `sequence`, flushing itself when no other thread is.
  void awaitFlush(uint64_t sequence) REQUIRES(mutex_);
  void write(const DownloadJournalEntry& entry, bool durably) EXCLUDES(mutex_);
  void drop(int64_t id, bool durably) EXCLUDES(mutex_);
  void compactIfGrown() REQUIRES(mutex_);
  // Removes the log when it holds no entry (any more, once no flush uses it): true when it did.
  // The next record makes a new one.
  bool dropLogIfEmpty(bool durably) REQUIRES(mutex_);
  // Other processes' logs in the journal folder, by path.
  std::vector<std::filesystem::path> otherLogs() const REQUIRES(mutex_);
  // Another log's live entries, read again only when the file changed.
  const std::map<int64_t, DownloadJournalEntry>& seen(const std::filesystem::path& log) REQUIRES(mutex_);
  // The greatest id of the journal, of any process; nothing when it is empty.
  std::optional<int64_t> highestIdLocked() REQUIRES(mutex_);
  // Moves another process's dead log, which `log` names, into "Journal/Damaged", with a log line
  // saying why.
  void setAside(const std::filesystem::path& log, const std::string& why) REQUIRES(mutex_);
  void dropExpired() REQUIRES(mutex_);
  void log(const std::string& line);

  const Options options_;
  const std::filesystem::path folder_;
  // The folder form: read for what the current release left, written for entries let go.
  FolderDownloadJournal folders_;

  mutable Mutex mutex_;
  std::condition_variable_any flushed_;
  std::filesystem::path path_ GUARDED_BY(mutex_);
  FileDescriptor fd_ GUARDED_BY(mutex_);
  bool broken_ GUARDED_BY(mutex_) = false;
  // The log's name is in the journal folder on the disk.
  bool nameFlushed_ GUARDED_BY(mutex_) = false;
  int64_t size_ GUARDED_BY(mutex_) = 0;
  int64_t liveBytes_ GUARDED_BY(mutex_) = 0;
  uint64_t appended_ GUARDED_BY(mutex_) = 0;
  uint64_t flushedThrough_ GUARDED_BY(mutex_) = 0;
  // The furthest record a thread has waited for a flush to cover.
  uint64_t awaitedThrough_ GUARDED_BY(mutex_) = 0;
  bool flushing_ GUARDED_BY(mutex_) = false;
  int64_t flushes_ GUARDED_BY(mutex_) = 0;
  std::map<int64_t, Own> own_ GUARDED_BY(mutex_);
  std::map<std::filesystem::path, Seen> seen_ GUARDED_BY(mutex_);
};

}  // namespace nuvrel
