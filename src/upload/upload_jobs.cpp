#include "quarn/upload/upload_jobs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "quarn/common/digest.hpp"
#include "quarn/common/text.hpp"
#include "quarn/library/database.hpp"

namespace quarn::upload_jobs {
namespace {

namespace fs = std::filesystem;

constexpr auto BUSY_WAIT = std::chrono::milliseconds(5000);

constexpr std::string_view COLUMNS =
    "session_uuid, account_id, source_ref, selected_difficulties, package_sha256, package_size, "
    "state, metadata, part_size, part_count, api_base, server_session_id, error, created_at, "
    "updated_at";

// The version-3 columns, for a table of the given name.
std::string create_table(std::string_view name) {
  return "CREATE TABLE " + std::string(name) +
         " ("
         "session_uuid TEXT PRIMARY KEY, "
         "account_id TEXT NOT NULL, "
         "source_ref TEXT NOT NULL, "
         "selected_difficulties TEXT NOT NULL, "
         "package_sha256 TEXT NOT NULL DEFAULT '', "
         "package_size INTEGER NOT NULL DEFAULT 0, "
         "state TEXT NOT NULL CHECK(state IN "
         "('queued','preparing','uploading','paused','cancelled','completed','failed')), "
         "metadata TEXT NOT NULL DEFAULT '{}', "
         "part_size INTEGER NOT NULL DEFAULT 0, "
         "part_count INTEGER NOT NULL DEFAULT 0, "
         "api_base TEXT NOT NULL DEFAULT '', "
         "server_session_id TEXT NOT NULL DEFAULT '', "
         "error TEXT NOT NULL DEFAULT '', "
         "created_at INTEGER NOT NULL, "
         "updated_at INTEGER NOT NULL)";
}

constexpr std::string_view CREATE_INDEX =
    "CREATE INDEX upload_jobs_account_updated ON upload_jobs(account_id, updated_at DESC)";

std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return std::max<std::int64_t>(seconds, 0);
}

std::string lower_digest(std::string_view digest) {
  return text::ascii_lower(digest);
}

std::int64_t as_column(std::uint64_t value) {
  return static_cast<std::int64_t>(value);
}

// --- opening and migrations ---

Result<std::int64_t> user_version(sqlite::Database& db) {
  QUARN_TRY(auto stmt, db.prepare("PRAGMA user_version"));
  QUARN_TRY(const bool row, stmt.step());
  if (!row) return fail("no version row");
  return stmt.column_i64(0);
}

Status exec_all(sqlite::Database& db, std::initializer_list<std::string_view> statements) {
  for (auto sql : statements) QUARN_TRY_STATUS(db.exec(sql));
  return ok();
}

Status create_v3(sqlite::Database& db) {
  return exec_all(db, {create_table("upload_jobs"), CREATE_INDEX, "PRAGMA user_version=3"});
}

Status upgrade_to_v2(sqlite::Database& db) {
  return exec_all(db, {"ALTER TABLE upload_jobs ADD COLUMN metadata TEXT NOT NULL DEFAULT '{}'",
                       "ALTER TABLE upload_jobs ADD COLUMN part_size INTEGER NOT NULL DEFAULT 0",
                       "ALTER TABLE upload_jobs ADD COLUMN part_count INTEGER NOT NULL DEFAULT 0",
                       "ALTER TABLE upload_jobs ADD COLUMN api_base TEXT NOT NULL DEFAULT ''",
                       "PRAGMA user_version=2"});
}

Status upgrade_to_v3(sqlite::Database& db) {
  constexpr std::string_view shared =
      "session_uuid, account_id, source_ref, selected_difficulties, package_sha256, "
      "package_size, state, metadata, part_size, part_count, api_base, created_at, updated_at";
  const std::string copy = "INSERT INTO upload_jobs_v3 (" + std::string(shared) +
                           ", server_session_id, error) SELECT " + std::string(shared) +
                           ", '', '' FROM upload_jobs";
  return exec_all(db, {create_table("upload_jobs_v3"), copy, "DROP TABLE upload_jobs",
                       "ALTER TABLE upload_jobs_v3 RENAME TO upload_jobs", CREATE_INDEX,
                       "PRAGMA user_version=3"});
}

std::string_view step_message(std::int64_t version) {
  switch (version) {
    case 0:
      return "Could not migrate upload-job database";
    case 1:
      return "Could not upgrade upload-job database to v2";
    default:
      return "Could not upgrade upload-job database to v3";
  }
}

constexpr std::string_view NEWER = "Upload-job database schema is newer than this application";

// One migration step in one immediate transaction. The version is read again once the write
// lock is held: another copy of the program may have migrated the file since it was read.
// Answers whether the schema is now current.
Result<bool> migrate_step(sqlite::Database& db, std::int64_t seen) {
  const auto message = step_message(seen);
  auto tx = sqlite::Transaction::begin(db, /*immediate=*/true);
  if (!tx) return fail(message, tx.error());
  auto current = user_version(db);
  if (!current) return fail(message, current.error());
  const std::int64_t version = *current;
  if (version > SCHEMA_VERSION) return fail(std::string(NEWER));
  if (version == SCHEMA_VERSION || version < 0) return true;  // the transaction rolls back
  Status done = version == 0 ? create_v3(db) : version == 1 ? upgrade_to_v2(db) : upgrade_to_v3(db);
  if (!done) return fail(step_message(version), done.error());
  if (auto committed = tx->commit(); !committed) {
    return fail(step_message(version), committed.error());
  }
  return version == 2 || version == 0;
}

// --- rows ---

Result<std::string> text_at(const sqlite::Statement& row, int index, std::string_view name) {
  return library::text_column(row, index, name);
}

Result<std::int64_t> integer_at(const sqlite::Statement& row, int index, std::string_view name) {
  if (row.column_type(index) != sqlite::ColumnType::integer) {
    return fail("Invalid column type at index: " + std::to_string(index) +
                ", name: " + std::string(name));
  }
  return row.column_i64(index);
}

std::uint64_t integer_or_zero(const sqlite::Statement& row, int index) {
  if (row.column_type(index) != sqlite::ColumnType::integer) return 0;
  return static_cast<std::uint64_t>(row.column_i64(index));
}

std::string text_or_empty(const sqlite::Statement& row, int index) {
  if (row.column_type(index) != sqlite::ColumnType::text) return {};
  return row.column_text(index);
}

Result<UploadJob> map_row(const sqlite::Statement& row) {
  UploadJob job;
  QUARN_TRY(job.session_uuid, text_at(row, 0, "session_uuid"));
  QUARN_TRY(job.account_id, text_at(row, 1, "account_id"));
  QUARN_TRY(job.source_ref, text_at(row, 2, "source_ref"));
  QUARN_TRY(const auto selection, text_at(row, 3, "selected_difficulties"));
  auto parsed = json_read::parse_strict(selection);
  if (!parsed) return fail("selected_difficulties", parsed.error());
  auto list = json_read::as_string_list(*parsed);
  if (!list) return fail("selected_difficulties", list.error());
  job.selected_difficulties = std::move(*list);
  QUARN_TRY(job.package_sha256, text_at(row, 4, "package_sha256"));
  QUARN_TRY(const auto size, integer_at(row, 5, "package_size"));
  job.package_size = static_cast<std::uint64_t>(size);
  QUARN_TRY(job.state, text_at(row, 6, "state"));
  if (row.column_type(7) == sqlite::ColumnType::text) {
    if (auto metadata = upload::parse_upload_metadata(row.column_view(7))) {
      job.metadata = std::move(*metadata);
    }
  }
  job.part_size = integer_or_zero(row, 8);
  job.part_count = integer_or_zero(row, 9);
  job.api_base = text_or_empty(row, 10);
  job.server_session_id = text_or_empty(row, 11);
  job.error = text_or_empty(row, 12);
  QUARN_TRY(job.created_at, integer_at(row, 13, "created_at"));
  QUARN_TRY(job.updated_at, integer_at(row, 14, "updated_at"));
  return job;
}

// The listing's further demands on a row.
Result<UploadJob> map_listed_row(const sqlite::Statement& row) {
  QUARN_TRY(auto job, map_row(row));
  if (row.column_i64(5) < 0) return fail("package_size is negative");
  if (!job.package_sha256.empty() && !digest::is_sha256_hex(job.package_sha256)) {
    return fail("package_sha256 is not a SHA-256 digest");
  }
  if (job.source_ref.empty()) return fail("source_ref is empty");
  return job;
}

bool may_be_running(std::string_view state) {
  return state == QUEUED || state == PREPARING || state == UPLOADING;
}

// A job that reads as running while no process holds its run lock was interrupted: it is
// moved to "failed", under the lock so that no task can start on it meanwhile.
void settle_if_interrupted(sqlite::Database& db, const Path& db_path, UploadJob& job) {
  if (!may_be_running(job.state)) return;
  auto lock = JobRunLock::acquire(db_path, job.session_uuid);
  if (!lock) return;  // running, or not to be told
  const std::int64_t now = now_seconds();
  auto stmt = db.prepare(
      "UPDATE upload_jobs SET state='failed', error=?1, updated_at=?2 WHERE session_uuid=?3 AND "
      "account_id=?4 AND state IN ('queued', 'preparing', 'uploading')");
  bool moved = false;
  if (stmt) {
    stmt->bind(1, INTERRUPTED).bind(2, now).bind(3, job.session_uuid).bind(4, job.account_id);
    // A write that fails still leaves a job no task will move: it is reported all the same.
    moved = !stmt->run() || db.changes() > 0;
  }
  if (!stmt || moved) {
    job.state = FAILED;
    job.error = INTERRUPTED;
    job.updated_at = now;
  }
}

// --- persisting ---

enum class PersistKind { queued, paused, plan };

struct PersistTexts {
  std::string_view failure;
  std::string_view sql;
};

PersistTexts persist_texts(PersistKind kind) {
  static const std::string queued =
      "INSERT INTO upload_jobs (" + std::string(COLUMNS) +
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, '', '', ?12, ?12) "
      "ON CONFLICT(session_uuid) DO UPDATE SET state=?7, metadata=?8, part_size=?9, "
      "part_count=?10, api_base=?11, updated_at=?12 "
      "WHERE upload_jobs.account_id=?2 AND upload_jobs.state NOT IN ('cancelled', 'completed')";
  const auto with_state = [](std::string_view state) {
    return "INSERT INTO upload_jobs (" + std::string(COLUMNS) +
           ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, '" + std::string(state) +
           "', ?7, ?8, ?9, ?10, ?11, '', ?12, ?12) "
           "ON CONFLICT(session_uuid) DO UPDATE SET state='" +
           std::string(state) +
           "', metadata=?7, part_size=?8, part_count=?9, api_base=?10, "
           "server_session_id=CASE WHEN ?11 != '' THEN ?11 ELSE server_session_id END, "
           "updated_at=?12 "
           "WHERE upload_jobs.account_id=?2 AND upload_jobs.state NOT IN ('cancelled', "
           "'completed')";
  };
  static const std::string paused = with_state(PAUSED);
  static const std::string plan = with_state(UPLOADING);
  switch (kind) {
    case PersistKind::queued:
      return {"Could not persist upload job", queued};
    case PersistKind::paused:
      return {"Could not persist paused upload job", paused};
    case PersistKind::plan:
      break;
  }
  return {"Could not persist upload multipart plan", plan};
}

struct PersistArgs {
  const OptionalText& session_uuid;
  const std::string& account_id;
  const std::string& source_ref;
  const Selection& selected_difficulties;
  const std::string& package_sha256;
  std::uint64_t package_size;
  const std::optional<upload::UploadMetadata>& metadata;
  std::uint64_t part_size;
  std::uint64_t part_count;
  const OptionalText& api_base;
  const OptionalText& server_session_id;
};

Result<UploadJob> persist(const Path& db_path, PersistKind kind, const PersistArgs& a) {
  QUARN_TRY_STATUS(validate(a.account_id, a.source_ref, a.selected_difficulties, a.package_sha256,
                            a.package_size));
  std::string session;
  if (a.session_uuid) {
    if (!is_session_uuid(*a.session_uuid)) return fail("Invalid session UUID format");
    session = *a.session_uuid;
  } else {
    auto made = uuid::new_v4();
    if (!made) return fail(persist_texts(kind).failure, made.error());
    session = std::move(*made);
  }
  if (db_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(db_path.parent_path(), ec);
    if (ec) return fail("Upload-job database directory unavailable", ec.message());
  }
  QUARN_TRY(auto db, open(db_path));

  const std::int64_t now = now_seconds();
  UploadJob job;
  job.session_uuid = session;
  job.account_id = a.account_id;
  job.source_ref = a.source_ref;
  job.selected_difficulties = a.selected_difficulties;
  job.package_sha256 = lower_digest(a.package_sha256);
  job.package_size = a.package_size;
  job.state = kind == PersistKind::queued ? std::string(a.package_sha256.empty() ? QUEUED : PAUSED)
              : kind == PersistKind::paused ? std::string(PAUSED)
                                            : std::string(UPLOADING);
  job.metadata = a.metadata;
  job.part_size = a.part_size;
  job.part_count = a.part_count;
  job.api_base = a.api_base.value_or("");
  if (kind != PersistKind::queued) job.server_session_id = a.server_session_id.value_or("");
  job.created_at = now;
  job.updated_at = now;

  const std::string selection = to_json_text(json(job.selected_difficulties));
  const std::string metadata =
      job.metadata ? to_json_text(upload::to_json(*job.metadata)) : std::string("null");

  const auto texts = persist_texts(kind);
  auto stmt = db.prepare(texts.sql);
  if (!stmt) return fail(texts.failure, stmt.error());
  stmt->bind(1, job.session_uuid)
      .bind(2, job.account_id)
      .bind(3, job.source_ref)
      .bind(4, selection)
      .bind(5, job.package_sha256)
      .bind(6, as_column(job.package_size));
  int next = 7;
  if (kind == PersistKind::queued) stmt->bind(next++, job.state);
  stmt->bind(next++, metadata);
  stmt->bind(next++, as_column(job.part_size));
  stmt->bind(next++, as_column(job.part_count));
  stmt->bind(next++, job.api_base);
  if (kind != PersistKind::queued) stmt->bind(next++, job.server_session_id);
  stmt->bind(next, now);
  if (auto ran = stmt->run(); !ran) return fail(texts.failure, ran.error());
  if (db.changes() == 0) return fail(std::string(NOT_OWNED));
  return job;
}

Result<sqlite::Database> open_for(std::string_view session_uuid, const Path& db_path) {
  if (!is_session_uuid(session_uuid)) return fail(std::string(INVALID_JOB_ID));
  return open(db_path);
}

// Runs one statement that names a job and answers how many rows it changed.
template <typename Bind>
Result<int> run_change(sqlite::Database& db, std::string_view sql, std::string_view failure,
                       Bind bind) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(failure, stmt.error());
  bind(*stmt);
  if (auto ran = stmt->run(); !ran) return fail(failure, ran.error());
  return db.changes();
}

}  // namespace

bool is_session_uuid(std::string_view text) {
  return uuid::is_any_form(text);
}

fs::path default_db_path() {
  return library::app_data_dir() / "library.db";
}

Result<sqlite::Database> open(const Path& db_path) {
  constexpr std::string_view unavailable = "Upload-job database unavailable";
  if (db_path.native().find('\0') != std::string::npos) {
    return fail(unavailable, "path contains a NUL character");
  }
  auto db = sqlite::Database::open(db_path, BUSY_WAIT);
  if (!db) return fail(unavailable, db.error());
  sqlite3_extended_result_codes(db->raw(), 1);
  for (;;) {
    auto version = user_version(*db);
    if (!version) return fail("Upload-job schema version unavailable", version.error());
    if (*version > SCHEMA_VERSION) return fail(std::string(NEWER));
    if (*version == SCHEMA_VERSION || *version < 0) return std::move(*db);
    QUARN_TRY(const bool current, migrate_step(*db, *version));
    if (current) return std::move(*db);
  }
}

Result<UploadJob> persist_queued_job(const Path& db_path, const OptionalText& session_uuid,
                                     const std::string& account_id, const std::string& source_ref,
                                     const Selection& selected_difficulties,
                                     const std::string& package_sha256, std::uint64_t package_size,
                                     const std::optional<upload::UploadMetadata>& metadata,
                                     std::uint64_t part_size, std::uint64_t part_count,
                                     const OptionalText& api_base) {
  const OptionalText none;
  return persist(db_path, PersistKind::queued,
                 {session_uuid, account_id, source_ref, selected_difficulties, package_sha256,
                  package_size, metadata, part_size, part_count, api_base, none});
}

Result<UploadJob> persist_paused_job(const Path& db_path, const OptionalText& session_uuid,
                                     const std::string& account_id, const std::string& source_ref,
                                     const Selection& selected_difficulties,
                                     const std::string& package_sha256, std::uint64_t package_size,
                                     const std::optional<upload::UploadMetadata>& metadata,
                                     std::uint64_t part_size, std::uint64_t part_count,
                                     const OptionalText& api_base,
                                     const OptionalText& server_session_id) {
  return persist(db_path, PersistKind::paused,
                 {session_uuid, account_id, source_ref, selected_difficulties, package_sha256,
                  package_size, metadata, part_size, part_count, api_base, server_session_id});
}

Result<UploadJob> persist_multipart_plan(
    const Path& db_path, const OptionalText& session_uuid, const std::string& account_id,
    const std::string& source_ref, const Selection& selected_difficulties,
    const std::string& package_sha256, std::uint64_t package_size,
    const std::optional<upload::UploadMetadata>& metadata, std::uint64_t part_size,
    std::uint64_t part_count, const OptionalText& api_base, const OptionalText& server_session_id) {
  return persist(db_path, PersistKind::plan,
                 {session_uuid, account_id, source_ref, selected_difficulties, package_sha256,
                  package_size, metadata, part_size, part_count, api_base, server_session_id});
}

Result<UploadJob> persist_paused_at(const Path& db_path, const std::string& account_id,
                                    const std::string& source_ref,
                                    const Selection& selected_difficulties,
                                    const std::string& package_sha256, std::uint64_t package_size) {
  return persist_paused_job(db_path, std::nullopt, account_id, source_ref, selected_difficulties,
                            package_sha256, package_size, std::nullopt, 0, 0, std::nullopt,
                            std::nullopt);
}

Result<UploadJob> persist_paused(const std::string& account_id, const std::string& source_ref,
                                 const Selection& selected_difficulties,
                                 const std::string& package_sha256, std::uint64_t package_size) {
  return persist_paused_at(default_db_path(), account_id, source_ref, selected_difficulties,
                           package_sha256, package_size);
}

Result<bool> update_job_progress(const Path& db_path, std::string_view session_uuid,
                                 std::string_view account_id, std::string_view state,
                                 const OptionalText& package_sha256,
                                 const std::optional<std::uint64_t>& package_size,
                                 const OptionalText& server_session_id, const OptionalText& error) {
  QUARN_TRY(auto db, open_for(session_uuid, db_path));
  // Only placeholders go into the text; every value is bound.
  std::string sql = "UPDATE upload_jobs SET state=?1, updated_at=?2";
  int next = 3;
  const auto clause = [&](std::string_view column) {
    sql += ", " + std::string(column) + "=?" + std::to_string(next++);
  };
  if (package_sha256) clause("package_sha256");
  if (package_size) clause("package_size");
  if (server_session_id) clause("server_session_id");
  if (error) clause("error");
  const int where = next;
  sql += " WHERE session_uuid=?" + std::to_string(where) + " AND account_id=?" +
         std::to_string(where + 1);
  if (state != CANCELLED) sql += " AND state != 'cancelled'";
  QUARN_TRY(const int changed,
            run_change(db, sql, "Could not update upload job", [&](sqlite::Statement& stmt) {
              stmt.bind(1, state).bind(2, now_seconds());
              int n = 3;
              if (package_sha256) stmt.bind(n++, lower_digest(*package_sha256));
              if (package_size) stmt.bind(n++, as_column(*package_size));
              if (server_session_id) stmt.bind(n++, *server_session_id);
              if (error) stmt.bind(n++, *error);
              stmt.bind(n, session_uuid).bind(n + 1, account_id);
            }));
  return changed > 0;
}

Result<bool> mark_failed(const Path& db_path, std::string_view session_uuid,
                         std::string_view account_id, std::string_view error) {
  return update_job_progress(db_path, session_uuid, account_id, FAILED, std::nullopt, std::nullopt,
                             std::nullopt, std::string(error));
}

Result<bool> mark_completed_at(const Path& db_path, std::string_view session_uuid,
                               std::string_view account_id) {
  return update_job_progress(db_path, session_uuid, account_id, COMPLETED, std::nullopt,
                             std::nullopt, std::nullopt, std::string());
}

Result<bool> mark_completed(std::string_view session_uuid, std::string_view account_id) {
  return mark_completed_at(default_db_path(), session_uuid, account_id);
}

Result<bool> mark_completed_with_hash(const Path& db_path, std::string_view session_uuid,
                                      std::string_view account_id,
                                      const std::string& package_sha256,
                                      std::uint64_t package_size) {
  return update_job_progress(db_path, session_uuid, account_id, COMPLETED, package_sha256,
                             package_size, std::nullopt, std::string());
}

Result<bool> change_state(const Path& db_path, std::string_view session_uuid,
                          std::string_view account_id, std::string_view state) {
  QUARN_TRY(auto db, open_for(session_uuid, db_path));
  QUARN_TRY(
      const int changed,
      run_change(
          db,
          "UPDATE upload_jobs SET state=?1, updated_at=?2 WHERE session_uuid=?3 AND "
          "account_id=?4 AND state NOT IN ('completed', 'cancelled')",
          "Could not update upload job", [&](sqlite::Statement& stmt) {
            stmt.bind(1, state).bind(2, now_seconds()).bind(3, session_uuid).bind(4, account_id);
          }));
  return changed == 1;
}

Result<bool> cancel_for_account(std::string_view session_uuid, std::string_view account_id) {
  return change_state(default_db_path(), session_uuid, account_id, CANCELLED);
}

Result<bool> claim_for_resume(const Path& db_path, std::string_view session_uuid,
                              std::string_view account_id) {
  QUARN_TRY(auto db, open_for(session_uuid, db_path));
  QUARN_TRY(const int changed,
            run_change(db,
                       "UPDATE upload_jobs SET state='uploading', updated_at=?1 WHERE "
                       "session_uuid=?2 AND account_id=?3 AND state IN ('paused', 'failed')",
                       "Could not claim upload job for resume", [&](sqlite::Statement& stmt) {
                         stmt.bind(1, now_seconds()).bind(2, session_uuid).bind(3, account_id);
                       }));
  return changed == 1;
}

Result<bool> delete_job_at(const Path& db_path, std::string_view session_uuid,
                           std::string_view account_id) {
  QUARN_TRY(auto db, open_for(session_uuid, db_path));
  QUARN_TRY(const int changed,
            run_change(db, "DELETE FROM upload_jobs WHERE session_uuid=?1 AND account_id=?2",
                       "Could not remove upload job", [&](sqlite::Statement& stmt) {
                         stmt.bind(1, session_uuid).bind(2, account_id);
                       }));
  return changed > 0;
}

Result<bool> delete_job(std::string_view session_uuid, std::string_view account_id) {
  return delete_job_at(default_db_path(), session_uuid, account_id);
}

Result<std::optional<UploadJob>> get_for_account_at(const Path& db_path,
                                                    std::string_view session_uuid,
                                                    std::string_view account_id) {
  QUARN_TRY(auto db, open_for(session_uuid, db_path));
  std::optional<UploadJob> job;
  {
    auto stmt = db.prepare("SELECT " + std::string(COLUMNS) +
                           " FROM upload_jobs WHERE session_uuid=?1 AND account_id=?2");
    if (!stmt) return fail("Could not prepare job query", stmt.error());
    stmt->bind(1, session_uuid).bind(2, account_id);
    auto row = stmt->step();
    if (!row) return fail("Could not read upload job", row.error());
    if (!*row) return job;
    auto mapped = map_row(*stmt);
    if (!mapped) return fail("Could not read upload job", mapped.error());
    job = std::move(*mapped);
  }
  settle_if_interrupted(db, db_path, *job);
  return job;
}

Result<std::optional<UploadJob>> get_for_account(std::string_view session_uuid,
                                                 std::string_view account_id) {
  return get_for_account_at(default_db_path(), session_uuid, account_id);
}

Result<std::vector<UploadJob>> list_for_account_at(const Path& db_path,
                                                   std::string_view account_id) {
  QUARN_TRY(auto db, open(db_path));
  std::vector<UploadJob> jobs;
  {
    auto stmt = db.prepare("SELECT " + std::string(COLUMNS) +
                           " FROM upload_jobs WHERE account_id=?1 ORDER BY updated_at DESC");
    if (!stmt) return fail("Could not read upload jobs", stmt.error());
    stmt->bind(1, account_id);
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail("Upload-job record is corrupt", row.error());
      if (!*row) break;
      // One unreadable row must not hide every other job for good; it stays readable by id.
      if (auto job = map_listed_row(*stmt)) jobs.push_back(std::move(*job));
    }
  }
  bool settled = false;
  for (auto& job : jobs) {
    const auto before = job.updated_at;
    settle_if_interrupted(db, db_path, job);
    settled = settled || job.updated_at != before;
  }
  if (settled) {
    std::stable_sort(jobs.begin(), jobs.end(), [](const UploadJob& a, const UploadJob& b) {
      return a.updated_at > b.updated_at;
    });
  }
  return jobs;
}

Result<std::vector<UploadJob>> list_for_account(std::string_view account_id) {
  return list_for_account_at(default_db_path(), account_id);
}

Result<bool> is_job_cancelled_at(const Path& db_path, std::string_view session_uuid,
                                 std::string_view account_id) {
  if (!is_session_uuid(session_uuid)) return false;
  QUARN_TRY(auto db, open(db_path));
  constexpr std::string_view failure = "Could not check upload job state";
  auto stmt = db.prepare("SELECT state FROM upload_jobs WHERE session_uuid=?1 AND account_id=?2");
  if (!stmt) return fail(failure, stmt.error());
  stmt->bind(1, session_uuid).bind(2, account_id);
  auto row = stmt->step();
  if (!row) return fail(failure, row.error());
  return *row && stmt->column_type(0) == sqlite::ColumnType::text &&
         stmt->column_view(0) == CANCELLED;
}

Result<bool> is_job_cancelled(std::string_view session_uuid, std::string_view account_id) {
  return is_job_cancelled_at(default_db_path(), session_uuid, account_id);
}

Result<ResumeRefusal> resume_refusal_for_account_at(const Path& db_path,
                                                    std::string_view session_uuid,
                                                    std::string_view account_id) {
  QUARN_TRY(auto db, open_for(session_uuid, db_path));
  constexpr std::string_view failure = "Could not check upload job";
  auto stmt = db.prepare("SELECT state FROM upload_jobs WHERE session_uuid=?1 AND account_id=?2");
  if (!stmt) return fail(failure, stmt.error());
  stmt->bind(1, session_uuid).bind(2, account_id);
  auto row = stmt->step();
  if (!row) return fail(failure, row.error());
  if (!*row) return fail("Upload job not found for this account");
  if (stmt->column_view(0) != PAUSED) return fail("Only paused upload jobs can be resumed");
  return resume_refusal();
}

Result<ResumeRefusal> resume_refusal_for_account(std::string_view session_uuid,
                                                 std::string_view account_id) {
  return resume_refusal_for_account_at(default_db_path(), session_uuid, account_id);
}

Result<UploadJob> enqueue_job_with_starter(
    const Path& db_path, const std::string& account_id, const std::string& source_ref,
    const Selection& selected_difficulties, const std::string& package_sha256,
    std::uint64_t package_size, const std::optional<upload::UploadMetadata>& metadata,
    const OptionalText& api_base, const upload::JobStarter& starter) {
  QUARN_TRY_STATUS(
      validate(account_id, source_ref, selected_difficulties, package_sha256, package_size));
  // The run lock is taken before the row exists, so no reader ever sees the new job queued
  // without a holder and takes it for an interrupted one.
  auto session = uuid::new_v4();
  if (!session) return fail("Could not persist upload job", session.error());
  QUARN_TRY(auto lock, JobRunLock::acquire(db_path, *session));
  QUARN_TRY(auto job,
            persist_queued_job(db_path, *session, account_id, source_ref, selected_difficulties,
                               package_sha256, package_size, metadata, 0, 0, api_base));
  (void)upload::start_registered_job(job.session_uuid, starter, std::move(lock));
  return job;
}

}  // namespace quarn::upload_jobs
