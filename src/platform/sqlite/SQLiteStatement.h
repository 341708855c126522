// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace nuvrel {

class SQLiteConnection;

// One prepared statement. Every value is bound as a parameter; failures throw
// SQLiteConnection::Failure like the connection's own calls.
class SQLiteStatement {
 public:
  SQLiteStatement(sqlite3* db, const std::string& sql);
  // The connection's kept statement of `sql` (prepared once per connection), reset when this
  // object ends; a statement of its own while the kept one is in use.
  SQLiteStatement(SQLiteConnection& connection, const std::string& sql);
  ~SQLiteStatement();
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;

  // Parameters are numbered from 1.
  SQLiteStatement& bind(int index, const std::string& text);
  SQLiteStatement& bind(int index, int64_t value);
  SQLiteStatement& bind(int index, double value);

  // Runs to the next row: true when a row is there, false when the statement is done.
  bool step();
  // Steps a statement that yields no rows.
  void run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  std::string text(int column) const;
  int64_t integer(int column) const;
  double real(int column) const;

 private:
  void check(int resultCode) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  SQLiteConnection* lender_ = nullptr;  // set when stmt_ is the connection's kept statement
  std::string sql_;
};

}  // namespace nuvrel
