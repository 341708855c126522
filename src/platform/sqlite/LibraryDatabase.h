// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/Error.h"
#include "platform/ThreadAnnotations.h"
#include "platform/sqlite/AssetStore.h"
#include "platform/sqlite/OrphanFileSweep.h"
#include "platform/sqlite/PlacementJournal.h"
#include "platform/sqlite/SQLiteConnection.h"
#include "platform/sqlite/VideosFolder.h"

namespace nuvrel {

// The library's files as one object: `Library.sqlite` (its schema, its version, the one
// connection to it), the `Assets` folder and the placement journal beside it, and the videos
// folder that the library stores. Opening makes what is missing, checks what
// is there before writing to it, and sweeps what a crash left. Never deletes, truncates or
// rebuilds an existing library; once the file is found damaged nothing more is read from or
// written to it.
//
// The connection is used by one thread at a time: every member but assets() and path() expects
// mutex() to be held.
class LibraryDatabase {
 public:
  using Failure = SQLiteConnection::Failure;

  // The videos folder for a library being made (or, with `replaceStored`, for this one from now
  // on, unless the stored one is that same directory); empty: <folder>/Videos. Stored in its
  // normal form (VideosFolder::normalForm).
  struct VideosChoice {
    std::string folder;
    bool replaceStored = false;
  };

  LibraryDatabase(std::string folder, std::chrono::milliseconds busyTimeout, VideosChoice videos);
  ~LibraryDatabase();
  LibraryDatabase(const LibraryDatabase&) = delete;
  LibraryDatabase& operator=(const LibraryDatabase&) = delete;

  Mutex& mutex() NUVREL_THREAD_ANNOTATION(lock_returned(mutex_)) { return mutex_; }
  const AssetStore& assets() const { return store_; }
  const std::string& path() const { return databasePath_; }
  const PlacementJournal& journal() const { return journal_; }
  const OrphanFileSweep& sweep() const { return sweep_; }
  // The videos folder the library stores: read when it opens.
  const VideosFolder& videos() const REQUIRES(mutex_) { return videos_; }

  // Opens the library unless it is open: null when it is usable. A busy library may free up,
  // so a failure to open is tried again at the next call; damage is kept for good.
  ErrorRef ensureOpen() REQUIRES(mutex_);
  // Null when the library is open and usable, else what keeps it from use.
  ErrorRef openError() const REQUIRES(mutex_);
  // The open connection: only after ensureOpen() gave null.
  SQLiteConnection& connection() REQUIRES(mutex_) { return *db_; }
  // The library's error for an SQLite failure; a failure that shows damage marks the file
  // damaged.
  ErrorRef fail(const Failure& failure) REQUIRES(mutex_);

  // Runs `body` on the open connection; an SQLite failure becomes the result. A transaction
  // that `body` began is rolled back by its SQLiteTransaction as the failure leaves it.
  template <typename Body>
  ErrorRef run(Body&& body) REQUIRES(mutex_) {
    if (ErrorRef error = ensureOpen()) return error;
    try {
      body(*db_);
      return nullptr;
    } catch (const Failure& failure) {
      return fail(failure);
    }
  }

 private:
  ErrorRef open() REQUIRES(mutex_);
  ErrorRef openOnce() REQUIRES(mutex_);
  ErrorRef lostDatabase() const;
  ErrorRef newerVersion(int version) const;
  ErrorRef inspect(SQLiteConnection& connection, int& version) const;
  ErrorRef prepareSchema(SQLiteConnection& connection) const;
  void storeVideosFolder(SQLiteConnection& connection) const;
  VideosFolder readVideosFolder(SQLiteConnection& connection) const;

  const std::string folder_;
  const std::string databasePath_;
  const std::chrono::milliseconds busyTimeout_;
  const VideosChoice videosChoice_;
  const AssetStore store_;
  const PlacementJournal journal_;
  const OrphanFileSweep sweep_;
  const std::string chosenVideos_;

  Mutex mutex_;
  std::unique_ptr<SQLiteConnection> db_ GUARDED_BY(mutex_);
  ErrorRef openError_ GUARDED_BY(mutex_);
  ErrorRef damage_ GUARDED_BY(mutex_);
  VideosFolder videos_ GUARDED_BY(mutex_);
};

}  // namespace nuvrel
