#include "quarn/download/queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include "quarn/common/digest.hpp"
#include "quarn/common/sqlite.hpp"
#include "quarn/common/text.hpp"
#include "quarn/library/database.hpp"

namespace quarn::queue {

namespace {

constexpr std::string_view TABLE =
    "CREATE TABLE IF NOT EXISTS download_queue ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "title TEXT NOT NULL, "
    "sha256 TEXT NOT NULL, "
    "download_url TEXT NOT NULL, "
    "total_bytes INTEGER NOT NULL, "
    "downloaded_bytes INTEGER NOT NULL, "
    "status TEXT NOT NULL, "
    "destination_path TEXT NOT NULL, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "error TEXT)";

// Why a row failed; tables made before it was kept lack the column.
constexpr std::string_view ADD_ERROR = "ALTER TABLE download_queue ADD COLUMN error TEXT";

constexpr std::string_view COLUMNS =
    "SELECT id, title, sha256, download_url, total_bytes, downloaded_bytes, status, "
    "destination_path, error FROM download_queue ";

constexpr auto BUSY_TIMEOUT = std::chrono::seconds(10);

Result<sqlite::Database> open_conn(const std::filesystem::path& path) {
  return sqlite::Database::open(path, BUSY_TIMEOUT);
}

constexpr std::string_view PROGRESS_SQL =
    "UPDATE download_queue SET status = 'Downloading', downloaded_bytes = MIN(?2, total_bytes) "
    "WHERE id = ?1 AND status != 'Canceled'";
constexpr std::string_view VERIFYING_SQL =
    "UPDATE download_queue SET status = 'Verifying' WHERE id = ?1 AND status != 'Canceled'";
constexpr std::string_view STATUS_SQL = "SELECT status FROM download_queue WHERE id = ?1";

// Counts are stored signed.
std::int64_t stored_count(std::uint64_t count) {
  constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(count, MAX));
}

Result<bool> status_is_cancelled(sqlite::Statement& statement, std::int64_t id) {
  statement.bind(1, id);
  QUARN_TRY(const bool found, statement.step());
  return found && statement.column_view(0) == status_text(DownloadStatus::cancelled);
}

Status run_update(const std::filesystem::path& path, std::string_view sql, std::int64_t id) {
  QUARN_TRY(auto db, open_conn(path));
  QUARN_TRY(auto statement, db.prepare(sql));
  return statement.bind(1, id).run();
}

DownloadTask read_task(const sqlite::Statement& row) {
  DownloadTask task;
  task.id = row.column_i64(0);
  task.title = row.column_text(1);
  task.sha256 = row.column_text(2);
  // Rows written before addresses were cut, or by the earlier brand, may hold a whole one.
  task.download_url = storable_download_url(row.column_view(3));
  task.total_bytes = static_cast<std::uint64_t>(row.column_i64(4));
  task.downloaded_bytes = static_cast<std::uint64_t>(row.column_i64(5));
  task.status = row.column_text(6);
  task.destination_path = row.column_text(7);
  if (!row.is_null(8)) task.error = row.column_text(8);
  return task;
}

struct flock byte_lock(short type, std::int64_t id) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(id);
  lock.l_len = 1;
  return lock;
}

// Open-file-description locks: held per open file rather than per process, so two claims in
// one process exclude each other, and closing some other descriptor of the file drops none.
bool is_claimed(int fd, std::int64_t id) {
  struct flock lock = byte_lock(F_WRLCK, id);
  // When the question cannot be asked the row is taken as still running.
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;
  return lock.l_type != F_UNLCK;
}

// The statuses of a row whose transfer has not ended.
bool is_unfinished(std::string_view status) {
  return status == status_text(DownloadStatus::queued) ||
         status == status_text(DownloadStatus::downloading) ||
         status == status_text(DownloadStatus::verifying);
}

Result<std::int64_t> insert_row(sqlite::Database& db, const std::string& title,
                                const std::string& sha256, std::string_view download_url,
                                std::uint64_t total_bytes,
                                const std::filesystem::path& destination) {
  const std::string& native = destination.native();
  QUARN_TRY(auto statement,
            db.prepare("INSERT INTO download_queue (title, sha256, download_url, total_bytes, "
                       "downloaded_bytes, status, destination_path) "
                       "VALUES (?1, ?2, ?3, ?4, 0, 'Queued', ?5)"));
  QUARN_TRY_STATUS(
      statement.bind(1, title)
          .bind(2, sha256)
          .bind(3, storable_download_url(download_url))
          .bind(4, static_cast<std::int64_t>(total_bytes))
          .bind(5, text::is_valid_utf8(native) ? std::string_view(native) : std::string_view(""))
          .run());
  return db.last_insert_rowid();
}

// Every row newest first, each handed to `take` with whether it is an unfinished row that no
// live process claims. The lock file is opened at the first unfinished row, while the statement
// holds the database's shared lock: a running row was claimed before its insert was committed,
// so a file that is missing then means that no row this listing sees was ever claimed.
template <typename Take>
Status for_each_listed(sqlite::Database& db, const std::filesystem::path& claims_file, Take take) {
  // Every page is read once, in order: a cache of its own would only be fresh memory to fault in.
  QUARN_TRY_STATUS(db.exec("PRAGMA cache_size = 0"));
  QUARN_TRY(auto statement, db.prepare(std::string(COLUMNS) + "ORDER BY id DESC"));
  std::optional<files::Fd> claims;
  bool judge = false;
  for (;;) {
    QUARN_TRY(const bool row, statement.step());
    if (!row) return ok();
    bool interrupted = false;
    if (is_unfinished(statement.column_view(6))) {
      if (!claims) {
        claims.emplace(::open(claims_file.c_str(), O_RDONLY | O_CLOEXEC));
        // When the file cannot be read for another reason the rows are taken as running.
        judge = *claims || errno == ENOENT;
      }
      // Asked under the same shared lock: an owner cannot write its final status meanwhile,
      // and it drops its claim only after writing it.
      interrupted = judge && !(*claims && is_claimed(claims->get(), statement.column_i64(0)));
    }
    take(statement, interrupted);
  }
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Only an address with a query, a fragment or user information is cut.
bool is_cut_when_stored(std::string_view url) {
  return std::any_of(url.begin(), url.end(),
                     [](char c) { return c == '?' || c == '#' || c == '@'; });
}

// One row as to_json(read_task(row)) writes it, without making the task or its value first.
void append_any_task(std::string& out, const sqlite::Statement& row, bool interrupted) {
  out += R"({"id":)";
  append_integer(out, row.column_i64(0));
  out += R"(,"title":)";
  append_json_string(out, row.column_view(1));
  out += R"(,"sha256":)";
  append_json_string(out, row.column_view(2));
  out += R"(,"download_url":)";
  const std::string_view url = row.column_view(3);
  if (is_cut_when_stored(url)) {
    append_json_string(out, storable_download_url(url));
  } else {
    append_json_string(out, url);
  }
  out += R"(,"total_bytes":)";
  append_integer(out, static_cast<std::uint64_t>(row.column_i64(4)));
  out += R"(,"downloaded_bytes":)";
  append_integer(out, static_cast<std::uint64_t>(row.column_i64(5)));
  out += R"(,"status":)";
  append_json_string(out, interrupted ? status_text(DownloadStatus::failed) : row.column_view(6));
  out += R"(,"destination_path":)";
  append_json_string(out, row.column_view(7));
  out += R"(,"error":)";
  if (interrupted) {
    append_json_string(out, INTERRUPTED);
  } else if (!row.is_null(8)) {
    append_json_string(out, row.column_view(8));
  } else {
    out += "null";
  }
  out += '}';
}

char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

char* put_quoted(char* at, std::string_view text) {
  *at++ = '"';
  at = put(at, text);
  *at++ = '"';
  return at;
}

// The same text, written for the common row at once: whose texts all stand as they are, whose
// address is kept whole, and that was not interrupted and has no error.
void append_task(std::string& out, const sqlite::Statement& row, bool interrupted) {
  const std::string_view title = row.column_view(1);
  const std::string_view sha256 = row.column_view(2);
  const std::string_view url = row.column_view(3);
  const std::string_view status = row.column_view(6);
  const std::string_view destination = row.column_view(7);
  if (interrupted || !row.is_null(8) || is_cut_when_stored(url) || !stands_unescaped(title) ||
      !stands_unescaped(sha256) || !stands_unescaped(url) || !stands_unescaped(status) ||
      !stands_unescaped(destination)) {
    return append_any_task(out, row, interrupted);
  }
  constexpr std::string_view KEYS =
      R"({"id":,"title":,"sha256":,"download_url":,"total_bytes":,"downloaded_bytes":,)"
      R"("status":,"destination_path":,"error":null})";
  constexpr std::size_t DIGITS = 20;
  const std::size_t most = KEYS.size() + 3 * DIGITS + 2 * 5 + title.size() + sha256.size() +
                           url.size() + status.size() + destination.size();
  const std::size_t before = out.size();
  out.resize_and_overwrite(before + most, [&](char* text, std::size_t) {
    char* at = put(text + before, R"({"id":)");
    at = std::to_chars(at, at + DIGITS, row.column_i64(0)).ptr;
    at = put_quoted(put(at, R"(,"title":)"), title);
    at = put_quoted(put(at, R"(,"sha256":)"), sha256);
    at = put_quoted(put(at, R"(,"download_url":)"), url);
    at = put(at, R"(,"total_bytes":)");
    at = std::to_chars(at, at + DIGITS, static_cast<std::uint64_t>(row.column_i64(4))).ptr;
    at = put(at, R"(,"downloaded_bytes":)");
    at = std::to_chars(at, at + DIGITS, static_cast<std::uint64_t>(row.column_i64(5))).ptr;
    at = put_quoted(put(at, R"(,"status":)"), status);
    at = put_quoted(put(at, R"(,"destination_path":)"), destination);
    at = put(at, R"(,"error":null})");
    return static_cast<std::size_t>(at - text);
  });
}

}  // namespace

std::string_view status_text(DownloadStatus status) {
  switch (status) {
    case DownloadStatus::queued:
      return "Queued";
    case DownloadStatus::downloading:
      return "Downloading";
    case DownloadStatus::verifying:
      return "Verifying";
    case DownloadStatus::completed:
      return "Completed";
    case DownloadStatus::failed:
      return "Failed";
    case DownloadStatus::cancelled:
      return "Canceled";
  }
  return "Failed";
}

ordered_json to_json(DownloadTask task) {
  // Appended to the object's own list in order: no key is compared with another.
  ordered_json::object_t out;
  out.reserve(9);
  const auto put = [&out](const char* key, ordered_json value) {
    out.emplace_back(key, std::move(value));
  };
  put("id", task.id);
  put("title", std::move(task.title));
  put("sha256", std::move(task.sha256));
  put("download_url", std::move(task.download_url));
  put("total_bytes", task.total_bytes);
  put("downloaded_bytes", task.downloaded_bytes);
  put("status", std::move(task.status));
  put("destination_path", std::move(task.destination_path));
  put("error", task.error ? ordered_json(std::move(*task.error)) : ordered_json(nullptr));
  return out;
}

std::string storable_download_url(std::string_view url) {
  const std::size_t end = url.find_first_of("?#");
  std::string_view kept = url.substr(0, end);
  const std::size_t scheme = kept.find("://");
  if (scheme == std::string_view::npos) return std::string(kept);
  const std::size_t authority = scheme + 3;
  const std::size_t path = kept.find('/', authority);
  const std::string_view host_part = kept.substr(authority, path - authority);
  const std::size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(kept);
  std::string out(kept.substr(0, authority));
  out += host_part.substr(at + 1);
  if (path != std::string_view::npos) out += kept.substr(path);
  return out;
}

Result<QueueManager> QueueManager::create(std::filesystem::path db_path) {
  std::error_code ignored;
  if (db_path.has_parent_path())
    std::filesystem::create_directories(db_path.parent_path(), ignored);
  {
    QUARN_TRY(auto db, open_conn(db_path));
    QUARN_TRY_STATUS(db.exec(TABLE));
    QUARN_TRY(auto columns, db.prepare("SELECT 1 FROM pragma_table_info('download_queue') "
                                       "WHERE name = 'error'"));
    QUARN_TRY(const bool has_error, columns.step());
    if (!has_error) QUARN_TRY_STATUS(db.exec(ADD_ERROR));
  }
  return QueueManager(std::move(db_path));
}

std::filesystem::path default_db_path() {
  return library::app_data_dir() / "queue.db";
}

Result<std::vector<std::filesystem::path>> QueueManager::destinations() const {
  QUARN_TRY(auto db, open_conn(db_path_));
  QUARN_TRY(auto statement, db.prepare("SELECT DISTINCT destination_path FROM download_queue"));
  std::vector<std::filesystem::path> out;
  for (;;) {
    QUARN_TRY(const bool row, statement.step());
    if (!row) break;
    out.emplace_back(statement.column_text(0));
  }
  return out;
}

std::filesystem::path QueueManager::claims_path() const {
  auto path = db_path_;
  path += ".running";
  return path;
}

Result<std::int64_t> QueueManager::enqueue_download(
    const std::string& title, const std::string& sha256, std::string_view download_url,
    std::uint64_t total_bytes, const std::filesystem::path& destination) const {
  QUARN_TRY(auto db, open_conn(db_path_));
  return insert_row(db, title, sha256, download_url, total_bytes, destination);
}

Result<ClaimedTask> QueueManager::enqueue_claimed(const std::string& title,
                                                  const std::string& sha256,
                                                  std::string_view download_url,
                                                  std::uint64_t total_bytes,
                                                  const std::filesystem::path& destination) const {
  QUARN_TRY(auto db, open_conn(db_path_));
  QUARN_TRY(auto transaction, sqlite::Transaction::begin(db));
  QUARN_TRY(const std::int64_t id,
            insert_row(db, title, sha256, download_url, total_bytes, destination));
  // A claim that cannot be taken rolls the row back with the transaction.
  QUARN_TRY(TaskClaim claim, claim_task(id));
  QUARN_TRY_STATUS(transaction.commit());
  return ClaimedTask{id, std::move(claim)};
}

Result<TaskClaim> QueueManager::claim_task(std::int64_t id) const {
  files::Fd fd(::open(claims_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(files::last_error_text());
  struct flock lock = byte_lock(F_WRLCK, id);
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) return fail(files::last_error_text());
  return TaskClaim(std::move(fd));
}

Status QueueManager::mark_progress(std::int64_t id, std::uint64_t downloaded) const {
  QUARN_TRY(auto db, open_conn(db_path_));
  QUARN_TRY(auto statement, db.prepare(PROGRESS_SQL));
  return statement.bind(1, id).bind(2, stored_count(downloaded)).run();
}

Status QueueManager::mark_verifying(std::int64_t id) const {
  return run_update(db_path_, VERIFYING_SQL, id);
}

Status QueueManager::mark_completed(std::int64_t id) const {
  return run_update(db_path_,
                    "UPDATE download_queue SET status = 'Completed', "
                    "downloaded_bytes = total_bytes WHERE id = ?1 AND status != 'Canceled'",
                    id);
}

Status QueueManager::mark_failed(std::int64_t id, std::string_view error) const {
  QUARN_TRY(auto db, open_conn(db_path_));
  // Without a reason of its own the update keeps one written before it.
  QUARN_TRY(auto statement,
            db.prepare("UPDATE download_queue SET status = 'Failed', error = COALESCE(?2, error) "
                       "WHERE id = ?1 AND status != 'Canceled'"));
  statement.bind(1, id);
  if (error.empty()) {
    statement.bind_null(2);
  } else {
    statement.bind(2, error);
  }
  return statement.run();
}

Result<bool> QueueManager::cancel_download(std::int64_t id) const {
  QUARN_TRY(auto db, open_conn(db_path_));
  QUARN_TRY(auto statement,
            db.prepare("UPDATE download_queue SET status = 'Canceled' "
                       "WHERE id = ?1 AND status IN ('Queued', 'Downloading', 'Verifying')"));
  QUARN_TRY_STATUS(statement.bind(1, id).run());
  return db.changes() == 1;
}

Result<bool> QueueManager::is_cancelled(std::int64_t id) const {
  QUARN_TRY(auto db, open_conn(db_path_));
  QUARN_TRY(auto statement, db.prepare(STATUS_SQL));
  return status_is_cancelled(statement, id);
}

struct TransferRow::Connection {
  std::mutex mutex;
  std::int64_t id;
  sqlite::Database db;
  sqlite::Statement progress;
  sqlite::Statement verifying;
  sqlite::Statement status;
};

TransferRow::TransferRow(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}
TransferRow::TransferRow(TransferRow&&) noexcept = default;
TransferRow& TransferRow::operator=(TransferRow&&) noexcept = default;
TransferRow::~TransferRow() = default;

std::int64_t TransferRow::id() const {
  return connection_->id;
}

Result<TransferRow> QueueManager::open_row(std::int64_t id) const {
  QUARN_TRY(auto db, open_conn(db_path_));
  // Progress is written every half mebibyte; a flush each would cost more than the transfer
  // on a slow disk.
  QUARN_TRY_STATUS(db.exec("PRAGMA synchronous = OFF"));
  // Nor does a write make and delete a journal file each: the journal is emptied and kept.
  // The other connections' deleting journals read an empty one as no journal. A file that
  // cannot switch keeps its mode, which costs only the files.
  (void)db.exec("PRAGMA journal_mode = TRUNCATE");
  QUARN_TRY(auto progress, db.prepare(PROGRESS_SQL));
  QUARN_TRY(auto verifying, db.prepare(VERIFYING_SQL));
  QUARN_TRY(auto status, db.prepare(STATUS_SQL));
  return TransferRow(std::unique_ptr<TransferRow::Connection>(new TransferRow::Connection{
      {}, id, std::move(db), std::move(progress), std::move(verifying), std::move(status)}));
}

Status TransferRow::mark_progress(std::uint64_t downloaded) {
  std::lock_guard lock(connection_->mutex);
  auto& statement = connection_->progress;
  QUARN_TRY_STATUS(statement.reset());
  return statement.bind(1, connection_->id).bind(2, stored_count(downloaded)).run();
}

Status TransferRow::mark_verifying() {
  std::lock_guard lock(connection_->mutex);
  auto& statement = connection_->verifying;
  QUARN_TRY_STATUS(statement.reset());
  return statement.bind(1, connection_->id).run();
}

Result<bool> TransferRow::is_cancelled() {
  std::lock_guard lock(connection_->mutex);
  auto& statement = connection_->status;
  QUARN_TRY_STATUS(statement.reset());
  auto cancelled = status_is_cancelled(statement, connection_->id);
  // The statement would otherwise keep the database's shared lock until the next question.
  (void)statement.reset();
  return cancelled;
}

Result<std::vector<DownloadTask>> QueueManager::list_tasks() const {
  QUARN_TRY(auto db, open_conn(db_path_));
  std::vector<DownloadTask> tasks;
  // Rows are never deleted, so the newest id is the row count (or a little above it): one
  // allocation instead of a list that grows and moves every task again and again.
  if (auto newest = db.prepare("SELECT MAX(id) FROM download_queue"); newest) {
    if (auto row = newest->step(); row && *row) {
      tasks.reserve(
          static_cast<std::size_t>(std::clamp<std::int64_t>(newest->column_i64(0), 0, 1'000'000)));
    }
  }
  QUARN_TRY_STATUS(
      for_each_listed(db, claims_path(), [&](const sqlite::Statement& row, bool interrupted) {
        DownloadTask task = read_task(row);
        if (interrupted) {
          task.status = status_text(DownloadStatus::failed);
          task.error = std::string(INTERRUPTED);
        }
        tasks.push_back(std::move(task));
      }));
  return tasks;
}

Status QueueManager::write_tasks_text(TextOut& out) const {
  QUARN_TRY(auto db, open_conn(db_path_));
  out.text += '[';
  bool first = true;
  QUARN_TRY_STATUS(
      for_each_listed(db, claims_path(), [&](const sqlite::Statement& row, bool interrupted) {
        if (!first) out.text += ',';
        first = false;
        append_task(out.text, row, interrupted);
        out.written();
      }));
  out.text += ']';
  return ok();
}

Status QueueManager::mark_destination(std::int64_t id, const std::filesystem::path& path) const {
  QUARN_TRY(auto db, open_conn(db_path_));
  QUARN_TRY(auto statement,
            db.prepare("UPDATE download_queue SET destination_path = ?2 WHERE id = ?1"));
  return statement.bind(1, id).bind(2, text::decode_utf8_lossy(path.native())).run();
}

Result<std::optional<DownloadTask>> QueueManager::find_in_flight_or_completed(
    std::string_view sha256) const {
  QUARN_TRY(auto db, open_conn(db_path_));
  QUARN_TRY(auto statement,
            db.prepare(std::string(COLUMNS) +
                       "WHERE LOWER(sha256) = LOWER(?1) "
                       "AND status IN ('Queued', 'Downloading', 'Completed') ORDER BY id DESC"));
  statement.bind(1, sha256);
  for (;;) {
    QUARN_TRY(const bool row, statement.step());
    if (!row) return std::optional<DownloadTask>();
    DownloadTask task = read_task(statement);
    if (task.status != status_text(DownloadStatus::completed)) return std::optional(task);
    std::error_code ec;
    if (std::filesystem::exists(task.destination_path, ec)) return std::optional(task);
  }
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  return digest::sha256_file(path);
}

}  // namespace quarn::queue
