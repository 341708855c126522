// SPDX-License-Identifier: MIT
#include "platform/sqlite/SQLiteTransaction.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/sqlite/SQLiteConnection.h"
#include "platform/sqlite/SQLiteStatement.h"
#include "support/TemporaryDirectory.h"

namespace nuvrel {
namespace {

using Behavior = SQLiteTransaction::Behavior;
using Failure = SQLiteConnection::Failure;

class SQLiteTransactionTest : public ::testing::Test {
 protected:
  SQLiteTransactionTest() {
    db.exec("PRAGMA foreign_keys = ON");
    db.exec("CREATE TABLE notes (text TEXT)");
    db.exec("CREATE TABLE parents (id INTEGER PRIMARY KEY)");
    db.exec(
        "CREATE TABLE children (parent INTEGER REFERENCES parents (id) DEFERRABLE INITIALLY DEFERRED)");
  }

  std::string path() const { return (temp.path() / "test.sqlite").string(); }
  int64_t count(const std::string& table) { return std::stoll(db.queryText("SELECT count(*) FROM " + table)); }

  TemporaryDirectory temp{"nuvrel-transaction"};
  SQLiteConnection db{path(), std::chrono::milliseconds(0)};
};

TEST_F(SQLiteTransactionTest, RowsStayOnlyWhenCommitted) {
  struct Case {
    const char* name;
    std::function<void(SQLiteTransaction&)> end;
    int64_t rowsKept;
  };
  const Case cases[] = {
      {"left to its destructor", [](SQLiteTransaction&) {}, 0},
      {"rolled back", [](SQLiteTransaction& t) { t.rollback(); }, 0},
      {"left by an exception", [](SQLiteTransaction&) { throw Failure{SQLITE_ERROR, "thrown"}; }, 0},
      {"committed", [](SQLiteTransaction& t) { t.commit(); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.exec("DELETE FROM notes");
    for (Behavior behavior : {Behavior::deferred, Behavior::immediate}) {
      try {
        SQLiteTransaction transaction(db, behavior);
        EXPECT_TRUE(db.inTransaction());
        db.exec("INSERT INTO notes VALUES ('a')");
        c.end(transaction);
      } catch (const Failure&) {
      }
      EXPECT_FALSE(db.inTransaction());
    }
    EXPECT_EQ(count("notes"), c.rowsKept * 2);
  }
}

TEST_F(SQLiteTransactionTest, ImmediateTakesTheWriteLockAtOnceDeferredDoesNot) {
  SQLiteConnection other(path(), std::chrono::milliseconds(0));
  {
    SQLiteTransaction deferred(db);
    SQLiteTransaction otherWriter(other, Behavior::immediate);
    otherWriter.rollback();
  }
  {
    SQLiteTransaction immediate(db, Behavior::immediate);
    try {
      SQLiteTransaction otherWriter(other, Behavior::immediate);
      ADD_FAILURE() << "a second writer began while the first held the lock";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.resultCode & 0xFF, SQLITE_BUSY) << failure.message;
    }
    EXPECT_FALSE(other.inTransaction());
  }
  // The lock went with the transaction.
  SQLiteTransaction otherWriter(other, Behavior::immediate);
  otherWriter.commit();
}

TEST_F(SQLiteTransactionTest, AFailedCommitIsReportedAndWhatItLeftOpenIsRolledBack) {
  {
    SQLiteTransaction transaction(db);
    db.exec("INSERT INTO notes VALUES ('a')");
    // A deferred key is checked at COMMIT, which fails and leaves the transaction open.
    db.exec("INSERT INTO children VALUES (7)");
    try {
      transaction.commit();
      ADD_FAILURE() << "the commit of a row with a missing parent succeeded";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.resultCode, SQLITE_CONSTRAINT_FOREIGNKEY) << failure.message;
    }
    EXPECT_TRUE(db.inTransaction());
  }
  EXPECT_FALSE(db.inTransaction());
  EXPECT_EQ(count("notes"), 0);
  EXPECT_EQ(count("children"), 0);
}

// A connection keeps the statements it is asked for: a kept statement is the same one the next
// time, never lent to two users at once, and left reset (no read open, no value bound), so that
// another connection can still write and check the file.
TEST_F(SQLiteTransactionTest, KeptStatementsAreReusedOneUserAtATimeAndLeftReset) {
  db.exec("INSERT INTO notes VALUES ('a'), ('b')");
  const std::string sql = "SELECT text FROM notes WHERE text >= ?1 ORDER BY text";
  sqlite3_stmt* first = db.borrowStatement(sql);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(db.borrowStatement(sql), nullptr);  // lent already
  db.releaseStatement(sql);
  EXPECT_EQ(db.borrowStatement(sql), first);
  db.releaseStatement(sql);

  {
    SQLiteStatement outer(db, sql);
    outer.bind(1, std::string("a"));
    ASSERT_TRUE(outer.step());
    EXPECT_EQ(outer.text(0), "a");
    // The same text while the kept statement is mid-way: a statement of its own.
    SQLiteStatement inner(db, sql);
    inner.bind(1, std::string("b"));
    ASSERT_TRUE(inner.step());
    EXPECT_EQ(inner.text(0), "b");
    ASSERT_TRUE(outer.step());
    EXPECT_EQ(outer.text(0), "b");
  }
  // Left after one row of two: had it stayed open, its read would block the checkpoint below.
  SQLiteConnection other(path(), std::chrono::milliseconds(0));
  other.exec("PRAGMA journal_mode = WAL");
  {
    SQLiteStatement stopped(db, sql);
    stopped.bind(1, std::string("a"));
    ASSERT_TRUE(stopped.step());
  }
  EXPECT_FALSE(db.inTransaction());
  other.exec("INSERT INTO notes VALUES ('c')");
  EXPECT_EQ(other.queryText("PRAGMA wal_checkpoint(TRUNCATE)"), "0");  // not busy
  // Nothing bound is left over: an unbound parameter is NULL, and matches no row.
  SQLiteStatement unbound(db, sql);
  EXPECT_FALSE(unbound.step());
  // A text that does not prepare fails as before.
  EXPECT_THROW(SQLiteStatement(db, "SELECT nonsense FROM"), Failure);
}

}  // namespace
}  // namespace nuvrel
