#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;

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
  // The first column of the first row of `sql`, as text ("" when there is no row).
  std::string queryText(const std::string& sql);
  void setBusyTimeout(std::chrono::milliseconds timeout);
  // True while a transaction is open on this connection.
  bool inTransaction() const;
  int64_t lastInsertRowId() const;
  // Keeps close from checkpointing, so that a damaged file is never written to.
  void disableCheckpointOnClose();
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace nuvrel
