// A small RAII wrapper over the SQLite C API. Bound parameters only; failures carry the
// engine's own error text.
#pragma once

#include <chrono>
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

// Whether a table has a column (PRAGMA table_info).
Result<bool> has_column(Database& db, std::string_view table, std::string_view column);
Result<bool> has_table(Database& db, std::string_view table);

}  // namespace quarn::sqlite
