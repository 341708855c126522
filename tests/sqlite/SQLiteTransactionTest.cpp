#include "platform/sqlite/SQLiteTransaction.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/sqlite/SQLiteConnection.h"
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

}  // namespace
}  // namespace nuvrel
