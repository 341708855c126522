// SPDX-License-Identifier: MIT
#include "platform/sqlite/OrphanFileSweep.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/FileDescriptor.h"
#include "platform/posix/FileDescriptorIO.h"
#include "platform/sqlite/SQLiteStatement.h"
#include "platform/sqlite/SQLiteTransaction.h"

namespace nuvrel {

OrphanFileSweep::OrphanFileSweep(const AssetStore& store, const PlacementJournal& journal,
                                 std::chrono::milliseconds busyTimeout)
    : store_(store), journal_(journal), busyTimeout_(busyTimeout) {}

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

  // Only the files of assets whose file is in Assets: an asset filed in its album folders may
  // have left its waiting copy there when a crash came after its COMMIT.
  std::set<std::string> known;
  SQLiteStatement names(connection, "SELECT file_name FROM assets WHERE layout IN (0, 1)");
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
  sweepJournal(connection);
  // The sweep only reads rows: it held the write lock to keep other writers out.
  writeLock->rollback();
}

void OrphanFileSweep::sweepJournal(SQLiteConnection& connection) const {
  const auto entries = journal_.entries();
  if (entries.empty()) return;
  SQLiteStatement named(connection, "SELECT 1 FROM album_assets WHERE file_path = ?1");
  std::set<std::string> folders;
  for (const auto& entry : entries) {
    named.reset();
    if (named.bind(1, entry.path).step()) continue;
    struct stat status {};
    if (::lstat(entry.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_dev != entry.device ||
        status.st_ino != entry.inode) {
      continue;  // never placed, or no longer the file that was being placed
    }
    if (::unlink(entry.path.c_str()) == 0) folders.insert(entry.path.substr(0, entry.path.find_last_of('/')));
  }
  for (const auto& folder : folders) FileDescriptorIO::syncFolder(folder.c_str());
  journal_.clear();
}

}  // namespace nuvrel
