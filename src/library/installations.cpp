/*
 * Keeps the table of registered installation folders and the mark for the default one.
 * Registering, removing and changing the default hold the registry lock, which is the scan lock,
 * while they write; the lookups take no lock. Registration resolves the folder's places first,
 * then stores the row, the default mark and the places in one transaction. The lookups replace the
 * stored availability in the records they return with a fresh look at the disk.
 */
#include "quarn/library/installations.hpp"

#include "quarn/common/files.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/installation_places.hpp"

namespace quarn::library {
namespace {

// record_row reads these columns by position, so a change of order here must be made there too.
// Callers append their own WHERE or ORDER BY.
constexpr std::string_view SELECT_COLUMNS =
    "SELECT id,name,kind,path,is_default,available FROM installations";

InstallationRecord record_row(const sqlite::Statement& row) {
  return InstallationRecord{row.column_i64(0),  row.column_text(1),     row.column_text(2),
                            row.column_text(3), row.column_i64(4) != 0, row.column_i64(5) != 0};
}

}  // namespace

ordered_json to_json(const InstallationRecord& record) {
  ordered_json out = ordered_json::object();
  out["id"] = record.id;
  out["name"] = record.name;
  out["kind"] = record.kind;
  out["path"] = record.path;
  out["is_default"] = record.is_default;
  out["available"] = record.available;
  return out;
}

// Fails at once instead of waiting for a running scan. `held` tells a lock someone else has from
// one that could not be taken at all, so the two get different errors. The caller must keep the
// returned guard for as long as its change lasts.
Result<RegistryLock> lock_registry() {
  bool held = false;
  auto guard = SCAN_LOCK.try_lock(held);
  if (held) return fail(std::string(SCAN_RUNNING));
  if (!guard) return fail(std::string(SCAN_LOCK_UNAVAILABLE));
  return std::move(*guard);
}

// Registering a path again updates its row in place: the name and kind are replaced, while the id
// and the default mark stay. A folder registered as "A" with id 4 and then as "B" is still id 4.
// The checks come before the transaction, so a refused folder leaves the table untouched.
Result<InstallationRecord> register_installation(const std::string& path, const std::string& kind,
                                                 const std::string& name) {
  QUARN_TRY(const auto lock, lock_registry());
  if (!files::is_directory(path)) return fail("Installation directory does not exist");
  if (kind != "stable" && kind != "lazer") return fail("Unsupported installation type");
  // What the folder leads to now is what it grants from here on.
  QUARN_TRY(const auto places, resolve_places(path, kind));
  QUARN_TRY(auto db, connection());
  // The row and its places are stored together or not at all.
  QUARN_TRY(auto tx, sqlite::Transaction::begin(db));
  QUARN_TRY(auto insert,
            db.prepare("INSERT INTO installations(name,kind,path,is_default,available) "
                       "VALUES(?1,?2,?3,0,1)\n"
                       "         ON CONFLICT(path) DO UPDATE SET name=excluded.name, "
                       "kind=excluded.kind, available=1"));
  insert.bind(1, name).bind(2, kind).bind(3, path);
  QUARN_TRY_STATUS(insert.run());
  // A library without a default takes the installation just registered as its default, so
  // the destinations that start from the default are not left empty after a first run.
  QUARN_TRY(auto first, db.prepare("UPDATE installations SET is_default=1 WHERE path=?1 AND "
                                   "NOT EXISTS (SELECT 1 FROM installations WHERE is_default=1)"));
  first.bind(1, path);
  QUARN_TRY_STATUS(first.run());
  // Read back by path, because a conflict turns the insert into an update and a last inserted id
  // would then not name this row. The places need the row's id.
  QUARN_TRY(auto select, db.prepare(std::string(SELECT_COLUMNS) + " WHERE path=?1"));
  select.bind(1, path);
  QUARN_TRY(const bool row, select.step());
  if (!row) return fail("Installation does not exist");
  InstallationRecord record = record_row(select);
  QUARN_TRY_STATUS(select.reset());
  QUARN_TRY_STATUS(store_places(db, record.id, places));
  QUARN_TRY_STATUS(tx.commit());
  return record;
}

Result<std::vector<InstallationRecord>> list() {
  QUARN_TRY(auto db, connection());
  QUARN_TRY(auto select, db.prepare(std::string(SELECT_COLUMNS) + " ORDER BY id"));
  std::vector<InstallationRecord> out;
  for (;;) {
    QUARN_TRY(const bool row, select.step());
    if (!row) break;
    out.push_back(record_row(select));
  }
  // Only the returned records are corrected; the stored column keeps its value, so a query that
  // filters on it can disagree with this list.
  for (auto& record : out) record.available = files::is_directory(record.path);
  return out;
}

// A missing row is an empty optional, not an error; an error means that the database could not be
// asked.
Result<std::optional<InstallationRecord>> find_installation(std::int64_t installation_id) {
  QUARN_TRY(auto db, connection());
  QUARN_TRY(auto select, db.prepare(std::string(SELECT_COLUMNS) + " WHERE id=?1"));
  select.bind(1, installation_id);
  QUARN_TRY(const bool row, select.step());
  if (!row) return std::optional<InstallationRecord>();
  InstallationRecord record = record_row(select);
  record.available = files::is_directory(record.path);
  return std::optional<InstallationRecord>(std::move(record));
}

// Moves the default mark to an installation whose folder exists now. Clearing the old mark and
// setting the new one share a transaction, so no other connection sees a library without a default
// in between.
Status set_default(std::int64_t installation_id) {
  QUARN_TRY(const auto lock, lock_registry());
  QUARN_TRY(auto db, connection());
  QUARN_TRY(auto select, db.prepare("SELECT path FROM installations WHERE id=?1"));
  select.bind(1, installation_id);
  QUARN_TRY(const bool row, select.step());
  if (!row) return fail("Installation does not exist");
  const std::string path = select.column_text(0);
  QUARN_TRY_STATUS(select.reset());
  if (!files::is_directory(path)) return fail("Installation directory is unavailable");
  QUARN_TRY(auto tx, sqlite::Transaction::begin(db));
  QUARN_TRY_STATUS(db.exec("UPDATE installations SET is_default=0"));
  QUARN_TRY(auto mark, db.prepare("UPDATE installations SET is_default=1 WHERE id=?1"));
  mark.bind(1, installation_id);
  QUARN_TRY_STATUS(mark.run());
  // Dropping the transaction rolls back, so a vanished row leaves the old default in place.
  if (db.changes() != 1) return fail("Installation does not exist");
  return tx.commit();
}

Status unregister(std::int64_t installation_id) {
  // A rescan writes the installation's rows in one transaction; removing it meanwhile would
  // fail that transaction or leave rows for an installation that is gone.
  QUARN_TRY(const auto lock, lock_registry());
  return unregister(lock, installation_id);
}

// For a caller that already holds the registry lock, which the reference stands for. Deleting an
// id that has no row succeeds. Removing the default picks no successor; the next registration
// finds no default and takes the mark.
Status unregister(const RegistryLock&, std::int64_t installation_id) {
  QUARN_TRY(auto db, connection());
  QUARN_TRY(auto remove, db.prepare("DELETE FROM installations WHERE id = ?1"));
  remove.bind(1, installation_id);
  return remove.run();
}

}  // namespace quarn::library
