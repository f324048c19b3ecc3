/*
 * Stores upload jobs in a SQLite table, one row per session UUID, and matches each row lookup on
 * the account as well. Store operations open their own connection through open, which brings the
 * schema up to date before handing it back. State rules sit in the WHERE clauses, so check and
 * write are one atomic statement, and the changed-row count tells whether the rule let the write
 * through. Reading jobs back can also write: get and list mark a job as failed when it reads as
 * running but its run lock is free. For that reason enqueue takes the lock first, stores the row
 * second and passes the lock to the starter last.
 */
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

// The order is a contract: map_row reads these columns by index, with package_size at 5 and error
// at 12, and the VALUES list in persist_sql follows the same order. A new column has to be added
// in all three places.
constexpr std::string_view COLUMNS =
    "session_uuid, account_id, source_ref, selected_difficulties, package_sha256, package_size, "
    "state, metadata, part_size, part_count, api_base, server_session_id, error, created_at, "
    "updated_at";

// The version-3 columns, for a table of the given name.
std::string create_table(std::string_view name) {
  // The name is a parameter because upgrade_to_v3 first builds this table beside the old one. The
  // CHECK makes SQLite reject a write with any state outside the list, so a new state needs a
  // further migration as well as a constant.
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

// Matches the query in list, which filters on account_id and sorts by updated_at descending, so
// SQLite can read one account's rows already in order.
constexpr std::string_view CREATE_INDEX =
    "CREATE INDEX upload_jobs_account_updated ON upload_jobs(account_id, updated_at DESC)";

// A clock set before 1970 gives 0 rather than a negative time. Whole seconds mean that two writes
// close together can carry the same updated_at.
std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return std::max<std::int64_t>(seconds, 0);
}

std::string lower_digest(std::string_view digest) {
  return text::ascii_lower(digest);
}

// SQLite integers are signed 64-bit, so a value above 2^63-1 is stored as negative: 2^64-1 becomes
// -1. The cast back in integer_or_zero restores the original number.
std::int64_t as_column(std::uint64_t value) {
  return static_cast<std::int64_t>(value);
}

// --- opening and migrations ---

Result<std::int64_t> user_version(sqlite::Database& db) {
  // A fresh database file answers 0, which leads open to create the table. The number belongs to
  // the whole file, not to a single table.
  QUARN_TRY(auto stmt, db.prepare("PRAGMA user_version"));
  QUARN_TRY(const bool row, stmt.step());
  if (!row) return fail("no version row");
  return stmt.column_i64(0);
}

// Stops at the first failure and leaves the earlier statements applied, so callers run it inside a
// transaction that can undo them.
Status exec_all(sqlite::Database& db, std::initializer_list<std::string_view> statements) {
  for (auto sql : statements) QUARN_TRY_STATUS(db.exec(sql));
  return ok();
}

// A new file goes straight from 0 to 3 without the steps between. The version is set in the same
// transaction as the table, so neither can be committed without the other.
Status create_v3(sqlite::Database& db) {
  return exec_all(db, {create_table("upload_jobs"), CREATE_INDEX, "PRAGMA user_version=3"});
}

// SQLite accepts a new NOT NULL column only with a non-null default, and that default is also what
// the existing rows read back.
Status upgrade_to_v2(sqlite::Database& db) {
  return exec_all(db, {"ALTER TABLE upload_jobs ADD COLUMN metadata TEXT NOT NULL DEFAULT '{}'",
                       "ALTER TABLE upload_jobs ADD COLUMN part_size INTEGER NOT NULL DEFAULT 0",
                       "ALTER TABLE upload_jobs ADD COLUMN part_count INTEGER NOT NULL DEFAULT 0",
                       "ALTER TABLE upload_jobs ADD COLUMN api_base TEXT NOT NULL DEFAULT ''",
                       "PRAGMA user_version=2"});
}

// SQLite can't add a CHECK to an existing table, so the rows are copied into a new one. The old
// table must be dropped before the rename frees its name, and the index comes last because
// dropping a table drops its indexes too. A row whose state is outside the CHECK list makes the
// copy, and with it the whole step, fail.
Status upgrade_to_v3(sqlite::Database& db) {
  constexpr std::string_view shared =
      "session_uuid, account_id, source_ref, selected_difficulties, package_sha256, "
      "package_size, state, metadata, part_size, part_count, api_base, created_at, updated_at";
  // Naming the columns on both sides makes the copy independent of their order in the old table.
  // The two columns that are new in version 3 start out empty.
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
  // The branch goes by the version read under the lock, not by the one the caller saw. Starting
  // from 0 leads to 3, from 1 to 2, and from 2 to 3.
  Status done = version == 0 ? create_v3(db) : version == 1 ? upgrade_to_v2(db) : upgrade_to_v3(db);
  if (!done) return fail(step_message(version), done.error());
  if (auto committed = tx->commit(); !committed) {
    return fail(step_message(version), committed.error());
  }
  // Steps from 0 and 2 both end at version 3. A step from 1 ends at 2, so the answer is false and
  // open goes round again.
  return version == 2 || version == 0;
}

// --- rows ---

Result<std::string> text_at(const sqlite::Statement& row, int index, std::string_view name) {
  return library::text_column(row, index, name);
}

// SQLite types belong to values, not columns, and reading text as an integer would quietly convert
// it, "abc" to 0 for example. Checking the type first turns that into an error.
Result<std::int64_t> integer_at(const sqlite::Statement& row, int index, std::string_view name) {
  if (row.column_type(index) != sqlite::ColumnType::integer) {
    return fail("Invalid column type at index: " + std::to_string(index) +
                ", name: " + std::string(name));
  }
  return row.column_i64(index);
}

// The lenient counterpart of integer_at, used for the part plan: a NULL or a value of another type
// reads as 0 and the row stays usable.
std::uint64_t integer_or_zero(const sqlite::Statement& row, int index) {
  if (row.column_type(index) != sqlite::ColumnType::integer) return 0;
  return static_cast<std::uint64_t>(row.column_i64(index));
}

std::string text_or_empty(const sqlite::Statement& row, int index) {
  if (row.column_type(index) != sqlite::ColumnType::text) return {};
  return row.column_text(index);
}

// Identity, selection, digest, size, state and times must be readable or the row fails. Metadata,
// the part plan, API base, server session and error text are optional: a bad value there leaves
// the field empty or zero and the job can still be shown.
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
  // Looks at the raw column because map_row has already cast the size to unsigned: a stored -1
  // would be 18446744073709551615 in the job and no longer look negative.
  if (row.column_i64(5) < 0) return fail("package_size is negative");
  if (!job.package_sha256.empty() && !digest::is_sha256_hex(job.package_sha256)) {
    return fail("package_sha256 is not a SHA-256 digest");
  }
  if (job.source_ref.empty()) return fail("source_ref is empty");
  return job;
}

// These are the same three states that the UPDATE in settle_if_interrupted lists as text; the two
// must stay in step.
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
  // The state is tested again in SQL because the row was read before the lock was taken. If a task
  // finished in between, no row matches, its result is kept and the job in memory stays as it was
  // read.
  auto stmt = db.prepare(
      "UPDATE upload_jobs SET state='failed', error=?1, updated_at=?2 WHERE session_uuid=?3 AND "
      "account_id=?4 AND state IN ('queued', 'preparing', 'uploading')");
  bool moved = false;
  if (stmt) {
    stmt->bind(1, INTERRUPTED).bind(2, now).bind(3, job.session_uuid).bind(4, job.account_id);
    // A write that fails still leaves a job no task will move: it is reported all the same.
    moved = !stmt->run() || db.changes() > 0;
  }
  // The copy in memory gets the same state, error and time as the row, which saves the caller a
  // second read.
  if (!stmt || moved) {
    job.state = FAILED;
    job.error = INTERRUPTED;
    job.updated_at = now;
  }
}

// --- persisting ---

enum class PersistKind { queued, paused, plan };

// Every write of a job is this one statement. The server session is bound as NULL by a
// queued write, which stores it empty and keeps the stored one; an empty one keeps it too.
const std::string& persist_sql() {
  // On a conflict the columns outside the SET list, such as created_at, source_ref, the digest and
  // error, keep what the row already had. The final WHERE turns a conflict with another account's
  // row, or with a cancelled or completed one, into zero changed rows instead of an SQL error.
  static const std::string sql =
      "INSERT INTO upload_jobs (" + std::string(COLUMNS) +
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, COALESCE(?12, ''), '', ?13, ?13) "
      "ON CONFLICT(session_uuid) DO UPDATE SET state=?7, metadata=?8, part_size=?9, "
      "part_count=?10, api_base=?11, "
      "server_session_id=COALESCE(NULLIF(?12, ''), server_session_id), updated_at=?13 "
      "WHERE upload_jobs.account_id=?2 AND upload_jobs.state NOT IN ('cancelled', 'completed')";
  return sql;
}

std::string_view persist_failure(PersistKind kind) {
  switch (kind) {
    case PersistKind::queued:
      return "Could not persist upload job";
    case PersistKind::paused:
      return "Could not persist paused upload job";
    case PersistKind::plan:
      break;
  }
  return "Could not persist upload multipart plan";
}

// A queued write whose package digest is already known is stored as paused: an empty digest gives
// queued, a 64-digit one gives paused.
std::string_view persist_state(PersistKind kind, const JobFields& fields) {
  switch (kind) {
    case PersistKind::queued:
      return fields.package_sha256.empty() ? QUEUED : PAUSED;
    case PersistKind::paused:
      return PAUSED;
    case PersistKind::plan:
      break;
  }
  return UPLOADING;
}

// Without a session UUID a new job is created; with one, the row of that UUID is updated if it
// exists. Fields and UUID are checked before any directory or database is touched. The returned
// job is built from the fields, not read back from the table.
Result<UploadJob> persist(const Path& db_path, PersistKind kind, const JobFields& f) {
  QUARN_TRY_STATUS(validate(f.account_id, f.source_ref, f.selected_difficulties, f.package_sha256,
                            f.package_size));
  const std::string_view failure = persist_failure(kind);
  std::string session;
  if (f.session_uuid) {
    if (!is_session_uuid(*f.session_uuid)) return fail("Invalid session UUID format");
    session = *f.session_uuid;
  } else {
    auto made = uuid::new_v4();
    if (!made) return fail(failure, made.error());
    session = std::move(*made);
  }
  // A bare file name such as "jobs.db" has no parent, so there is nothing to create. A directory
  // that already exists is not an error.
  if (db_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(db_path.parent_path(), ec);
    if (ec) return fail("Upload-job database directory unavailable", ec.message());
  }
  QUARN_TRY(auto db, open(db_path));

  const std::int64_t now = now_seconds();
  const OptionalText server_session =
      kind == PersistKind::queued ? std::nullopt : OptionalText(f.server_session_id.value_or(""));
  UploadJob job;
  job.session_uuid = session;
  job.account_id = f.account_id;
  job.source_ref = f.source_ref;
  job.selected_difficulties = f.selected_difficulties;
  job.package_sha256 = lower_digest(f.package_sha256);
  job.package_size = f.package_size;
  job.state = persist_state(kind, f);
  job.metadata = f.metadata;
  job.part_size = f.part_size;
  job.part_count = f.part_count;
  job.api_base = f.api_base.value_or("");
  job.server_session_id = server_session.value_or("");
  job.created_at = now;
  job.updated_at = now;

  const std::string selection = to_json_text(json(job.selected_difficulties));
  // The metadata column is NOT NULL, so a job without metadata stores the JSON text null instead
  // of an SQL NULL.
  const std::string metadata =
      job.metadata ? to_json_text(upload::to_json(*job.metadata)) : std::string("null");

  auto stmt = db.prepare(persist_sql());
  if (!stmt) return fail(failure, stmt.error());
  stmt->bind(1, job.session_uuid)
      .bind(2, job.account_id)
      .bind(3, job.source_ref)
      .bind(4, selection)
      .bind(5, job.package_sha256)
      .bind(6, as_column(job.package_size))
      .bind(7, job.state)
      .bind(8, metadata)
      .bind(9, as_column(job.part_size))
      .bind(10, as_column(job.part_count))
      .bind(11, job.api_base)
      .bind(12, server_session)
      .bind(13, now);
  if (auto ran = stmt->run(); !ran) return fail(failure, ran.error());
  // An insert changes one row, so zero means that the UUID exists and the WHERE clause of
  // persist_sql refused to update it.
  if (db.changes() == 0) return fail(std::string(NOT_OWNED));
  return job;
}

// The id is checked first, so a malformed one fails before the database is opened or migrated.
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
  // The count belongs to the connection's latest write, so it has to be read before another
  // statement changes anything.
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
  // SQLite takes the path as a NUL-terminated string, so "a.db" followed by a NUL and more text
  // would open "a.db" instead of failing.
  if (db_path.native().find('\0') != std::string::npos) {
    return fail(unavailable, "path contains a NUL character");
  }
  auto db = sqlite::Database::open(db_path, BUSY_WAIT);
  if (!db) return fail(unavailable, db.error());
  // Extended codes tell apart causes that share one primary code, such as the various kinds of I/O
  // error.
  sqlite3_extended_result_codes(db->raw(), 1);
  // Each pass reads the version and runs at most one migration step: a file at version 1 takes
  // two, to 2 and then to 3. A file already at the current version returns on the first pass
  // without opening a write transaction. A negative version is handed back unmigrated.
  for (;;) {
    auto version = user_version(*db);
    if (!version) return fail("Upload-job schema version unavailable", version.error());
    if (*version > SCHEMA_VERSION) return fail(std::string(NEWER));
    if (*version == SCHEMA_VERSION || *version < 0) return std::move(*db);
    QUARN_TRY(const bool current, migrate_step(*db, *version));
    if (current) return std::move(*db);
  }
}

Result<UploadJob> JobStore::persist_queued(const JobFields& fields) const {
  return persist(db_path_, PersistKind::queued, fields);
}

// Unlike a queued write, this one passes on the server session, so a non-empty value replaces the
// stored one.
Result<UploadJob> JobStore::persist_paused(const JobFields& fields) const {
  return persist(db_path_, PersistKind::paused, fields);
}

Result<UploadJob> JobStore::persist_plan(const JobFields& fields) const {
  return persist(db_path_, PersistKind::plan, fields);
}

// Optional fields left unset are bound as NULL, and COALESCE then keeps the stored value. Once a
// job is cancelled, no other state can replace it: writing "uploading" matches no row and the
// answer is false, just as for an unknown id or another account's job.
Result<bool> JobStore::update(const JobKey& key, const JobUpdate& update) const {
  QUARN_TRY(auto db, open_for(key.session_uuid, db_path_));
  const OptionalText digest =
      update.package_sha256 ? OptionalText(lower_digest(*update.package_sha256)) : std::nullopt;
  QUARN_TRY(const int changed,
            run_change(db,
                       "UPDATE upload_jobs SET state=?1, updated_at=?2, "
                       "package_sha256=COALESCE(?3, package_sha256), "
                       "package_size=COALESCE(?4, package_size), "
                       "server_session_id=COALESCE(?5, server_session_id), "
                       "error=COALESCE(?6, error) "
                       "WHERE session_uuid=?7 AND account_id=?8 AND "
                       "(state != 'cancelled' OR ?1 = 'cancelled')",
                       "Could not update upload job", [&](sqlite::Statement& stmt) {
                         stmt.bind(1, update.state)
                             .bind(2, now_seconds())
                             .bind(3, digest)
                             .bind_null(4)
                             .bind(5, update.server_session_id)
                             .bind(6, update.error)
                             .bind(7, key.session_uuid)
                             .bind(8, key.account_id);
                         // Parameter 4 was bound as NULL above; binding it again replaces that, so
                         // a size is written when the caller gave one and kept otherwise.
                         if (update.package_size) stmt.bind(4, as_column(*update.package_size));
                       }));
  return changed > 0;
}

// The error is set to an empty string rather than left unset, which clears any earlier message. If
// the job was cancelled first, update refuses and this answers false.
Result<bool> JobStore::mark_completed(const JobKey& key) const {
  return update(key, {.state = COMPLETED, .error = std::string()});
}

// Stricter than update: completed and cancelled are both final, so cancelling the same job twice
// answers true and then false.
Result<bool> JobStore::change_state(const JobKey& key, std::string_view state) const {
  QUARN_TRY(auto db, open_for(key.session_uuid, db_path_));
  QUARN_TRY(const int changed,
            run_change(db,
                       "UPDATE upload_jobs SET state=?1, updated_at=?2 WHERE session_uuid=?3 AND "
                       "account_id=?4 AND state NOT IN ('completed', 'cancelled')",
                       "Could not update upload job", [&](sqlite::Statement& stmt) {
                         stmt.bind(1, state)
                             .bind(2, now_seconds())
                             .bind(3, key.session_uuid)
                             .bind(4, key.account_id);
                       }));
  return changed == 1;
}

// This records the state and does not itself stop a task; is_cancelled is how the change can be
// noticed.
Result<bool> JobStore::cancel(const JobKey& key) const {
  return change_state(key, CANCELLED);
}

// Test and change are one statement, so when two callers race for a paused job, one changes the
// row and the other finds it uploading and gets false. A claimed job reads as running, so get or
// list will move it to failed if the run lock is free.
Result<bool> JobStore::claim_for_resume(const JobKey& key) const {
  QUARN_TRY(auto db, open_for(key.session_uuid, db_path_));
  QUARN_TRY(
      const int changed,
      run_change(db,
                 "UPDATE upload_jobs SET state='uploading', updated_at=?1 WHERE "
                 "session_uuid=?2 AND account_id=?3 AND state IN ('paused', 'failed')",
                 "Could not claim upload job for resume", [&](sqlite::Statement& stmt) {
                   stmt.bind(1, now_seconds()).bind(2, key.session_uuid).bind(3, key.account_id);
                 }));
  return changed == 1;
}

// The state plays no part in the match, so a job is deleted whether it is running or finished.
// False means that no row had this id and account.
Result<bool> JobStore::remove(const JobKey& key) const {
  QUARN_TRY(auto db, open_for(key.session_uuid, db_path_));
  QUARN_TRY(const int changed,
            run_change(db, "DELETE FROM upload_jobs WHERE session_uuid=?1 AND account_id=?2",
                       "Could not remove upload job", [&](sqlite::Statement& stmt) {
                         stmt.bind(1, key.session_uuid).bind(2, key.account_id);
                       }));
  return changed > 0;
}

// An unknown id and a job of another account both give an empty optional, not an error. The
// returned job may differ from the row first read, since an interrupted one is settled before it
// is handed out.
Result<std::optional<UploadJob>> JobStore::get(const JobKey& key) const {
  QUARN_TRY(auto db, open_for(key.session_uuid, db_path_));
  std::optional<UploadJob> job;
  {
    // The block ends the statement's life before settle_if_interrupted writes on the same
    // connection, so no open read is left in the way.
    auto stmt = db.prepare("SELECT " + std::string(COLUMNS) +
                           " FROM upload_jobs WHERE session_uuid=?1 AND account_id=?2");
    if (!stmt) return fail("Could not prepare job query", stmt.error());
    stmt->bind(1, key.session_uuid).bind(2, key.account_id);
    auto row = stmt->step();
    if (!row) return fail("Could not read upload job", row.error());
    if (!*row) return job;
    auto mapped = map_row(*stmt);
    if (!mapped) return fail("Could not read upload job", mapped.error());
    job = std::move(*mapped);
  }
  settle_if_interrupted(db, db_path_, *job);
  return job;
}

// All rows are collected before any is settled, because settling changes updated_at, the column
// the query is ordered by.
Result<std::vector<UploadJob>> JobStore::list(std::string_view account_id) const {
  QUARN_TRY(auto db, open(db_path_));
  std::vector<UploadJob> jobs;
  {
    auto stmt = db.prepare("SELECT " + std::string(COLUMNS) +
                           " FROM upload_jobs WHERE account_id=?1 ORDER BY updated_at DESC");
    if (!stmt) return fail("Could not read upload jobs", stmt.error());
    stmt->bind(1, account_id);
    for (;;) {
      auto row = stmt->step();
      // A failed step ends the listing, unlike a row that was read but can't be mapped, which is
      // skipped.
      if (!row) return fail("Upload-job record is corrupt", row.error());
      if (!*row) break;
      // One unreadable row must not hide every other job for good; it stays readable by id.
      if (auto job = map_listed_row(*stmt)) jobs.push_back(std::move(*job));
    }
  }
  bool settled = false;
  for (auto& job : jobs) {
    const auto before = job.updated_at;
    settle_if_interrupted(db, db_path_, job);
    settled = settled || job.updated_at != before;
  }
  // Settling moves a job to the current time, which breaks the query's order: with A at 300 and B
  // at 200, settling B at 500 must put it before A. If the time didn't change, the order still
  // holds and no sort is needed. The stable sort leaves jobs with equal times as they were.
  if (settled) {
    std::stable_sort(jobs.begin(), jobs.end(), [](const UploadJob& a, const UploadJob& b) {
      return a.updated_at > b.updated_at;
    });
  }
  return jobs;
}

// A malformed id answers false instead of an error, and so does a job that isn't found. Failures
// to open or read the database are still reported as errors.
Result<bool> JobStore::is_cancelled(const JobKey& key) const {
  if (!is_session_uuid(key.session_uuid)) return false;
  QUARN_TRY(auto db, open(db_path_));
  constexpr std::string_view failure = "Could not check upload job state";
  auto stmt = db.prepare("SELECT state FROM upload_jobs WHERE session_uuid=?1 AND account_id=?2");
  if (!stmt) return fail(failure, stmt.error());
  stmt->bind(1, key.session_uuid).bind(2, key.account_id);
  auto row = stmt->step();
  if (!row) return fail(failure, row.error());
  // The row test comes first because column values are valid only while the statement stands on a
  // row.
  return *row && stmt->column_type(0) == sqlite::ColumnType::text &&
         stmt->column_view(0) == CANCELLED;
}

// Success still means a refusal: a paused job of this account gets the fixed resume_refusal
// answer, and other cases get an error. The state is read as stored, without settling, so an
// interrupted job that still says uploading is turned down as not paused.
Result<ResumeRefusal> JobStore::resume_refusal_for(const JobKey& key) const {
  QUARN_TRY(auto db, open_for(key.session_uuid, db_path_));
  constexpr std::string_view failure = "Could not check upload job";
  auto stmt = db.prepare("SELECT state FROM upload_jobs WHERE session_uuid=?1 AND account_id=?2");
  if (!stmt) return fail(failure, stmt.error());
  stmt->bind(1, key.session_uuid).bind(2, key.account_id);
  auto row = stmt->step();
  if (!row) return fail(failure, row.error());
  if (!*row) return fail("Upload job not found for this account");
  if (stmt->column_view(0) != PAUSED) return fail("Only paused upload jobs can be resumed");
  return resume_refusal();
}

Result<UploadJob> JobStore::enqueue(JobFields fields, const upload::JobStarter& starter) const {
  // persist repeats this check, but running it first makes a bad request fail before a lock is
  // taken.
  QUARN_TRY_STATUS(validate(fields.account_id, fields.source_ref, fields.selected_difficulties,
                            fields.package_sha256, fields.package_size));
  // The run lock is taken before the row exists, so no reader ever sees the new job queued
  // without a holder and takes it for an interrupted one.
  auto session = uuid::new_v4();
  if (!session) return fail("Could not persist upload job", session.error());
  QUARN_TRY(auto lock, JobRunLock::acquire(db_path_, *session));
  // Replaces any UUID the caller passed in. The move must come after the lock is acquired, since
  // the lock and the row have to carry the same id.
  fields.session_uuid = std::move(*session);
  QUARN_TRY(auto job, persist_queued(fields));
  (void)upload::start_registered_job(job.session_uuid, starter, std::move(lock));
  // The result of the start is dropped, so the caller gets the job as it was stored, whatever the
  // starter answered.
  return job;
}

}  // namespace quarn::upload_jobs
