#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/DownloadJournal.h"
#include "platform/Log.h"
#include "platform/ThreadAnnotations.h"
#include "platform/posix/FileDescriptor.h"

namespace nuvrel {

// The download journal as a folder, "Journal" in the app's data folder: one folder per entry,
// named after its id, holding one small JSON file. A write is atomic (a new file flushed, then
// renamed over the old one, then the entry's folder flushed; the journal folder too after the
// entry's folder is made); an entry that ends takes its file and its folder with it, so a journal
// with nothing in it leaves no file behind.
//
// Holds: the process that runs an entry holds flock(LOCK_EX) on the entry's folder; the kernel
// drops it with the process, so a later process takes back exactly the entries nobody runs,
// with no process id guessed (as the documents' claims do, LocalFileClaim).
//
// An entry whose file cannot be read as one is set aside (moved to "Journal/Damaged") with one
// log line. Opening drops the entries nobody holds that were last written longer than `maxAge`
// ago, with the files they name (the body; the finished file while it is still the one
// recorded).
class FolderDownloadJournal final : public DownloadJournal {
 public:
  static constexpr const char* kFolderName = "Journal";
  static constexpr std::chrono::hours kDefaultMaxAge{24 * 7};

  struct Options {
    std::filesystem::path dataFolder;
    std::shared_ptr<LogSink> log;
    std::function<int64_t()> unixSeconds;
    std::chrono::seconds maxAge = kDefaultMaxAge;
  };

  explicit FolderDownloadJournal(Options options);
  ~FolderDownloadJournal() override;

  const std::filesystem::path& folder() const { return folder_; }

  void record(const DownloadJournalEntry& entry) override EXCLUDES(mutex_);
  void remove(int64_t id) override EXCLUDES(mutex_);
  void removeSettled(int64_t id) override EXCLUDES(mutex_);
  void letGo(int64_t id) override EXCLUDES(mutex_);
  std::optional<int64_t> highestId() override EXCLUDES(mutex_);
  std::vector<DownloadJournalEntry> takeUnheld() override EXCLUDES(mutex_);
  bool namesBody(const std::string& path) override EXCLUDES(mutex_);

  // The entry's text, and back; nothing for a text that is no entry.
  static std::string encode(const DownloadJournalEntry& entry);
  static std::optional<DownloadJournalEntry> decode(const std::string& text);
  // Whether `entry` is transferring into the file at `path`.
  static bool isBodyOf(const DownloadJournalEntry& entry, const std::string& path);
  // Removes the files an expired entry names: its body, and the finished file while it is still
  // the one recorded (never one put there since).
  static void removeFilesOf(const DownloadJournalEntry& entry);
  // Sets `entry.body` as its file stands on disk now (the process that wrote it may have written
  // more since it last journaled it; a body that is gone starts from zero).
  static void measureBody(DownloadJournalEntry& entry);

 private:
  enum class Read { entry, missing, damaged };
  std::filesystem::path entryFolder(int64_t id) const;
  // Holds the folder of `id` (made when `make`), true when this object holds it now.
  bool hold(int64_t id, bool make) REQUIRES(mutex_);
  void release(int64_t id) REQUIRES(mutex_);
  Read read(int64_t id, DownloadJournalEntry& entry) REQUIRES(mutex_);
  // Drops the entry; `durably`: flushed, so that no power cut brings it back.
  void drop(int64_t id, bool durably = true) REQUIRES(mutex_);
  std::vector<int64_t> ids() const;
  void dropExpired() REQUIRES(mutex_);
  void log(const std::string& line);

  const Options options_;
  const std::filesystem::path folder_;
  Mutex mutex_;
  std::map<int64_t, FileDescriptor> held_ GUARDED_BY(mutex_);
  // Entry folders this object made whose name the journal folder has not been flushed with yet.
  std::set<int64_t> unflushedFolders_ GUARDED_BY(mutex_);
};

}  // namespace nuvrel
