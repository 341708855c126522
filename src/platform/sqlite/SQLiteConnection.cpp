// SPDX-License-Identifier: MIT
#include "platform/sqlite/SQLiteConnection.h"

#include <sqlite3.h>

#include "platform/sqlite/SQLiteStatement.h"

namespace nuvrel {

// Opens a SQLite database and keeps its prepared statements in a map keyed by their exact SQL
// text. SQLiteStatement borrows an entry, marks it lent while it runs, and hands it back reset.
// The handle is opened without SQLite's own mutex, so callers must serialise their use of it. A
// non-OK result from opening, preparing or exec is thrown as Failure.
SQLiteConnection::SQLiteConnection(const std::string& path, std::chrono::milliseconds busyTimeout) {
  // The photo library serialises its use of the connection itself.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the detailed message; the text is
    // copied before the close frees it. The destructor does not run when a constructor throws, so
    // the handle has to be closed here.
    Failure failure{rc, db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw failure;
  }
  sqlite3_extended_result_codes(db_, 1);
  setBusyTimeout(busyTimeout);
}

SQLiteConnection::~SQLiteConnection() {
  // Statements go first: sqlite3_close_v2 keeps a connection alive for as long as it has
  // unfinalized statements.
  for (auto& [sql, cached] : statements_) sqlite3_finalize(cached.statement);
  sqlite3_close_v2(db_);
}

sqlite3_stmt* SQLiteConnection::borrowStatement(const std::string& sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &statement, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(statement);
      throw Failure{rc, sqlite3_errmsg(db_)};
    }
    found = statements_.emplace(sql, Cached{statement, false}).first;
  }
  // Two users of one statement would reset each other's rows. If a loop over a query runs the same
  // SQL inside its body, the inner use gets null here and SQLiteStatement prepares a private copy.
  if (found->second.lent) return nullptr;
  found->second.lent = true;
  return found->second.statement;
}

void SQLiteConnection::releaseStatement(const std::string& sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) return;
  // Reset, so that a kept statement holds no read transaction open and no value bound.
  sqlite3_reset(found->second.statement);
  sqlite3_clear_bindings(found->second.statement);
  found->second.lent = false;
}

void SQLiteConnection::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is copied into the Failure before sqlite3_free releases it.
    Failure failure{sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errmsg(db_)};
    sqlite3_free(message);
    throw failure;
  }
}

void SQLiteConnection::run(const std::string& sql) { SQLiteStatement(*this, sql).run(); }

std::string SQLiteConnection::queryText(const std::string& sql) {
  SQLiteStatement statement(*this, sql);
  // The text is copied out before the statement is handed back; a NULL in the first column also
  // reads as "".
  return statement.step() ? statement.text(0) : std::string();
}

void SQLiteConnection::setBusyTimeout(std::chrono::milliseconds timeout) {
  sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

// Autocommit is off from BEGIN until COMMIT or ROLLBACK, and comes back on when SQLite rolls back
// by itself, which is what SQLiteTransaction's destructor checks for.
bool SQLiteConnection::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

int64_t SQLiteConnection::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

void SQLiteConnection::disableCheckpointOnClose() {
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

}  // namespace nuvrel
