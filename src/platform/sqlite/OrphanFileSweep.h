#pragma once

#include <chrono>

#include "platform/sqlite/AssetStore.h"
#include "platform/sqlite/SQLiteConnection.h"

namespace nuvrel {

// Recovery after a crash: removes the asset files that have no row, which is what a crash
// between placing a file and committing its row leaves. Run when a library opens.
class OrphanFileSweep {
 public:
  // `busyTimeout` is the connection's usual timeout, put back after the sweep's own attempt.
  OrphanFileSweep(const AssetStore& store, std::chrono::milliseconds busyTimeout);

  // Only with the write lock held, since other processes place their files inside their write
  // transactions; skipped when another process holds it now. Throws SQLiteConnection::Failure.
  void run(SQLiteConnection& connection) const;

 private:
  const AssetStore& store_;
  const std::chrono::milliseconds busyTimeout_;
};

}  // namespace nuvrel
