// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>

#include "platform/sqlite/AssetStore.h"
#include "platform/sqlite/PlacementJournal.h"
#include "platform/sqlite/SQLiteConnection.h"

namespace nuvrel {

// Recovery after a crash: removes the files that the library was placing and that no row
// names, which is what a crash between placing a file and committing its row leaves: asset
// files in Assets (by their names, which only the library makes), and files in album folders
// that the placement journal lists with their identity. Run when a library opens. A file of the
// user's is never among them.
class OrphanFileSweep {
 public:
  // `busyTimeout` is the connection's usual timeout, put back after the sweep's own attempt.
  OrphanFileSweep(const AssetStore& store, const PlacementJournal& journal, std::chrono::milliseconds busyTimeout);

  // Only with the write lock held, since other processes place their files inside their write
  // transactions; skipped when another process holds it now. Throws SQLiteConnection::Failure.
  void run(SQLiteConnection& connection) const;
  // The journal's part alone, inside a write transaction the caller holds: what a crashed
  // process left in it must be dealt with before the journal is used (and cleared) again.
  void sweepJournal(SQLiteConnection& connection) const;

 private:
  const AssetStore& store_;
  const PlacementJournal& journal_;
  const std::chrono::milliseconds busyTimeout_;
};

}  // namespace nuvrel
