#include "quarn/library/scan_generation.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "quarn/common/runtime.hpp"
#include "quarn/common/sqlite.hpp"
#include "quarn/common/test_switches.hpp"
#include "quarn/lazer/lazer_listing.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/lazer_opt_in.hpp"

namespace quarn::library {

namespace fs = std::filesystem;
using indexer::FileFingerprint;
using indexer::LocalBeatmapMeta;
using indexer::LocalSkinMeta;

namespace {

constexpr std::string_view LAZER_DISABLED_MESSAGE = LAZER_DISABLED;
constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;

bool cancelled() {
  return SCAN_CANCELLED.load();
}

// Truncated toward zero, as the index stores whole seconds.
std::int64_t whole_seconds(__int128 ns) {
  return static_cast<std::int64_t>(ns / NS_PER_SECOND);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Result record

ordered_json to_json(const ScanGenerationResult& result) {
  ordered_json failures = ordered_json::array();
  for (const auto& f : result.installation_failures) {
    failures.push_back(
        ordered_json{{"installation_id", f.installation_id}, {"message", f.message}});
  }
  return ordered_json{
      {"snapshot", indexer::to_json(result.snapshot)},
      {"scanned_installations", result.scanned_installations},
      {"unavailable_installations", result.unavailable_installations},
      {"failed_installations", result.failed_installations},
      {"unsupported_lazer_installations", result.unsupported_lazer_installations},
      {"installation_failures", std::move(failures)},
  };
}

namespace {

Result<std::vector<std::int64_t>> read_id_list(json_read::ObjectReader& reader,
                                               std::string_view key) {
  QUARN_TRY(const json* list, reader.required(key));
  if (!list->is_array()) {
    return fail("invalid type: " + json_read::type_name(*list) + ", expected a sequence");
  }
  std::vector<std::int64_t> ids;
  for (const auto& item : *list) {
    QUARN_TRY(auto id, json_read::as_i64(item));
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

Result<ScanGenerationResult> read_scan_generation_result(const json& value) {
  if (!value.is_object()) {
    return fail("invalid type: " + json_read::type_name(value) +
                ", expected struct ScanGenerationResult");
  }
  QUARN_TRY(auto reader, json_read::ObjectReader::open(value, json_read::Unknown::refuse));
  ScanGenerationResult result;
  QUARN_TRY(const json* snapshot, reader.required("snapshot"));
  QUARN_TRY(result.snapshot, indexer::read_snapshot(*snapshot));
  QUARN_TRY(result.scanned_installations, read_id_list(reader, "scanned_installations"));
  QUARN_TRY(result.unavailable_installations, read_id_list(reader, "unavailable_installations"));
  QUARN_TRY(result.failed_installations, read_id_list(reader, "failed_installations"));
  QUARN_TRY(result.unsupported_lazer_installations,
            read_id_list(reader, "unsupported_lazer_installations"));
  QUARN_TRY(const json* failures, reader.required("installation_failures"));
  if (!failures->is_array()) {
    return fail("invalid type: " + json_read::type_name(*failures) + ", expected a sequence");
  }
  for (const auto& item : *failures) {
    QUARN_TRY(auto entry, json_read::ObjectReader::open(item, json_read::Unknown::refuse));
    InstallationFailure failure;
    QUARN_TRY(failure.installation_id, entry.required_i64("installation_id"));
    QUARN_TRY(failure.message, entry.required_string("message"));
    QUARN_TRY_STATUS(entry.finish());
    result.installation_failures.push_back(std::move(failure));
  }
  QUARN_TRY_STATUS(reader.finish());
  return result;
}

// ---------------------------------------------------------------------------------------------
// Lazer installations

namespace {

using PageFn = Result<lazer_library::LazerScanResult> (*)(const fs::path&,
                                                          std::optional<std::uint64_t>,
                                                          std::optional<std::uint64_t>,
                                                          const std::optional<std::string>&);

// A page as full as the companion makes them: one that holds fewer items ends the listing.
// A companion that applies a smaller limit than asked for says so in the page's `limit`.
std::uint64_t full_page(const lazer_library::LazerScanResult& page) {
  return page.limit > 0 && page.limit < LAZER_SCAN_PAGE_SIZE ? page.limit : LAZER_SCAN_PAGE_SIZE;
}

// One listing of one installation, restarted from the first page when its snapshot drifts. An
// item met a second time means the pages were not cut from one snapshot, so it counts as a
// drift too. Without a total in the page, only a short (or empty) page ends the listing.
template <typename Item, typename Take, typename Total>
Result<std::vector<Item>> list_all(const fs::path& data_dir, PageFn page_fn, Take take, Total total,
                                   std::string_view noun, std::string_view drift_message) {
  int restarts = 0;
  for (;;) {
    std::vector<Item> items;
    std::unordered_set<std::string> ids;
    std::optional<std::string> fingerprint;
    std::uint64_t offset = 0;
    std::optional<std::string> drift;
    while (!drift) {
      if (cancelled()) return fail(SCAN_CANCELLED_MESSAGE);
      auto page = page_fn(data_dir, offset, LAZER_SCAN_PAGE_SIZE, fingerprint);
      if (!page) {
        if (!page.error().is(ErrorKind::drifted)) return fail(page.error());
        drift = std::move(page).error().message();
        break;
      }
      if (!fingerprint && page->snapshotFingerprint) fingerprint = page->snapshotFingerprint;
      auto& received = take(*page);
      const std::uint64_t count = received.size();
      for (auto& item : received) {
        if (!ids.insert(item.id).second) {
          drift = std::string(noun) + " " + item.id + " was listed twice";
          break;
        }
        items.push_back(std::move(item));
      }
      if (drift || count < full_page(*page)) break;
      offset += count;
      const std::optional<std::uint64_t> stop = total(*page);
      if (stop && offset >= *stop) break;
    }
    if (!drift) return items;
    if (restarts == LAZER_SCAN_DRIFT_RESTARTS) return fail(std::string(drift_message) + *drift);
    ++restarts;
  }
}

std::string health_reason(const lazer_library::LazerHealthReport& report) {
  if (report.error) return *report.error;
  if (report.code) return *report.code;
  return "Health check failed";
}

std::string health_failure(const InstallationRecord& installation,
                           const lazer_library::LazerHealthReport& report) {
  return "Lazer installation " + installation.name +
         " failed health check: " + health_reason(report);
}

bool is_unsupported(const lazer_library::LazerHealthReport& report) {
  return report.code == "UNSUPPORTED_SCHEMA_VERSION" || report.compatibilityState == "unsupported";
}

}  // namespace

Result<StableScan> scan_lazer_installation(const InstallationRecord& installation) {
  if (!is_lazer_opt_in_enabled()) return fail(std::string(LAZER_DISABLED_MESSAGE));
  if (cancelled()) return fail(SCAN_CANCELLED_MESSAGE);
  const fs::path data_dir = installation.path;
  QUARN_TRY(auto health, lazer_library::check_health(data_dir));
  if (!health.ok) return fail(health_failure(installation, health));

  using Page = lazer_library::LazerScanResult;
  QUARN_TRY(
      auto sets,
      (list_all<lazer_library::LazerBeatmapSet>(
          data_dir, &lazer_library::scan_lazer_library,
          [](Page& p) -> auto& { return p.beatmapSets; },
          [](const Page& p) { return p.hasTotalSets ? std::optional(p.totalSets) : std::nullopt; },
          "Beatmap set", "Library snapshot drifted during scan: ")));
  QUARN_TRY(auto skins, (list_all<lazer_library::LazerSkin>(
                            data_dir, &lazer_library::scan_lazer_skins,
                            [](Page& p) -> auto& { return p.skins; },
                            [](const Page& p) {
                              return p.hasTotalSkins ? std::optional(p.totalSkins) : std::nullopt;
                            },
                            "Skin", "Library skins snapshot drifted during scan: ")));

  const std::string install = "lazer:install:" + std::to_string(installation.id);
  StableScan scan;
  for (const auto& set : sets) {
    const std::string set_id = install + ":set:" + set.id;
    for (const auto& diff : set.difficulties) {
      LocalBeatmapMeta meta;
      meta.title = set.title;
      meta.artist = set.artist;
      meta.creator = set.creator;
      meta.version = diff.name;
      meta.tags = set.tags;
      meta.folder_name = set_id;
      meta.osu_file_path = set_id + ":diff:" + diff.id + ":" + diff.filename;
      meta.source = "lazer";
      meta.installation_id = installation.id;
      meta.md5 = diff.hash;
      FileFingerprint fp;
      fp.size = 0;
      fp.modified_ns = static_cast<__int128>(set.dateAdded) * NS_PER_SECOND;
      fp.file_identity = diff.hash;
      // One difficulty listed twice would collide with its own row and fail every
      // installation's transaction.
      if (!scan.seen_paths.insert(meta.osu_file_path).second) {
        return fail("Lazer library lists difficulty " + meta.osu_file_path + " twice");
      }
      scan.fingerprints.insert_or_assign(meta.osu_file_path, std::move(fp));
      scan.difficulties.push_back(std::move(meta));
    }
  }
  for (const auto& skin : skins) {
    LocalSkinMeta meta;
    meta.name = skin.name;
    meta.creator = skin.creator;
    meta.path = install + ":skin:" + skin.id;
    meta.file_count = skin.fileCount;
    meta.source = "lazer";
    meta.installation_id = installation.id;
    scan.skins.push_back(std::move(meta));
  }
  scan.difficulties_scanned = true;
  return scan;
}

// ---------------------------------------------------------------------------------------------
// Persistence

namespace {

// Last-write time in whole seconds; 0 when unreadable or before the epoch (so for lazer skins).
std::int64_t skin_modified_unix(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

struct SkinRow {
  std::string name, creator;
  std::int64_t file_count;
  std::string source;
  std::int64_t modified_unix;
  bool operator==(const SkinRow&) const = default;
};

Result<bool> installation_exists(sqlite::Database& db, std::int64_t id) {
  QUARN_TRY(auto stmt, db.prepare("SELECT 1 FROM installations WHERE id=?1"));
  stmt.bind(1, id);
  return stmt.step();
}

// Whether the library holds no map or skin rows, of any installation.
Result<bool> holds_no_rows(sqlite::Database& db) {
  QUARN_TRY(auto stmt, db.prepare("SELECT EXISTS(SELECT 1 FROM library_maps) OR "
                                  "EXISTS(SELECT 1 FROM library_skins)"));
  QUARN_TRY(const bool row, stmt.step());
  return row && stmt.column_i64(0) == 0;
}

// One scan's rows in the order they are written, with what each row needs worked out before
// the write transaction, so that the transaction only binds and steps while it holds the lock.
struct PreparedRows {
  using Fingerprinted = std::pair<const std::string, FileFingerprint>;
  struct Map {
    const LocalBeatmapMeta* record;
    // Looked up by path, as the walk keyed it, so that the record's own text is what is stored;
    // none when the walk kept no fingerprint for it.
    const Fingerprinted* fingerprint;
    std::int64_t modified_unix;
    // The first row of a path with a fingerprint, which the path's cache row goes with.
    bool caches;
  };
  // In key order: rows arriving in hash order would land all over the tables' indexes. Made
  // unfilled, so that its fresh memory is first touched by the workers that fill it.
  std::unique_ptr<Map[]> maps;
  std::size_t count = 0;
  // The cache rows the maps give. When they are all the scan's fingerprints, as after a first
  // scan, the transaction need not sort the fingerprints itself.
  std::size_t cached = 0;

  std::span<const Map> rows() const { return {maps.get(), count}; }
};

// Records are looked up this many at a time on each worker.
constexpr std::size_t PREPARED_PER_TASK = 2048;

PreparedRows prepare_rows(const StableScan& scan) {
  PreparedRows rows;
  if (!scan.difficulties_scanned || scan.difficulties.empty()) return rows;
  const auto& records = scan.difficulties;
  rows.count = records.size();
  rows.maps = std::make_unique_for_overwrite<PreparedRows::Map[]>(rows.count);
  const std::span<PreparedRows::Map> maps(rows.maps.get(), rows.count);
  const std::size_t tasks = (rows.count + PREPARED_PER_TASK - 1) / PREPARED_PER_TASK;
  const std::size_t threads = runtime::usable_processors(8);
  const auto in_tasks = [&](const auto& each) {
    runtime::parallel_for(tasks, threads, [&](std::size_t task) {
      const std::size_t end = std::min(rows.count, (task + 1) * PREPARED_PER_TASK);
      for (std::size_t i = task * PREPARED_PER_TASK; i < end; ++i) each(i);
    });
  };
  const auto key_order = [](const LocalBeatmapMeta& a, const LocalBeatmapMeta& b) {
    if (const int c = a.osu_file_path.compare(b.osu_file_path); c != 0) return c < 0;
    return a.version < b.version;
  };
  // The walk's order is nearly the key order already, so most scans need no sort.
  const bool walk_order = std::is_sorted(records.begin(), records.end(), key_order);
  if (!walk_order) {
    in_tasks([&](std::size_t i) { maps[i].record = &records[i]; });
    std::sort(maps.begin(), maps.end(),
              [&](const auto& a, const auto& b) { return key_order(*a.record, *b.record); });
  }
  std::atomic<std::size_t> cached{0};
  in_tasks([&](std::size_t i) {
    PreparedRows::Map& map = maps[i];
    if (walk_order) map.record = &records[i];
    const LocalBeatmapMeta* before = i == 0       ? nullptr
                                     : walk_order ? &records[i - 1]
                                                  : maps[i - 1].record;
    const auto fp = scan.fingerprints.find(map.record->osu_file_path);
    map.fingerprint = fp == scan.fingerprints.end() ? nullptr : &*fp;
    map.modified_unix = map.fingerprint ? whole_seconds(fp->second.modified_ns) : 0;
    // A path's records lie side by side in key order.
    map.caches = map.fingerprint &&
                 (before == nullptr || before->osu_file_path != map.record->osu_file_path);
    if (map.caches) cached.fetch_add(1, std::memory_order_relaxed);
  });
  rows.cached = cached.load();
  return rows;
}

std::vector<PreparedRows> prepare_rows(
    const std::vector<std::pair<std::int64_t, StableScan>>& scans) {
  std::vector<PreparedRows> prepared;
  prepared.reserve(scans.size());
  for (const auto& [id, scan] : scans) prepared.push_back(prepare_rows(scan));
  return prepared;
}

// The map rows: paths no longer seen go, every re-read path gets exactly one new row.
Status persist_difficulties(sqlite::Database& db, std::int64_t id, const StableScan& scan,
                            const PreparedRows& rows) {
  // A re-read path loses all its stored rows, whatever their version, before its new one goes
  // in; a path no longer seen loses them too. The set is made once a stored row needs it.
  std::unordered_set<std::string_view> reread;
  std::vector<std::string> drop_maps;
  {
    QUARN_TRY(auto stmt,
              db.prepare("SELECT osu_file_path FROM library_maps WHERE installation_id=?1"));
    stmt.bind(1, id);
    for (;;) {
      QUARN_TRY(const bool row, stmt.step());
      if (!row) break;
      if (stmt.is_null(0)) continue;
      if (reread.empty() && !scan.difficulties.empty()) {
        reread.reserve(scan.difficulties.size());
        for (const auto& record : scan.difficulties) reread.insert(record.osu_file_path);
      }
      const std::string_view path = stmt.column_view(0);
      if (scan.seen_paths.contains(path) && !reread.contains(path)) continue;
      // A path has a row per version, which the index lists together; a repeat is harmless.
      if (drop_maps.empty() || drop_maps.back() != path) drop_maps.emplace_back(path);
    }
  }
  QUARN_TRY(auto remove,
            db.prepare("DELETE FROM library_maps WHERE installation_id=?1 AND osu_file_path=?2"));
  for (const auto& path : drop_maps) {
    QUARN_TRY_STATUS(remove.reset());
    remove.bind(1, id).bind(2, path);
    QUARN_TRY_STATUS(remove.run());
  }

  // Only cache rows that differ are written, so an unchanged library rewrites nothing; the rows
  // left afterwards are exactly the new fingerprints.
  std::unordered_set<std::string_view> current;
  current.reserve(scan.fingerprints.size());
  std::vector<std::string> drop_cache_paths;
  bool other_versions = false;
  {
    // One pass over the table beats one index probe per row for the usual single installation.
    QUARN_TRY(auto stmt, db.prepare("SELECT osu_file_path,size,modified_ns,file_identity,"
                                    "parser_version FROM map_scan_cache NOT INDEXED "
                                    "WHERE installation_id=?1"));
    stmt.bind(1, id);
    indexer::I128Digits digits;
    for (;;) {
      QUARN_TRY(const bool row, stmt.step());
      if (!row) break;
      if (stmt.column_i64(4) != PARSER_VERSION) {
        other_versions = true;
        continue;
      }
      const std::string_view path = stmt.column_view(0);
      const auto fp = scan.fingerprints.find(path);
      if (fp != scan.fingerprints.end()) {
        const FileFingerprint& f = fp->second;
        const bool same = stmt.column_i64(1) == static_cast<std::int64_t>(f.size) &&
                          stmt.column_view(2) == indexer::format_i128(f.modified_ns, digits) &&
                          stmt.is_null(3) == !f.file_identity &&
                          (!f.file_identity || stmt.column_view(3) == *f.file_identity);
        if (same) {
          current.insert(fp->first);
          continue;
        }
      }
      drop_cache_paths.emplace_back(path);
    }
  }
  if (other_versions) {
    // Rows of other parser versions are never reused.
    QUARN_TRY(auto drop, db.prepare("DELETE FROM map_scan_cache WHERE installation_id=?1 AND "
                                    "parser_version<>?2"));
    drop.bind(1, id).bind(2, PARSER_VERSION);
    QUARN_TRY_STATUS(drop.run());
  }
  QUARN_TRY(auto drop_cache,
            db.prepare("DELETE FROM map_scan_cache WHERE installation_id=?1 AND osu_file_path=?2"));
  for (const auto& path : drop_cache_paths) {
    QUARN_TRY_STATUS(drop_cache.reset());
    drop_cache.bind(1, id).bind(2, path);
    QUARN_TRY_STATUS(drop_cache.run());
  }
  // The cache rows to write, in key order.
  std::vector<const std::pair<const std::string, FileFingerprint>*> fresh_cache;
  if (rows.cached == scan.fingerprints.size()) {
    fresh_cache.reserve(rows.cached);
    for (const PreparedRows::Map& row : rows.rows()) {
      if (!row.caches) continue;
      if (!current.empty() && current.contains(row.fingerprint->first)) continue;
      fresh_cache.push_back(row.fingerprint);
    }
  } else {
    // Files taken over unchanged have fingerprints that are no record's; any of them whose
    // stored row differs is written too, and all are put in key order here.
    fresh_cache.reserve(scan.fingerprints.size() - current.size());
    for (const auto& entry : scan.fingerprints) {
      if (!current.contains(entry.first)) fresh_cache.push_back(&entry);
    }
    std::sort(fresh_cache.begin(), fresh_cache.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
  }
  // The rows' text lives in the scan and in `rows` for the whole transaction; a time's digits
  // have a buffer for each row that waits to be written.
  QUARN_TRY(auto insert_cache,
            sqlite::RowInserter::prepare(db,
                                         "INSERT INTO map_scan_cache(installation_id,osu_file_"
                                         "path,parser_version,size,modified_ns,file_identity)",
                                         6, fresh_cache.size()));
  std::array<indexer::I128Digits, sqlite::RowInserter::ROWS> digits;
  for (const auto* entry : fresh_cache) {
    const auto& [path, fp] = *entry;
    QUARN_TRY_STATUS(insert_cache.add([&](sqlite::Statement& row, int at, std::size_t slot) {
      row.bind(at + 1, id).bind_unowned(at + 2, path).bind(at + 3, PARSER_VERSION);
      row.bind(at + 4, static_cast<std::int64_t>(fp.size));
      row.bind_unowned(at + 5, indexer::format_i128(fp.modified_ns, digits[slot]));
      row.bind_unowned(at + 6, fp.file_identity);
    }));
  }
  QUARN_TRY_STATUS(insert_cache.finish());

  QUARN_TRY(auto insert_map,
            sqlite::RowInserter::prepare(
                db,
                "INSERT INTO library_maps(installation_id,title,artist,creator,version,tags,"
                "folder_name,osu_file_path,source,modified_unix,md5,title_romanised,"
                "artist_romanised)",
                13, rows.rows().size()));
  for (const PreparedRows::Map& row : rows.rows()) {
    const LocalBeatmapMeta& record = *row.record;
    if (row.fingerprint == nullptr) return fail("missing map fingerprint");
    QUARN_TRY_STATUS(insert_map.add([&](sqlite::Statement& insert, int at, std::size_t) {
      insert.bind(at + 1, id).bind_unowned(at + 2, record.title);
      insert.bind_unowned(at + 3, record.artist).bind_unowned(at + 4, record.creator);
      insert.bind_unowned(at + 5, record.version).bind_unowned(at + 6, record.tags);
      insert.bind_unowned(at + 7, record.folder_name).bind_unowned(at + 8, record.osu_file_path);
      insert.bind_unowned(at + 9, record.source).bind(at + 10, row.modified_unix);
      insert.bind_unowned(at + 11,
                          record.md5 ? std::string_view(*record.md5) : std::string_view(""));
      insert.bind_unowned(at + 12, record.title_romanised);
      insert.bind_unowned(at + 13, record.artist_romanised);
    }));
  }
  return insert_map.finish();
}

// The skin rows end up exactly as scanned; unchanged rows are not rewritten.
Status persist_skins(sqlite::Database& db, std::int64_t id, const StableScan& scan) {
  std::map<std::string, SkinRow> stored;
  {
    QUARN_TRY(auto stmt, db.prepare("SELECT name,creator,path,file_count,source,modified_unix "
                                    "FROM library_skins WHERE installation_id=?1"));
    stmt.bind(1, id);
    for (;;) {
      QUARN_TRY(const bool row, stmt.step());
      if (!row) break;
      stored.emplace(stmt.column_text(2),
                     SkinRow{stmt.column_text(0), stmt.column_text(1), stmt.column_i64(3),
                             stmt.column_text(4), stmt.column_i64(5)});
    }
  }
  std::map<std::string, SkinRow> fresh;
  std::vector<std::string> repeated;
  for (const auto& skin : scan.skins) {
    const auto dated = scan.skins_modified_unix.find(skin.path);
    SkinRow row{
        skin.name, skin.creator, static_cast<std::int64_t>(skin.file_count), skin.source,
        dated != scan.skins_modified_unix.end() ? dated->second : skin_modified_unix(skin.path)};
    if (!fresh.emplace(skin.path, std::move(row)).second) repeated.push_back(skin.path);
  }
  QUARN_TRY(auto remove,
            db.prepare("DELETE FROM library_skins WHERE installation_id=?1 AND path=?2"));
  QUARN_TRY(auto insert,
            db.prepare("INSERT INTO library_skins(installation_id,name,creator,path,file_count,"
                       "source,modified_unix) VALUES(?1,?2,?3,?4,?5,?6,?7)"));
  auto write = [&](const std::string& path, const SkinRow& row) -> Status {
    QUARN_TRY_STATUS(insert.reset());
    insert.bind(1, id).bind(2, row.name).bind(3, row.creator).bind(4, path);
    insert.bind(5, row.file_count).bind(6, row.source).bind(7, row.modified_unix);
    return insert.run();
  };
  for (const auto& [path, row] : stored) {
    const auto it = fresh.find(path);
    if (it != fresh.end() && it->second == row) continue;
    QUARN_TRY_STATUS(remove.reset());
    remove.bind(1, id).bind(2, path);
    QUARN_TRY_STATUS(remove.run());
  }
  for (const auto& [path, row] : fresh) {
    const auto it = stored.find(path);
    if (it != stored.end() && it->second == row) continue;
    QUARN_TRY_STATUS(write(path, row));
  }
  // A skin path listed twice collides with its own row, as a plain insert of both would.
  for (const auto& path : repeated) QUARN_TRY_STATUS(write(path, fresh.at(path)));
  return ok();
}

}  // namespace

namespace {

// What persist_scans wrote: the installations it found gone, and the connection it wrote on,
// whose cache still holds what was written.
struct Written {
  std::vector<std::int64_t> gone;
  sqlite::Database db;
  // The commit would have copied the log into the database here.
  bool copy_log = false;
  // The library held no rows before: the rows written are all it holds.
  bool alone = false;
};

// Writes the scans in one transaction. SQLite would copy a long log into the database (with a
// flush to disk of each) within the commit; here that copy is left to the caller whenever the
// commit would have run it. So it can run beside the caller's next read, which does not need it.
Result<Written> persist_scans(const std::vector<std::pair<std::int64_t, StableScan>>& scans,
                              const std::vector<PreparedRows>& prepared) {
  QUARN_TRY(auto db, connection());
  // A first scan of a large library writes tens of megabytes in one transaction; with SQLite's
  // small default cache its pages would go out to the log several times before the commit.
  // The connection, and with it the cache, lasts for this write and the caller's next read.
  QUARN_TRY_STATUS(db.exec("PRAGMA cache_size=-65536"));
  // The log length at which the commit would copy it over; 0 when it never would.
  std::int64_t threshold = 0;
  {
    QUARN_TRY(auto stmt, db.prepare("PRAGMA wal_autocheckpoint"));
    QUARN_TRY(const bool row, stmt.step());
    if (row) threshold = stmt.column_i64(0);
  }
  // Replaces the hook that copies the log at commit; called with the log's length only when
  // the file is in WAL mode.
  int log_pages = 0;
  ::sqlite3_wal_hook(
      db.raw(),
      [](void* pages, sqlite3*, const char*, int count) {
        *static_cast<int*>(pages) = count;
        return SQLITE_OK;
      },
      &log_pages);
  std::vector<std::int64_t> gone;
  bool alone = false;
  {
    // The write lock is taken up front: a deferred transaction that reads first cannot wait
    // for another copy's write to end, and would fail at once on its stale snapshot.
    QUARN_TRY(auto transaction, sqlite::Transaction::begin(db));
    QUARN_TRY(alone, holds_no_rows(db));
    for (std::size_t i = 0; i < scans.size(); ++i) {
      const auto& [id, scan] = scans[i];
      // Another running copy may have removed the installation meanwhile; its rows went with
      // it, and writing the scan would only break the whole transaction on the foreign key.
      QUARN_TRY(const bool exists, installation_exists(db, id));
      if (!exists) {
        gone.push_back(id);
        continue;
      }
      if (scan.difficulties_scanned) {
        QUARN_TRY_STATUS(persist_difficulties(db, id, scan, prepared[i]));
      }
      QUARN_TRY_STATUS(persist_skins(db, id, scan));
    }
    QUARN_TRY_STATUS(transaction.commit());
  }
  ::sqlite3_wal_hook(db.raw(), nullptr, nullptr);
  return Written{std::move(gone), std::move(db), threshold > 0 && log_pages >= threshold, alone};
}

// Copies the log into the database as the commit would have, ignoring a failure as it does.
void checkpoint(sqlite::Database& db) {
  (void)db.exec("PRAGMA wal_checkpoint(PASSIVE)");
}

}  // namespace

Result<std::vector<std::int64_t>> persist_incremental_scans(
    const std::vector<std::pair<std::int64_t, StableScan>>& scans) {
  QUARN_TRY(auto written, persist_scans(scans, prepare_rows(scans)));
  if (written.copy_log) checkpoint(written.db);
  return std::move(written.gone);
}

// ---------------------------------------------------------------------------------------------
// The rescan

void cancel_scan() {
  SCAN_CANCELLED.exchange(true);
}

namespace {

// The library's snapshot read beside the scans, on a connection of its own. A rescan that
// changes nothing answers with it; one that does, or that another connection writes beside,
// reads the snapshot again once its rows are in.
class SnapshotAhead {
 public:
  SnapshotAhead() = default;
  SnapshotAhead(const SnapshotAhead&) = delete;
  SnapshotAhead& operator=(const SnapshotAhead&) = delete;
  ~SnapshotAhead() {
    // A rescan that ends early need not wait for the whole read.
    if (reader_.joinable() && db_) ::sqlite3_interrupt(db_->raw());
  }

  void start() {
    if (reader_.joinable()) return;
    auto db = connection();
    if (!db) return;
    db_ = std::move(*db);
    reader_ = std::jthread([this] {
      if (auto version = data_version()) {
        before_ = *version;
        snapshot_ = load_snapshot(*db_);
      }
    });
  }

  // The snapshot, when no connection has committed a change to the library since it was read.
  std::optional<indexer::LibrarySnapshot> take() {
    if (!reader_.joinable()) return std::nullopt;
    reader_.join();
    if (!snapshot_ || !*snapshot_) return std::nullopt;
    const auto after = data_version();
    if (!after || *after != before_) return std::nullopt;
    return std::move(**snapshot_);
  }

 private:
  // Differs between two reads on this connection whenever another one committed in between.
  Result<std::int64_t> data_version() {
    QUARN_TRY(auto stmt, db_->prepare("PRAGMA data_version"));
    QUARN_TRY(const bool row, stmt.step());
    if (!row) return fail("no data version");
    return stmt.column_i64(0);
  }

  std::optional<sqlite::Database> db_;
  std::int64_t before_ = 0;
  std::optional<Result<indexer::LibrarySnapshot>> snapshot_;
  std::jthread reader_;
};

// The rows a rescan wrote into a library that held none, in the order the library lists them:
// maps by title and artist, skins by name, and rows that tie in the order they were written.
// That is the order SQLite's sorter gives, which keeps rows that tie in the order it reads them
// (the table's) while it sorts on one thread, as it does with the `threads` pragma left at 0.
struct WrittenOrder {
  // Each map's scan and its place among the scan's records.
  std::vector<std::pair<std::size_t, std::size_t>> maps;
  std::vector<std::pair<std::size_t, const LocalSkinMeta*>> skins;
  // A skin's file count beyond the column's range would fail the read of the rows instead.
  bool readable = true;
};

WrittenOrder order_as_listed(const std::vector<std::pair<std::int64_t, StableScan>>& scans,
                             const std::vector<PreparedRows>& prepared) {
  WrittenOrder order;
  for (std::size_t i = 0; i < scans.size(); ++i) {
    const LocalBeatmapMeta* first = scans[i].second.difficulties.data();
    for (const auto& row : prepared[i].rows()) order.maps.emplace_back(i, row.record - first);
    // As persist_skins writes them: by path, the first of a path's skins alone.
    std::vector<const LocalSkinMeta*> skins;
    for (const auto& skin : scans[i].second.skins) skins.push_back(&skin);
    const auto path = [](const LocalSkinMeta* skin) -> const std::string& { return skin->path; };
    std::ranges::stable_sort(skins, {}, path);
    const auto repeats = std::ranges::unique(skins, {}, path);
    skins.erase(repeats.begin(), repeats.end());
    for (const LocalSkinMeta* skin : skins) {
      if (skin->file_count > static_cast<std::uint64_t>(INT64_MAX)) order.readable = false;
      order.skins.emplace_back(i, skin);
    }
  }
  const auto record = [&](const std::pair<std::size_t, std::size_t>& at) -> const auto& {
    return scans[at.first].second.difficulties[at.second];
  };
  std::ranges::stable_sort(order.maps, [&](const auto& a, const auto& b) {
    const LocalBeatmapMeta& x = record(a);
    const LocalBeatmapMeta& y = record(b);
    if (const int c = x.title.compare(y.title); c != 0) return c < 0;
    return x.artist < y.artist;
  });
  std::ranges::stable_sort(
      order.skins, {}, [](const auto& entry) -> const std::string& { return entry.second->name; });
  return order;
}

// Puts the records in the given order where they are: `from[k]` is the place of the record that
// goes to place k. No second list of a library's records is made.
void reorder(std::vector<LocalBeatmapMeta>& records, const std::vector<std::size_t>& from) {
  std::vector<bool> placed(records.size(), false);
  for (std::size_t start = 0; start < records.size(); ++start) {
    if (placed[start]) continue;
    LocalBeatmapMeta held = std::move(records[start]);
    std::size_t at = start;
    for (;;) {
      placed[at] = true;
      const std::size_t next = from[at];
      if (next == start) {
        records[at] = std::move(held);
        break;
      }
      records[at] = std::move(records[next]);
      at = next;
    }
  }
}

// The library's snapshot once the written rows are all it holds, as load_snapshot would read
// it; the map records are moved out of the scans.
indexer::LibrarySnapshot written_snapshot(std::vector<std::pair<std::int64_t, StableScan>>& scans,
                                          const WrittenOrder& order) {
  indexer::LibrarySnapshot snapshot;
  std::optional<std::size_t> only;
  bool one_scan = true;
  for (std::size_t i = 0; i < scans.size(); ++i) {
    if (scans[i].second.difficulties.empty()) continue;
    one_scan = !only;
    only = i;
  }
  if (one_scan && only && order.maps.size() == scans[*only].second.difficulties.size()) {
    // Every row is one scan's: its own list, put in order, is the snapshot's.
    std::vector<std::size_t> from;
    from.reserve(order.maps.size());
    for (const auto& at : order.maps) from.push_back(at.second);
    auto& records = scans[*only].second.difficulties;
    reorder(records, from);
    snapshot.beatmaps = std::move(records);
  } else {
    snapshot.beatmaps.reserve(order.maps.size());
    for (const auto& [i, k] : order.maps) {
      snapshot.beatmaps.push_back(std::move(scans[i].second.difficulties[k]));
    }
  }
  const auto id_of = [&](std::size_t i) { return scans[i].first; };
  for (std::size_t k = 0; k < order.maps.size(); ++k) {
    LocalBeatmapMeta& map = snapshot.beatmaps[k];
    map.installation_id = id_of(order.maps[k].first);
    // Stored as empty text, which reads back as no digest.
    if (map.md5 && map.md5->empty()) map.md5.reset();
  }
  for (const auto& [i, skin] : order.skins) {
    LocalSkinMeta& copy = snapshot.skins.emplace_back(*skin);
    copy.installation_id = id_of(i);
  }
  return snapshot;
}

// An installation whose folder changed grants nothing, so it is not read either; one that holds
// has its places taken again from its folder and configuration as they are now, and opened for
// the scan.
Result<OpenedPlaces> current_places(const InstallationRecord& installation) {
  QUARN_TRY(auto opened, reopen_places(installation));
  QUARN_TRY(auto db, connection());
  QUARN_TRY_STATUS(store_places(db, installation.id, opened.places));
  return opened;
}

Result<ScanGenerationResult> scan_generation_locked() {
  SCAN_CANCELLED.store(false);
  QUARN_TRY(const auto installations, list());
  ScanGenerationResult result;
  std::vector<std::pair<std::int64_t, StableScan>> scans;
  auto failed = [&](std::int64_t id, std::string message) {
    result.failed_installations.push_back(id);
    result.installation_failures.push_back({id, std::move(message)});
  };
  const bool lazer_enabled = is_lazer_opt_in_enabled();
  // Started once the places are stored, as their writes would spoil it.
  SnapshotAhead ahead;
  for (const auto& installation : installations) {
    if (cancelled()) return fail(SCAN_CANCELLED_MESSAGE);
    if (!installation.available) {
      result.unavailable_installations.push_back(installation.id);
      continue;
    }
    Result<StableScan> scan;
    if (installation.kind == "stable") {
      const auto places = current_places(installation);
      if (!places) {
        failed(installation.id, places.error().message());
        continue;
      }
      if (!places->places.songs || !places->places.skins) {
        failed(installation.id, std::string(NOT_CHOSEN));
        continue;
      }
      test_build::places_opened();
      ahead.start();
      scan = scan_stable_incremental(installation.id, installation.path, *places);
    } else if (installation.kind == "lazer") {
      if (!lazer_enabled) continue;
      const auto places = current_places(installation);
      if (!places) {
        failed(installation.id, places.error().message());
        continue;
      }
      // The companion reads the library itself, by path: it is handed the folder as checked,
      // with its links taken out, rather than the registered text resolved again.
      InstallationRecord checked = installation;
      checked.path = places->places.folder.string();
      auto health = lazer_library::check_health(checked.path);
      if (!health) {
        failed(installation.id, std::move(health).error());
        continue;
      }
      if (!health->ok) {
        if (is_unsupported(*health)) {
          result.unsupported_lazer_installations.push_back(installation.id);
        } else {
          failed(installation.id, health_failure(installation, *health));
        }
        continue;
      }
      scan = scan_lazer_installation(checked);
    } else {
      return fail("Unsupported registered installation kind: " + installation.kind);
    }
    if (scan) {
      for (auto& reason : scan->left_out) {
        result.installation_failures.push_back({installation.id, std::move(reason)});
      }
      scans.emplace_back(installation.id, std::move(*scan));
    } else {
      failed(installation.id, std::move(scan).error());
    }
  }
  if (cancelled()) return fail(SCAN_CANCELLED_MESSAGE);

  // Joined before the reply: the rows are on disk when the rescan answers, as they were when
  // the commit copied the log itself.
  std::jthread copying_log;
  // The connection the scans were written on: the reply is read through its cache.
  std::optional<sqlite::Database> wrote_on;
  bool answered = false;
  if (!scans.empty()) {
    const auto prepared = prepare_rows(scans);
    // A first scan answers with the rows it wrote rather than read them all back: sorted beside
    // the write, they are ready once it is.
    auto listed = std::async(std::launch::async, [&] { return order_as_listed(scans, prepared); });
    QUARN_TRY(auto written, persist_scans(scans, prepared));
    if (written.copy_log) {
      copying_log = std::jthread([] {
        if (auto db = connection()) checkpoint(*db);
      });
    }
    wrote_on = std::move(written.db);
    const auto& gone = written.gone;
    for (const auto& [id, scan] : scans) {
      if (std::find(gone.begin(), gone.end(), id) == gone.end()) {
        result.scanned_installations.push_back(id);
      }
    }
    // The order is awaited in any case: it is made from the scans, which go next. An
    // installation found gone wrote nothing; such a rare rescan reads its rows back.
    {
      const WrittenOrder order = listed.get();
      if (written.alone && gone.empty() && order.readable) {
        result.snapshot = written_snapshot(scans, order);
        answered = true;
      }
    }
    // Freeing a large library's scans (hundreds of thousands of small path allocations) takes a
    // good part of a warm rescan; it need not delay the reply.
    runtime::TaskPool::shared().spawn(
        [done = std::make_shared<decltype(scans)>(std::move(scans))] {});
  }
  if (!answered) {
    if (auto snapshot = ahead.take()) {
      result.snapshot = std::move(*snapshot);
    } else {
      QUARN_TRY(result.snapshot, wrote_on ? load_snapshot(*wrote_on) : load_snapshot());
    }
  }
  return result;
}

}  // namespace

Result<ScanGenerationResult> scan_generation() {
  try {
    auto guard = SCAN_LOCK.lock();
    if (!guard) return fail("Library scan lock is unavailable");
    return scan_generation_locked();
  } catch (const std::exception& ex) {
    // The guard has poisoned the lock on its way out: what it guarded may be half-done.
    return fail(std::string("Library scan failed: ") + ex.what());
  }
}

}  // namespace quarn::library
