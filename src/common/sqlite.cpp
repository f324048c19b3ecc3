/*
 * Wraps SQLite connections, transactions and statements in owning types that report failures as
 * results. A Database opens the connection and prepares Statements, which collect binding errors
 * and report them at the next step. A Transaction rolls back on destruction unless it was
 * committed. RowInserter spreads many rows over a multi-row statement and a single-row one, and
 * needs a fixed cycle: next_statement, bind the row, row_bound, and finish after the last row.
 */
#include "quarn/common/sqlite.hpp"

#include <fcntl.h>

#include <sqlite3.h>

#include <cerrno>

#include "quarn/common/files.hpp"

namespace quarn::sqlite {
namespace {

// The engine's text for the last failure; a full disk is said in words a user can act on.
std::string engine_error(sqlite3* db, std::string text) {
  // The low byte of an extended code is its primary code: 778, a failed write, gives 10, which is
  // SQLITE_IOERR. A full disk or spent quota can also surface as such an I/O error, so the
  // system's errno is consulted too.
  const int code = sqlite3_extended_errcode(db) & 0xff;
  const int system = sqlite3_system_errno(db);
  if (code == SQLITE_FULL || (code == SQLITE_IOERR && (system == ENOSPC || system == EDQUOT))) {
    return std::string(DISK_FULL) + ": " + text;
  }
  return text;
}

std::string engine_error(sqlite3* db) {
  return engine_error(db, sqlite3_errmsg(db));
}

}  // namespace

Result<Database> Database::open(const std::filesystem::path& path,
                                std::chrono::milliseconds busy_timeout) {
  // The databases hold download addresses and account names: a new one is the user's alone.
  // SQLite gives its journal files the mode of the database file.
  if (path.is_absolute()) {
    (void)files::create_new(files::FolderEntry::of(path), O_WRONLY, 0600);
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before rc is checked, because SQLite usually hands out a handle even when opening
  // fails, and it must still be closed. A null handle has no message to ask for, so the text then
  // comes from the code alone.
  Database db(raw);
  if (rc != SQLITE_OK) {
    return fail(raw != nullptr ? engine_error(raw) : std::string(sqlite3_errstr(rc)));
  }
  // A timeout of zero or less turns waiting off, and a locked database then fails at once.
  sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
  // Debian's SQLite leaves foreign keys off by default; the schemas rely on cascades.
  QUARN_TRY_STATUS(db.exec("PRAGMA foreign_keys=ON"));
  return db;
}

Database::~Database() {
  // The v2 close waits for unfinalized statements, so a Statement may outlive its Database object.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Database& Database::operator=(Database&& other) noexcept {
  // Without this check a move onto itself would close the very handle it keeps.
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Status Database::exec(std::string_view sql) {
  // sqlite3_exec reads up to a terminating zero, which a view need not have.
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The message is copied before SQLite's own buffer is freed.
    std::string error = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return fail(engine_error(db_, std::move(error)));
  }
  return ok();
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed along, so the view needs no terminating zero.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return fail(engine_error(db_));
  }
  return Statement(db_, stmt);
}

std::int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}
int Database::changes() const {
  return sqlite3_changes(db_);
}

Result<Transaction> Transaction::begin(Database& db, bool immediate) {
  // IMMEDIATE takes the write lock now; a plain BEGIN leaves it to the first write, which can then
  // find the database busy in the middle of the work.
  QUARN_TRY_STATUS(db.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(db);
}

Transaction::~Transaction() {
  // A non-null db_ means commit was not called. A destructor has nowhere to report to, so the
  // result is dropped.
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Database* db = db_;
  // Clearing db_ keeps the destructor from rolling back. It also means commit may be called only
  // once.
  db_ = nullptr;
  return db->exec("COMMIT");
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

namespace {
void note(std::string& error, sqlite3* db, int rc) {
  // Only the first failure is kept, so a chain of binds reports the one that began the trouble.
  if (rc != SQLITE_OK && error.empty()) error = engine_error(db);
}
}  // namespace

Statement& Statement::bind(int index, std::int64_t value) {
  note(bind_error_, db_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, double value) {
  note(bind_error_, db_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the value may go away right after the call.
  note(
      bind_error_, db_,
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
// SQLITE_STATIC makes no copy: the caller's bytes must stay alive and unchanged until the
// parameter is bound anew, cleared or the statement is finalized.
Statement& Statement::bind_unowned(int index, std::string_view value) {
  note(bind_error_, db_,
       sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind_null(int index) {
  note(bind_error_, db_, sqlite3_bind_null(stmt_, index));
  return *this;
}

// True means a row is ready to read, false that the statement is done. An earlier bind failure is
// returned without running anything.
Result<bool> Statement::step() {
  if (!bind_error_.empty()) return fail(bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(engine_error(db_));
}

// Steps to the end and discards any rows, for statements run for their effect.
Status Statement::run() {
  for (;;) {
    QUARN_TRY(const bool row, step());
    if (!row) return ok();
  }
}

namespace {

// "(?,?,...)" for each of `rows` rows of `columns` values, joined by commas.
std::string value_rows(int columns, std::size_t rows) {
  std::string row = "(";
  for (int c = 0; c < columns; ++c) row += c == 0 ? "?" : ",?";
  row += ")";
  std::string all;
  // Each row is counted with one comma: 2 columns and 3 rows give "(?,?),(?,?),(?,?)", 17
  // characters in a reserve of 18.
  all.reserve(rows * (row.size() + 1));
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) all += ',';
    all += row;
  }
  return all;
}

}  // namespace

Result<RowInserter> RowInserter::prepare(Database& db, std::string_view head, int columns,
                                         std::size_t rows) {
  const std::string values = " VALUES";
  QUARN_TRY(auto single, db.prepare(std::string(head) + values + value_rows(columns, 1)));
  std::optional<Statement> many;
  // The large statement is prepared only if at least one whole group will fill it.
  if (rows >= ROWS) {
    QUARN_TRY(auto statement, db.prepare(std::string(head) + values + value_rows(columns, ROWS)));
    many.emplace(std::move(statement));
  }
  return RowInserter(std::move(single), std::move(many), columns, rows);
}

// The whole groups of ROWS rows go through the statement of many, the rest one by one.
Statement& RowInserter::next_statement() {
  if (added_ < grouped_) {
    slot_ = added_ % ROWS;
    // first_ is the number of parameters before this row's own. With groups of 4 and 3 columns,
    // the row at index 5 has slot 1 and first_ 3, so its parameters start at 4.
    first_ = static_cast<int>(slot_) * columns_;
    // Reset clears all bindings, so it may happen only at the start of a group; later it would
    // wipe the rows already bound.
    if (slot_ == 0) (void)many_->reset();
    return *many_;
  }
  slot_ = 0;
  first_ = 0;
  (void)single_.reset();
  return single_;
}

// Relies on the slot_ that next_statement set for this same row. A grouped row just waits until
// the last slot is bound, and then the whole group runs at once.
Status RowInserter::row_bound() {
  const std::size_t added = added_++;
  if (added >= rows_) return fail("more rows added than prepared for");
  if (added < grouped_) return slot_ + 1 == ROWS ? many_->run() : ok();
  return single_.run();
}

// Must be called at the end: rows of a group left incomplete were bound but never run, and only
// this count reveals it.
Status RowInserter::finish() {
  if (added_ != rows_) return fail("fewer rows added than prepared for");
  return ok();
}

Status Statement::reset() {
  // sqlite3_reset repeats the error of the last step, which step has already returned, so it is
  // ignored. Bindings survive a reset and are cleared separately.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.clear();
  return ok();
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}
ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::integer;
    case SQLITE_FLOAT:
      return ColumnType::real;
    case SQLITE_TEXT:
      return ColumnType::text;
    case SQLITE_BLOB:
      return ColumnType::blob;
    default:
      return ColumnType::null;
  }
}
std::int64_t Statement::column_i64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}
std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  // The size is asked after the text, since fetching the text may convert the value and change its
  // byte count. A NULL column gives an empty string.
  const int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}
// The view points into SQLite's memory and is good only until the next step, reset or conversion
// of this column, or the statement's end.
std::string_view Statement::column_view(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}
std::optional<std::string> Statement::column_optional_text(int column) const {
  // The type is asked first because reading a value as text can convert it.
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}
std::optional<std::int64_t> Statement::column_optional_i64(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_i64(column);
}

Result<bool> has_column(Database& db, std::string_view table, std::string_view column) {
  QUARN_TRY(auto stmt, db.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2"));
  stmt.bind(1, table).bind(2, column);
  return stmt.step();
}

Result<bool> has_table(Database& db, std::string_view table) {
  QUARN_TRY(auto stmt,
            db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  stmt.bind(1, table);
  return stmt.step();
}

}  // namespace quarn::sqlite
