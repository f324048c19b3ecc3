// A small RAII wrapper over the SQLite C API. Bound parameters only; failures carry the
// engine's own error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quarn::sqlite {

class Statement;

// How a failure for want of disk space begins, followed by ": " and the engine's own text.
inline constexpr std::string_view DISK_FULL = "The disk holding the program's data is full";
inline bool says_disk_full(const Error& error) {
  return error.message().starts_with(DISK_FULL);
}

// The storage class of a column value in the current row.
enum class ColumnType { integer, real, text, blob, null };

class Database {
 public:
  // Opens (creating when missing) with foreign keys on and the given busy time-out.
  static Result<Database> open(const std::filesystem::path& path,
                               std::chrono::milliseconds busy_timeout);
  ~Database();
  Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one or more statements with no parameters and no rows wanted.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  int changes() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db, bool immediate = true);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Status commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
};

class Statement {
 public:
  ~Statement();
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
  }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;

  // Parameters are numbered from 1.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, bool value) {
    return bind(index, static_cast<std::int64_t>(value ? 1 : 0));
  }
  Statement& bind_null(int index);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (value) return bind(index, *value);
    return bind_null(index);
  }
  // Text that stays where it is until the statement's next reset, bound without a copy: a
  // large write spends much of its time copying its bound text otherwise.
  Statement& bind_unowned(int index, std::string_view value);
  Statement& bind_unowned(int index, const std::string& value) {
    return bind_unowned(index, std::string_view(value));
  }
  Statement& bind_unowned(int index, const std::optional<std::string>& value) {
    if (value) return bind_unowned(index, std::string_view(*value));
    return bind_null(index);
  }

  // true when a row is available, false when done.
  Result<bool> step();
  // Steps to the end, expecting no rows.
  Status run();
  Status reset();

  bool is_null(int column) const;
  ColumnType column_type(int column) const;
  std::int64_t column_i64(int column) const;
  std::string column_text(int column) const;
  // The column's text in the statement's own buffer, valid until the next step or reset.
  std::string_view column_view(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::optional<std::int64_t> column_optional_i64(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::string bind_error_;
};

// Inserts a known number of rows through statements of many rows each: a large write spends a
// good part of a one-row statement on starting and ending it. Rows go in in the order added; a
// failure is the engine's, as one row's statement would give it.
class RowInserter {
 public:
  // Rows per statement, and so the most rows whose unowned text is bound at once.
  static constexpr std::size_t ROWS = 64;
  // `head` is the statement up to its values, such as "INSERT INTO t(a,b)", for rows of
  // `columns` values each; `rows` is how many will be added.
  static Result<RowInserter> prepare(Database& db, std::string_view head, int columns,
                                     std::size_t rows);
  // Adds the next row: `bind(statement, first, slot)` binds its values as parameters first+1 to
  // first+columns. Text bound unowned must stay put until the row is written, at the latest
  // by finish(); `slot` (below ROWS) names the row among those waiting with it, for text
  // buffers of its own.
  template <class Bind>
  Status add(const Bind& bind) {
    Statement& statement = next_statement();
    bind(statement, first_, slot_);
    return row_bound();
  }
  // Every row is written.
  Status finish();

 private:
  RowInserter(Statement single, std::optional<Statement> many, int columns, std::size_t rows)
      : single_(std::move(single)),
        many_(std::move(many)),
        columns_(columns),
        rows_(rows),
        grouped_(rows - rows % ROWS) {}
  Statement& next_statement();
  Status row_bound();
  Statement single_;
  std::optional<Statement> many_;
  int columns_;
  std::size_t rows_;
  // The rows that go through the statement of many: every whole group of ROWS.
  std::size_t grouped_;
  std::size_t added_ = 0;
  int first_ = 0;
  std::size_t slot_ = 0;
};

// Whether a table has a column (PRAGMA table_info).
Result<bool> has_column(Database& db, std::string_view table, std::string_view column);
Result<bool> has_table(Database& db, std::string_view table);

}  // namespace quarn::sqlite
