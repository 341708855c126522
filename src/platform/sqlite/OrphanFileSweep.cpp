#include "platform/sqlite/OrphanFileSweep.h"

#include <sqlite3.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/sqlite/SQLiteStatement.h"
#include "platform/sqlite/SQLiteTransaction.h"

namespace nuvrel {

OrphanFileSweep::OrphanFileSweep(const AssetStore& store, std::chrono::milliseconds busyTimeout)
    : store_(store), busyTimeout_(busyTimeout) {}

void OrphanFileSweep::run(SQLiteConnection& connection) const {
  connection.setBusyTimeout(std::chrono::milliseconds(0));
  std::optional<SQLiteTransaction> writeLock;
  try {
    writeLock.emplace(connection, SQLiteTransaction::Behavior::immediate);
  } catch (const SQLiteConnection::Failure& failure) {
    connection.setBusyTimeout(busyTimeout_);
    if ((failure.resultCode & 0xFF) == SQLITE_BUSY) return;
    throw;
  }
  connection.setBusyTimeout(busyTimeout_);

  std::set<std::string> known;
  SQLiteStatement names(connection.handle(), "SELECT file_name FROM assets");
  while (names.step()) known.insert(names.text(0));
  std::vector<std::string> entries, files;
  bool removed = false;
  if (!store_.list(entries, files)) {
    for (const auto& name : files) {
      if (AssetStore::isAssetFileName(name) && known.count(name) == 0) {
        store_.remove(name);
        removed = true;
      }
    }
  }
  if (removed) store_.syncDirectory();
  // The sweep only reads rows: it held the write lock to keep other writers out.
  writeLock->rollback();
}

}  // namespace nuvrel
