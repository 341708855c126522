// SPDX-License-Identifier: MIT
#include "platform/sqlite/SQLiteStatement.h"

#include <sqlite3.h>

#include "platform/sqlite/SQLiteConnection.h"

namespace nuvrel {

// Wraps one prepared statement from binding through stepping to reading columns, turning SQLite
// error codes into thrown Failures. A statement is either owned, and finalized at the end, or
// borrowed from a SQLiteConnection and handed back; `lender_` tells which. Column values are
// meaningful only after step() has returned true and before the next step or reset.
SQLiteStatement::SQLiteStatement(sqlite3* db, const std::string& sql) : db_(db) {
  check(sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr));
}

SQLiteStatement::SQLiteStatement(SQLiteConnection& connection, const std::string& sql) : db_(connection.handle()) {
  stmt_ = connection.borrowStatement(sql);
  if (stmt_ != nullptr) {
    lender_ = &connection;
    // The SQL text is the key under which the destructor hands the statement back.
    sql_ = sql;
    return;
  }
  check(sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr));
}

SQLiteStatement::~SQLiteStatement() {
  // A borrowed statement must not be finalized here: the connection's map still points to it and
  // finalizes it on close.
  if (lender_ != nullptr) {
    lender_->releaseStatement(sql_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

void SQLiteStatement::check(int resultCode) const {
  if (resultCode != SQLITE_OK && resultCode != SQLITE_ROW && resultCode != SQLITE_DONE) {
    throw SQLiteConnection::Failure{resultCode, sqlite3_errmsg(db_)};
  }
}

// SQLITE_TRANSIENT makes SQLite take its own copy, so `text` may be a temporary.
SQLiteStatement& SQLiteStatement::bind(int index, const std::string& text) {
  // The length is passed, so that text holding NUL bytes is kept whole.
  check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  return *this;
}

SQLiteStatement& SQLiteStatement::bind(int index, int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

SQLiteStatement& SQLiteStatement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

bool SQLiteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // With sqlite3_prepare_v2 the step result is already the specific error code.
  throw SQLiteConnection::Failure{rc, sqlite3_errmsg(db_)};
}

void SQLiteStatement::run() {
  // Rows that do turn up are stepped over and dropped, so the statement runs to completion.
  while (step()) {
  }
}

void SQLiteStatement::reset() {
  // sqlite3_reset alone keeps the old bindings; clearing sets them to NULL, so each parameter has
  // to be bound again. Its result is ignored because it only repeats a failure that step() has
  // already thrown.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string SQLiteStatement::text(int column) const {
  // The pointer is fetched before the size, since fetching may convert the value: an integer 42
  // becomes the two bytes "42". NULL and a zero-length blob both give a null pointer, hence an
  // empty string.
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  return data == nullptr ? std::string() : std::string(data, static_cast<size_t>(size));
}

// A NULL column reads as 0, so it cannot be told from a stored zero.
int64_t SQLiteStatement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double SQLiteStatement::real(int column) const { return sqlite3_column_double(stmt_, column); }

}  // namespace nuvrel
