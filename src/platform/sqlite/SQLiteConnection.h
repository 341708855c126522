// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <map>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace nuvrel {

// A connection to one database file. Calls throw `Failure` on any SQLite error; the photo
// library turns it into an Error at its boundary.
class SQLiteConnection {
 public:
  struct Failure {
    int resultCode;  // extended result code
    std::string message;
  };

  // Opens (creating when missing) the database at `path`; throws Failure.
  SQLiteConnection(const std::string& path, std::chrono::milliseconds busyTimeout);
  ~SQLiteConnection();
  SQLiteConnection(const SQLiteConnection&) = delete;
  SQLiteConnection& operator=(const SQLiteConnection&) = delete;

  void exec(const std::string& sql);
  // Runs one statement that yields no rows, prepared once per connection (BEGIN, COMMIT...).
  void run(const std::string& sql);
  // The first column of the first row of `sql`, as text ("" when there is no row).
  std::string queryText(const std::string& sql);
  void setBusyTimeout(std::chrono::milliseconds timeout);
  // True while a transaction is open on this connection.
  bool inTransaction() const;
  int64_t lastInsertRowId() const;
  // Keeps close from checkpointing, so that a damaged file is never written to.
  void disableCheckpointOnClose();
  sqlite3* handle() const { return db_; }

  // The connection's prepared statement of `sql`, prepared on first use and kept until the
  // connection closes; null while that statement is in use already (the caller then prepares
  // one of its own). Handed back with `release`. Used through SQLiteStatement.
  sqlite3_stmt* borrowStatement(const std::string& sql);
  void releaseStatement(const std::string& sql);

 private:
  struct Cached {
    sqlite3_stmt* statement = nullptr;
    bool lent = false;
  };
  sqlite3* db_ = nullptr;
  std::map<std::string, Cached, std::less<>> statements_;
};

}  // namespace nuvrel
