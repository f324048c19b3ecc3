#include "quarn/library/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <vector>

#include "quarn/common/files.hpp"
#include "quarn/platform/known_folders.hpp"

namespace quarn::library {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds BUSY_TIMEOUT{10};

// The columns and constraints of `library_maps`, shared by its creation and its rebuild.
constexpr std::string_view MAP_TABLE_BODY = R"sql( (
  installation_id INTEGER NOT NULL,
  title TEXT NOT NULL,
  artist TEXT NOT NULL,
  creator TEXT NOT NULL,
  version TEXT NOT NULL,
  tags TEXT NOT NULL DEFAULT '',
  folder_name TEXT NOT NULL,
  osu_file_path TEXT NOT NULL,
  source TEXT NOT NULL,
  modified_unix INTEGER NOT NULL DEFAULT 0,
  md5 TEXT NOT NULL DEFAULT '',
  title_romanised TEXT NOT NULL DEFAULT '',
  artist_romanised TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (installation_id, osu_file_path, version),
  FOREIGN KEY(installation_id) REFERENCES installations(id) ON DELETE CASCADE
);
)sql";

constexpr std::string_view INSTALLATIONS_TABLE = R"sql(
CREATE TABLE IF NOT EXISTS installations (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  is_default INTEGER NOT NULL DEFAULT 0,
  available INTEGER NOT NULL DEFAULT 1
);
)sql";

constexpr std::string_view OTHER_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS map_scan_cache (
  installation_id INTEGER NOT NULL,
  osu_file_path TEXT NOT NULL,
  parser_version INTEGER NOT NULL,
  size INTEGER NOT NULL,
  modified_ns TEXT NOT NULL,
  file_identity TEXT,
  PRIMARY KEY (installation_id, osu_file_path),
  FOREIGN KEY(installation_id) REFERENCES installations(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS library_skins (
  installation_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  creator TEXT NOT NULL,
  path TEXT NOT NULL,
  file_count INTEGER NOT NULL,
  source TEXT NOT NULL,
  modified_unix INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (installation_id, path),
  FOREIGN KEY(installation_id) REFERENCES installations(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS installation_places (
  installation_id INTEGER PRIMARY KEY,
  folder TEXT NOT NULL,
  identity TEXT NOT NULL,
  songs TEXT,
  skins TEXT,
  songs_identity TEXT,
  skins_identity TEXT,
  FOREIGN KEY(installation_id) REFERENCES installations(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// The six tables, in one batch.
const std::string& schema() {
  static const std::string SCHEMA = std::string(INSTALLATIONS_TABLE) +
                                    "CREATE TABLE IF NOT EXISTS library_maps" +
                                    std::string(MAP_TABLE_BODY) + std::string(OTHER_TABLES);
  return SCHEMA;
}

struct ColumnInfo {
  std::string name;
  std::int64_t key_position;
};

Result<std::vector<ColumnInfo>> map_columns(sqlite::Database& db) {
  QUARN_TRY(auto stmt, db.prepare("PRAGMA table_info(library_maps)"));
  std::vector<ColumnInfo> columns;
  for (;;) {
    QUARN_TRY(const bool row, stmt.step());
    if (!row) break;
    // table_info: cid, name, type, notnull, dflt_value, pk
    columns.push_back({stmt.column_text(1), stmt.column_i64(5)});
  }
  return columns;
}

bool has(const std::vector<ColumnInfo>& columns, std::string_view name) {
  for (const auto& c : columns) {
    if (c.name == name) return true;
  }
  return false;
}

Status add_column_when_missing(sqlite::Database& db, const std::vector<ColumnInfo>& columns,
                               std::string_view name, std::string_view sql) {
  if (has(columns, name)) return ok();
  return db.exec(sql);
}

constexpr std::string_view ADD_MD5 =
    "ALTER TABLE library_maps ADD COLUMN md5 TEXT NOT NULL DEFAULT ''";

bool has_difficulty_key(std::vector<ColumnInfo> columns) {
  std::erase_if(columns, [](const ColumnInfo& c) { return c.key_position == 0; });
  std::sort(columns.begin(), columns.end(), [](const ColumnInfo& a, const ColumnInfo& b) {
    return a.key_position < b.key_position;
  });
  return columns.size() == 3 && columns[0].name == "installation_id" &&
         columns[1].name == "osu_file_path" && columns[2].name == "version";
}

// Rebuilds the table with the (installation_id, osu_file_path, version) key. `before` is the
// column list read before any column was added: columns the old table lacked get constants.
Status migrate_map_difficulty_key(sqlite::Database& db, const std::vector<ColumnInfo>& before) {
  if (has_difficulty_key(before)) return ok();
  auto value = [&](std::string_view column, std::string_view constant) {
    return has(before, column) ? std::string(column) : std::string(constant);
  };
  std::string batch = "BEGIN IMMEDIATE;CREATE TABLE library_maps_rebuild";
  batch += MAP_TABLE_BODY;
  batch +=
      "INSERT OR IGNORE INTO library_maps_rebuild "
      "(installation_id,title,artist,creator,version,tags,folder_name,osu_file_path,source,"
      "modified_unix,md5) SELECT installation_id,title,artist,creator,version," +
      value("tags", "''") + ",folder_name,osu_file_path," + value("source", "'stable'") + "," +
      value("modified_unix", "0") + "," + value("md5", "''") +
      " FROM library_maps WHERE installation_id IN (SELECT id FROM installations);";
  batch += "DROP TABLE library_maps;";
  batch += "ALTER TABLE library_maps_rebuild RENAME TO library_maps;";
  batch += "COMMIT;";
  // Rows of an older table may name installations that are gone (the table may predate its
  // foreign key): they are left behind, since no cascade would ever remove them. Enforcement is
  // switched off around the rebuild only, as the pragma has no effect inside a transaction.
  QUARN_TRY_STATUS(db.exec("PRAGMA foreign_keys=OFF"));
  auto done = db.exec(batch);
  if (!done) {
    // The failed batch may have left its transaction open; the old table stays as it was.
    (void)db.exec("ROLLBACK");
  }
  QUARN_TRY_STATUS(db.exec("PRAGMA foreign_keys=ON"));
  return done;
}

// Rows stored before the Songs and Skins folders carried their identity keep NULL there.
Status migrate_place_identities(sqlite::Database& db) {
  QUARN_TRY(auto stmt, db.prepare("SELECT name FROM pragma_table_info('installation_places')"));
  std::vector<std::string> names;
  for (;;) {
    QUARN_TRY(const bool row, stmt.step());
    if (!row) break;
    names.push_back(stmt.column_text(0));
  }
  for (const std::string column : {"songs_identity", "skins_identity"}) {
    if (std::ranges::find(names, column) != names.end()) continue;
    QUARN_TRY_STATUS(db.exec("ALTER TABLE installation_places ADD COLUMN " + column + " TEXT"));
  }
  return ok();
}

Status migrate(sqlite::Database& db) {
  QUARN_TRY_STATUS(migrate_place_identities(db));
  QUARN_TRY(const auto before, map_columns(db));
  QUARN_TRY_STATUS(add_column_when_missing(
      db, before, "source",
      "ALTER TABLE library_maps ADD COLUMN source TEXT NOT NULL DEFAULT 'stable'"));
  QUARN_TRY_STATUS(add_column_when_missing(
      db, before, "modified_unix",
      "ALTER TABLE library_maps ADD COLUMN modified_unix INTEGER NOT NULL DEFAULT 0"));
  QUARN_TRY_STATUS(add_column_when_missing(db, before, "md5", ADD_MD5));
  QUARN_TRY_STATUS(migrate_map_difficulty_key(db, before));
  QUARN_TRY_STATUS(migrate_map_tags(db));
  QUARN_TRY_STATUS(migrate_map_md5(db));
  // Empty until the next rescan reads the files again (the scan's parser version moved on).
  QUARN_TRY(const auto columns, map_columns(db));
  QUARN_TRY_STATUS(add_column_when_missing(
      db, columns, "title_romanised",
      "ALTER TABLE library_maps ADD COLUMN title_romanised TEXT NOT NULL DEFAULT ''"));
  return add_column_when_missing(
      db, columns, "artist_romanised",
      "ALTER TABLE library_maps ADD COLUMN artist_romanised TEXT NOT NULL DEFAULT ''");
}

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

const char* type_name(sqlite::ColumnType type) {
  switch (type) {
    case sqlite::ColumnType::integer:
      return "Integer";
    case sqlite::ColumnType::real:
      return "Real";
    case sqlite::ColumnType::text:
      return "Text";
    case sqlite::ColumnType::blob:
      return "Blob";
    case sqlite::ColumnType::null:
      return "Null";
  }
  return "Null";
}

}  // namespace

fs::path app_data_dir() {
  const auto roaming = platform::roaming_app_data_dir();
  const fs::path base = roaming ? *roaming : fs::path(".");
  const fs::path current = base / "quarn";
  const fs::path legacy = base / "tolvek-osu";
  if (entry_exists(legacy) && !entry_exists(current / "library.db")) return legacy;
  std::error_code ignored;
  fs::create_directories(base, ignored);
  // The folder holds the user's library and download addresses: theirs alone.
  ::mkdir(current.c_str(), 0700);
  return current;
}

namespace {

bool is_database_file(std::string_view name) {
  for (const std::string_view end : {".db", ".db-wal", ".db-shm", ".db-journal"}) {
    if (name.ends_with(end)) return true;
  }
  return false;
}

void narrow_mode(int fd, mode_t wanted) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~wanted) != 0) (void)::fchmod(fd, wanted);
}

}  // namespace

void narrow_app_data_modes(const fs::path& dir) {
  const files::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  narrow_mode(folder.get(), 0700);
  const auto entries = files::sorted_entries(files::duplicate(folder.get()));
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (!is_database_file(entry.name)) continue;
    // O_NONBLOCK: a FIFO under such a name cannot hold the start.
    const files::Fd file(
        ::openat(folder.get(), entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) narrow_mode(file.get(), 0600);
  }
}

fs::path db_path() {
  return app_data_dir() / "library.db";
}

namespace {

// The log is copied into the database once it holds as many bytes as SQLite's default of 1,000
// pages of 4 KiB, whatever the file's page size.
Status copy_log_at_default_length(sqlite::Database& db) {
  constexpr std::int64_t LOG_BYTES = 1000 * 4096;
  QUARN_TRY(auto stmt, db.prepare("PRAGMA page_size"));
  QUARN_TRY(const bool row, stmt.step());
  const std::int64_t page = row ? stmt.column_i64(0) : 0;
  if (page <= 0) return ok();
  return db.exec("PRAGMA wal_autocheckpoint = " +
                 std::to_string(std::max<std::int64_t>(1, LOG_BYTES / page)));
}

}  // namespace

Result<sqlite::Database> connection() {
  const fs::path path = db_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  QUARN_TRY(auto db, sqlite::Database::open(path, BUSY_TIMEOUT));
  // A new file gets pages of 16 KiB (an existing one keeps its own): rows holding long paths
  // fill fewer pages, and a first scan's commit writes a quarter as many to the log.
  (void)db.exec("PRAGMA page_size = 16384");
  // A file that cannot switch to WAL keeps its journal mode; that is no reason to fail.
  (void)db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
  QUARN_TRY_STATUS(copy_log_at_default_length(db));
  QUARN_TRY_STATUS(db.exec(schema()));
  QUARN_TRY_STATUS(migrate(db));
  return db;
}

Status migrate_map_tags(sqlite::Database& db) {
  QUARN_TRY(const auto columns, map_columns(db));
  return add_column_when_missing(
      db, columns, "tags", "ALTER TABLE library_maps ADD COLUMN tags TEXT NOT NULL DEFAULT ''");
}

Status migrate_map_md5(sqlite::Database& db) {
  QUARN_TRY(const auto columns, map_columns(db));
  return add_column_when_missing(db, columns, "md5", ADD_MD5);
}

Status store_setting(sqlite::Database& db, std::string_view key, std::string_view value) {
  QUARN_TRY(auto stmt, db.prepare("INSERT INTO app_settings(key, value) VALUES(?1, ?2)\n"
                                  "         ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
  stmt.bind(1, key).bind(2, value);
  return stmt.run();
}

Result<std::optional<std::string>> read_setting(sqlite::Database& db, std::string_view key) {
  QUARN_TRY(auto stmt, db.prepare("SELECT value FROM app_settings WHERE key=?1"));
  stmt.bind(1, key);
  QUARN_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  QUARN_TRY(auto value, text_column(stmt, 0, "value"));
  return std::optional<std::string>(std::move(value));
}

Result<std::string_view> text_column_view(const sqlite::Statement& row, int index,
                                          std::string_view name) {
  const auto type = row.column_type(index);
  if (type != sqlite::ColumnType::text) {
    return fail("Invalid column type " + std::string(type_name(type)) +
                " at index: " + std::to_string(index) + ", name: " + std::string(name));
  }
  return row.column_view(index);
}

Result<std::string> text_column(const sqlite::Statement& row, int index, std::string_view name) {
  QUARN_TRY(const auto text, text_column_view(row, index, name));
  return std::string(text);
}

}  // namespace quarn::library
