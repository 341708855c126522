// SPDX-License-Identifier: MIT
#pragma once

#include "platform/sqlite/SQLiteConnection.h"

namespace nuvrel {

// A transaction on one connection for the life of a scope: begun by the constructor, rolled
// back by the destructor unless it was committed (or rolled back) first, so that no failure
// or early return leaves the connection inside a transaction. Failures throw
// SQLiteConnection::Failure like the connection's own calls.
class SQLiteTransaction {
 public:
  enum class Behavior {
    deferred,   // BEGIN: locks are taken as the statements need them
    immediate,  // BEGIN IMMEDIATE: the write lock is taken at once (waiting up to the busy timeout)
  };

  explicit SQLiteTransaction(SQLiteConnection& connection, Behavior behavior = Behavior::deferred);
  ~SQLiteTransaction();
  SQLiteTransaction(const SQLiteTransaction&) = delete;
  SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;

  // Throws when COMMIT fails; whatever of the transaction is still open then is rolled back by
  // the destructor.
  void commit();
  // Rolls back now, reporting a failure (the destructor cannot).
  void rollback();

 private:
  SQLiteConnection& connection_;
  bool ended_ = false;
};

}  // namespace nuvrel
