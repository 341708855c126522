// SPDX-License-Identifier: MIT
#include "platform/sqlite/SQLiteTransaction.h"

namespace nuvrel {

SQLiteTransaction::SQLiteTransaction(SQLiteConnection& connection, Behavior behavior) : connection_(connection) {
  connection_.run(behavior == Behavior::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

SQLiteTransaction::~SQLiteTransaction() {
  // SQLite may have ended the transaction itself (after some I/O errors and a full disk).
  if (ended_ || !connection_.inTransaction()) return;
  try {
    connection_.run("ROLLBACK");
  } catch (const SQLiteConnection::Failure&) {
    // Ending the connection's transaction is all that is left to try.
  }
}

void SQLiteTransaction::commit() {
  connection_.run("COMMIT");
  ended_ = true;
}

void SQLiteTransaction::rollback() {
  connection_.run("ROLLBACK");
  ended_ = true;
}

}  // namespace nuvrel
