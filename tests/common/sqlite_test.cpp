#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarn::sqlite
