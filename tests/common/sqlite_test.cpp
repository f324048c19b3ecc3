#include <gtest/gtest.h>

#include <array>
#include <string>

#include "quarn/common/sqlite.hpp"
#include "test_support.hpp"

namespace quarn::sqlite {
namespace {

TEST(Sqlite, ForeignKeysAreOnForEveryConnection) {
  test::TempDir dir;
  auto db = Database::open(dir / "a.db", std::chrono::seconds(1)).value();
  ASSERT_TRUE(
      db.exec("CREATE TABLE p(id INTEGER PRIMARY KEY);"
              "CREATE TABLE c(p INTEGER REFERENCES p(id) ON DELETE CASCADE);"
              "INSERT INTO p VALUES (1); INSERT INTO c VALUES (1);"));
  auto again = Database::open(dir / "a.db", std::chrono::seconds(1)).value();
  ASSERT_TRUE(again.exec("DELETE FROM p"));
  auto count = again.prepare("SELECT count(*) FROM c").value();
  ASSERT_TRUE(count.step().value());
  EXPECT_EQ(count.column_i64(0), 0);
  EXPECT_FALSE(again.exec("INSERT INTO c VALUES (42)"));
}

TEST(Sqlite, BoundParametersAndEngineErrors) {
  test::TempDir dir;
  auto db = Database::open(dir / "b.db", std::chrono::seconds(1)).value();
  ASSERT_TRUE(db.exec("CREATE TABLE t(name TEXT NOT NULL, n INTEGER)"));
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2)").value();
  insert.bind(1, "'); DROP TABLE t; --").bind(2, std::optional<std::int64_t>());
  ASSERT_TRUE(insert.run());
  auto select = db.prepare("SELECT name, n FROM t").value();
  ASSERT_TRUE(select.step().value());
  EXPECT_EQ(select.column_text(0), "'); DROP TABLE t; --");
  EXPECT_FALSE(select.column_optional_i64(1).has_value());
  auto bad = db.prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no such column: nope");
  EXPECT_TRUE(has_column(db, "t", "name").value());
  EXPECT_FALSE(has_column(db, "t", "other").value());
  EXPECT_TRUE(has_table(db, "t").value());
}

// A database that cannot grow says that the disk is full, with the engine's own text after it;
// other failures keep the engine's text alone.
TEST(Sqlite, AFullDiskIsSaidSo) {
  const std::string full = "The disk holding the program's data is full: ";
  test::TempDir dir;
  auto db = Database::open(dir / "full.db", std::chrono::seconds(1)).value();
  // A page cap stands in for the disk: the engine reports the same SQLITE_FULL.
  ASSERT_TRUE(db.exec("CREATE TABLE t(x BLOB); PRAGMA max_page_count = 3"));
  auto insert = db.prepare("INSERT INTO t VALUES (zeroblob(100000))").value();
  const auto step = insert.run();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message(), full + "database or disk is full");
  const auto exec = db.exec("INSERT INTO t VALUES (zeroblob(100000))");
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().message(), full + "database or disk is full");
  EXPECT_EQ(db.exec("SELECT nope FROM t").error().message(), "no such column: nope");

  // A real device that is always full: every write fails with ENOSPC.
  std::filesystem::create_symlink("/dev/full", dir / "device.db");
  auto device = Database::open(dir / "device.db", std::chrono::seconds(1));
  ASSERT_TRUE(device) << device.error();
  ASSERT_TRUE(device->exec("PRAGMA journal_mode = OFF"));
  const auto written = device->exec("CREATE TABLE t(x)");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with(full)) << written.error();
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  test::TempDir dir;
  auto db = Database::open(dir / "c.db", std::chrono::seconds(1)).value();
  ASSERT_TRUE(db.exec("CREATE TABLE t(x)"));
  {
    auto tx = Transaction::begin(db).value();
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = Transaction::begin(db).value();
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx.commit());
  }
  auto s = db.prepare("SELECT group_concat(x) FROM t").value();
  ASSERT_TRUE(s.step().value());
  EXPECT_EQ(s.column_text(0), "2");
}

TEST(Sqlite, RowsInsertedManyAStatementGoInWholeAndInOrder) {
  test::TempDir dir;
  auto db = Database::open(dir / "d.db", std::chrono::seconds(1)).value();
  ASSERT_TRUE(db.exec("CREATE TABLE t(n INTEGER UNIQUE, name TEXT NOT NULL)"));
  constexpr std::size_t ROWS = RowInserter::ROWS;
  // Below, at and around whole groups of rows, where the rows of one statement meet the
  // one-row rest. Every row's text sits in a buffer of its slot, rewritten for each row, so a
  // row that were written late or not at all would show another row's name.
  for (const std::size_t count : {0uz, 1uz, ROWS - 1, ROWS, ROWS + 1, 2 * ROWS + 3}) {
    ASSERT_TRUE(db.exec("DELETE FROM t"));
    auto insert = RowInserter::prepare(db, "INSERT INTO t(n,name)", 2, count).value();
    std::array<std::string, ROWS> names;
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(insert.add([&](Statement& row, int at, std::size_t slot) {
        names[slot] = "row " + std::to_string(i);
        row.bind(at + 1, static_cast<std::int64_t>(i)).bind_unowned(at + 2, names[slot]);
      }));
    }
    ASSERT_TRUE(insert.finish());
    auto read = db.prepare("SELECT n, name FROM t ORDER BY rowid").value();
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(read.step().value()) << count << " rows, row " << i;
      EXPECT_EQ(read.column_i64(0), static_cast<std::int64_t>(i)) << count << " rows";
      EXPECT_EQ(read.column_text(1), "row " + std::to_string(i)) << count << " rows";
    }
    EXPECT_FALSE(read.step().value()) << count << " rows";
  }

  // A row that breaks a constraint fails with the engine's own text, in a group as alone.
  for (const std::size_t count : {ROWS, 1uz}) {
    ASSERT_TRUE(db.exec("DELETE FROM t; INSERT INTO t VALUES (0, 'there')"));
    auto insert = RowInserter::prepare(db, "INSERT INTO t(n,name)", 2, count).value();
    Status last = ok();
    for (std::size_t i = 0; i < count && last; ++i) {
      last = insert.add([&](Statement& row, int at, std::size_t) {
        row.bind(at + 1, static_cast<std::int64_t>(count - 1 - i)).bind(at + 2, "new");
      });
    }
    ASSERT_FALSE(last) << count;
    EXPECT_EQ(last.error(), "UNIQUE constraint failed: t.n") << count;
  }

  // Rows short of or beyond the count prepared for are a failure, not a silent loss.
  auto fewer = RowInserter::prepare(db, "INSERT INTO t(n,name)", 2, 2).value();
  ASSERT_TRUE(fewer.add([](Statement& row, int at, std::size_t) {
    row.bind(at + 1, std::int64_t{100}).bind(at + 2, "one");
  }));
  EXPECT_FALSE(fewer.finish());
  auto more = RowInserter::prepare(db, "INSERT INTO t(n,name)", 2, 0).value();
  EXPECT_FALSE(more.add([](Statement& row, int at, std::size_t) {
    row.bind(at + 1, std::int64_t{101}).bind(at + 2, "two");
  }));
}

}  // namespace
}  // namespace quarn::sqlite
