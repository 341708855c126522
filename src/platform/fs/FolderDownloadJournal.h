// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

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
// An entry whose file cannot be read as one, or that names a file outside the app's own folders,
// is set aside (moved to "Journal/Damaged") with one log line; a name in the journal folder that
// looks like an entry's but names no id is skipped, with one log line. Opening drops the entries nobody holds that were
// last written longer than `maxAge` ago, with the files they name (the body; the finished file
// while it is still the one recorded).
//
// The journal acts only on files in the app's own folders: a body in the transfer service's
// folder, a finished file in the documents directory, each compared by what the folder is (its
// canonical path), not by how the entry spells it.
class FolderDownloadJournal final : public DownloadJournal {
 public:
  static constexpr const char* kFolderName = "Journal";
  static constexpr std::chrono::hours kDefaultMaxAge{24 * 7};

  struct Options {
    std::filesystem::path dataFolder;
    std::shared_ptr<LogSink> log;
    std::function<int64_t()> unixSeconds;
    std::chrono::seconds maxAge = kDefaultMaxAge;
    // Where bodies and finished files lie; by default "Transfers" and "Documents" in the data
    // folder.
    std::filesystem::path transfersFolder;
    std::filesystem::path documentsFolder;
  };
  static constexpr const char* kDamagedFolderName = "Damaged";
  // The folder of the documents directory that holds each stream's folder, named by its id (the
  // engine's; an expired stream's folder goes with its entry).
  static constexpr const char* kStreamsFolderName = ".streams";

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
  // the one recorded (never one put there since), and a stream's folder; never a file outside the
  // app's own folders.
  void removeFilesOf(const DownloadJournalEntry& entry);
  // The first path of `entry` that lies outside the folder it belongs in, when it names one.
  std::optional<std::string> strayPathOf(const DownloadJournalEntry& entry) const;
  // Whether `path` names an entry directly in `folder` (the folder compared by its canonical
  // path) that is a regular file or nothing yet; never a symbolic link, ".", "..", or a folder.
  static bool liesIn(const std::string& path, const std::filesystem::path& folder);
  // Moves `file` into "Journal/Damaged" as `name` (with a number after it when that is taken):
  // where it went, or nothing when it could not be moved.
  std::optional<std::filesystem::path> setAside(const std::filesystem::path& file, const std::string& name);
  // The id an entry's folder is named after; nothing for any other name.
  static std::optional<int64_t> idFromName(std::string_view name);
  // Sets `entry.body` as its file stands on disk now (the process that wrote it may have written
  // more since it last journaled it; a body that is gone starts from zero).
  static void measureBody(DownloadJournalEntry& entry);

 private:
  // An entry, none (a folder an ended entry left), one set aside, or one that cannot be read and
  // could not be set aside (left where it is).
  enum class Read { entry, missing, damaged, unreadable };
  std::filesystem::path entryFolder(int64_t id) const;
  // Holds the folder of `id` (made when `make`), true when this object holds it now.
  bool hold(int64_t id, bool make) REQUIRES(mutex_);
  void release(int64_t id) REQUIRES(mutex_);
  Read read(int64_t id, DownloadJournalEntry& entry) REQUIRES(mutex_);
  // Drops the entry; `durably`: flushed, so that no power cut brings it back.
  void drop(int64_t id, bool durably = true) REQUIRES(mutex_);
  std::vector<int64_t> ids() EXCLUDES(skippedMutex_);
  void dropExpired() REQUIRES(mutex_);
  void log(const std::string& line);

  const Options options_;
  const std::filesystem::path folder_;
  const std::filesystem::path transfers_;
  const std::filesystem::path documents_;
  Mutex mutex_;
  std::map<int64_t, FileDescriptor> held_ GUARDED_BY(mutex_);
  // Entry folders this object made whose name the journal folder has not been flushed with yet.
  std::set<int64_t> unflushedFolders_ GUARDED_BY(mutex_);
  // Names skipped by ids(), each logged once.
  Mutex skippedMutex_;
  std::set<std::string> skipped_ GUARDED_BY(skippedMutex_);
};

}  // namespace nuvrel
