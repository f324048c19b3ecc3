/*
 * Carries the library's beatmap and skin records between JSON, SQLite rows and plain structs.
 * Stored rows leave by two routes that share the same queries and row checks: load_snapshot copies
 * them into owned records, while write_snapshot_text turns them straight into JSON text without
 * building records. Each route reads both tables inside one read transaction, and one bad row
 * fails the whole read. The member order and the members left out are coded twice, in to_json and
 * in append_row, so a change to one must be made in the other.
 */
#include "quarn/library/records.hpp"

#include <charconv>

#include "quarn/library/database.hpp"

namespace quarn::indexer {

// Members appear in the order they are assigned here. Absent optionals and empty romanised names
// are left out rather than written as null or empty text.
ordered_json to_json(const LocalBeatmapMeta& meta) {
  ordered_json out = ordered_json::object();
  out["title"] = meta.title;
  out["artist"] = meta.artist;
  out["creator"] = meta.creator;
  out["version"] = meta.version;
  out["tags"] = meta.tags;
  out["folder_name"] = meta.folder_name;
  out["osu_file_path"] = meta.osu_file_path;
  out["source"] = meta.source;
  if (meta.installation_id) out["installation_id"] = *meta.installation_id;
  // Only absence drops the digest: a present but empty one would be written as "". Records loaded
  // from the database don't have that case, as beatmap_row turns empty text into absence.
  if (meta.md5) out["md5"] = *meta.md5;
  if (!meta.title_romanised.empty()) out["title_romanised"] = meta.title_romanised;
  if (!meta.artist_romanised.empty()) out["artist_romanised"] = meta.artist_romanised;
  return out;
}

ordered_json to_json(const LocalSkinMeta& meta) {
  ordered_json out = ordered_json::object();
  out["name"] = meta.name;
  out["creator"] = meta.creator;
  out["path"] = meta.path;
  out["file_count"] = meta.file_count;
  out["source"] = meta.source;
  if (meta.installation_id) out["installation_id"] = *meta.installation_id;
  return out;
}

ordered_json to_json(const LibrarySnapshot& snapshot) {
  ordered_json beatmaps = ordered_json::array();
  for (const auto& b : snapshot.beatmaps) beatmaps.push_back(to_json(b));
  ordered_json skins = ordered_json::array();
  for (const auto& s : snapshot.skins) skins.push_back(to_json(s));
  ordered_json out = ordered_json::object();
  out["beatmaps"] = std::move(beatmaps);
  out["skins"] = std::move(skins);
  return out;
}

// The romanised names carry a default because to_json drops them when empty, so its own output has
// to read back without them.
Result<LocalBeatmapMeta> read_beatmap_meta(const json& value) {
  using json_read::field;
  using M = LocalBeatmapMeta;
  return json_read::read_record<M>(
      value, json_read::Unknown::refuse, field("title", &M::title), field("artist", &M::artist),
      field("creator", &M::creator), field("version", &M::version), field("tags", &M::tags),
      field("folder_name", &M::folder_name), field("osu_file_path", &M::osu_file_path),
      field("source", &M::source), field("installation_id", &M::installation_id),
      field("md5", &M::md5),
      field("title_romanised", &M::title_romanised, json_read::defaulted<std::string>),
      field("artist_romanised", &M::artist_romanised, json_read::defaulted<std::string>));
}

Result<LocalSkinMeta> read_skin_meta(const json& value) {
  using json_read::field;
  using M = LocalSkinMeta;
  return json_read::read_record<M>(value, json_read::Unknown::refuse, field("name", &M::name),
                                   field("creator", &M::creator), field("path", &M::path),
                                   field("file_count", &M::file_count), field("source", &M::source),
                                   field("installation_id", &M::installation_id));
}

namespace {

// A list member whose faults name the entry: "`key`[3]: ...".
template <typename T, Result<T> (*read)(const json&)>
Result<std::vector<T>> indexed_list(json_read::ObjectReader& reader, std::string_view key) {
  QUARN_TRY(const json* list, reader.required(key));
  const std::string name(key);
  if (!list->is_array()) {
    return fail("`" + name + "`: invalid type: " + json_read::type_name(*list) +
                ", expected a sequence");
  }
  std::vector<T> out;
  out.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto item = read((*list)[i]);
    // The first faulty entry ends the read and the entries collected so far are discarded, so a
    // caller never gets a shortened list.
    if (!item) return fail("`" + name + "`[" + std::to_string(i) + "]: " + item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

Result<LibrarySnapshot> read_snapshot(const json& value) {
  using json_read::field;
  return json_read::read_record<LibrarySnapshot>(
      value, json_read::Unknown::refuse,
      field("beatmaps", &LibrarySnapshot::beatmaps,
            indexed_list<LocalBeatmapMeta, read_beatmap_meta>),
      field("skins", &LibrarySnapshot::skins, indexed_list<LocalSkinMeta, read_skin_meta>));
}

}  // namespace quarn::indexer

namespace quarn::library {
namespace {

// beatmap_row reads these columns by position, so the select list and its indexes must change
// together. The sort order is also reproduced in memory by order_as_listed in the rescan, which
// answers a first scan without reading the rows back; a different ORDER BY here would make the two
// answers disagree.
constexpr std::string_view MAPS_QUERY =
    "SELECT title,artist,creator,version,tags,folder_name,osu_file_path,source,installation_id,"
    "md5,title_romanised,artist_romanised FROM library_maps ORDER BY title,artist";
// The same two ties hold here: skin_row uses the column positions, and the rescan repeats the sort
// by name.
constexpr std::string_view SKINS_QUERY =
    "SELECT name,creator,path,file_count,source,installation_id FROM library_skins ORDER BY name";

// SQLite columns can hold any type, so the stored type is checked first. NULL, text or a real
// gives no value instead of being converted, where text such as "abc" would otherwise read as 0.
std::optional<std::int64_t> optional_integer(const sqlite::Statement& row, int index) {
  if (row.column_type(index) != sqlite::ColumnType::integer) return std::nullopt;
  return row.column_i64(index);
}

// Checked rows of the two queries; their text stays in the statement's buffer, valid until the
// next step.
struct BeatmapRow {
  std::string_view title, artist, creator, version, tags, folder_name, osu_file_path, source;
  std::optional<std::int64_t> installation_id;
  std::optional<std::string_view> md5;
  std::string_view title_romanised, artist_romanised;
};

struct SkinRow {
  std::string_view name, creator, path;
  std::uint64_t file_count = 0;
  std::string_view source;
  std::optional<std::int64_t> installation_id;
};

Result<BeatmapRow> beatmap_row(const sqlite::Statement& row) {
  BeatmapRow m;
  QUARN_TRY(m.title, text_column_view(row, 0, "title"));
  QUARN_TRY(m.artist, text_column_view(row, 1, "artist"));
  QUARN_TRY(m.creator, text_column_view(row, 2, "creator"));
  QUARN_TRY(m.version, text_column_view(row, 3, "version"));
  QUARN_TRY(m.tags, text_column_view(row, 4, "tags"));
  QUARN_TRY(m.folder_name, text_column_view(row, 5, "folder_name"));
  QUARN_TRY(m.osu_file_path, text_column_view(row, 6, "osu_file_path"));
  QUARN_TRY(m.source, text_column_view(row, 7, "source"));
  m.installation_id = optional_integer(row, 8);
  // The rescan stores a missing digest as empty text, so empty means absent here. A value of
  // another type also counts as absent and does not fail the row, unlike the text columns around
  // it.
  if (row.column_type(9) == sqlite::ColumnType::text) {
    const auto md5 = row.column_view(9);
    if (!md5.empty()) m.md5 = md5;
  }
  QUARN_TRY(m.title_romanised, text_column_view(row, 10, "title_romanised"));
  QUARN_TRY(m.artist_romanised, text_column_view(row, 11, "artist_romanised"));
  return m;
}

Result<SkinRow> skin_row(const sqlite::Statement& row) {
  SkinRow m;
  QUARN_TRY(m.name, text_column_view(row, 0, "name"));
  QUARN_TRY(m.creator, text_column_view(row, 1, "creator"));
  QUARN_TRY(m.path, text_column_view(row, 2, "path"));
  const auto count = optional_integer(row, 3);
  // NULL, a non-integer and a negative count all fail the row. Without the sign check, -1 would be
  // cast to 18446744073709551615. The index in the message is the column's position in
  // SKINS_QUERY.
  if (!count || *count < 0) return fail("Invalid value at index: 3, name: file_count");
  m.file_count = static_cast<std::uint64_t>(*count);
  QUARN_TRY(m.source, text_column_view(row, 4, "source"));
  m.installation_id = optional_integer(row, 5);
  return m;
}

// Copies every view into its own string, which lets the record outlive the next step of the
// statement. The values are matched to the struct's fields by position, and most are strings, so
// two swapped lines would compile and silently mix up the fields.
indexer::LocalBeatmapMeta to_record(const BeatmapRow& r) {
  std::optional<std::string> md5;
  if (r.md5) md5.emplace(*r.md5);
  return {std::string(r.title),
          std::string(r.artist),
          std::string(r.creator),
          std::string(r.version),
          std::string(r.tags),
          std::string(r.folder_name),
          std::string(r.osu_file_path),
          std::string(r.source),
          r.installation_id,
          std::move(md5),
          std::string(r.title_romanised),
          std::string(r.artist_romanised)};
}

indexer::LocalSkinMeta to_record(const SkinRow& r) {
  return {std::string(r.name), std::string(r.creator), std::string(r.path),
          r.file_count,        std::string(r.source),  r.installation_id};
}

Result<std::int64_t> count_rows(sqlite::Database& db, std::string_view sql) {
  QUARN_TRY(auto stmt, db.prepare(sql));
  QUARN_TRY(const bool row, stmt.step());
  // A query that yields no row counts as 0.
  return row ? stmt.column_i64(0) : 0;
}

// Runs the query and hands every checked row to `take`.
template <typename Check, typename Take>
Status for_each_row(sqlite::Database& db, std::string_view sql, Check check, Take take) {
  QUARN_TRY(auto stmt, db.prepare(sql));
  for (;;) {
    QUARN_TRY(const bool row, stmt.step());
    if (!row) return ok();
    // The checked row may hold views into the statement, so `take` has to copy or write out what
    // it needs before it returns. A failed check stops the loop, but rows already handed over are
    // not taken back.
    QUARN_TRY(const auto checked, check(stmt));
    take(checked);
  }
}

// One read transaction around `read(db)`, so a rescan committing meanwhile is seen whole or not
// at all.
template <typename Read>
Status in_read_transaction(Read read) {
  QUARN_TRY(auto db, connection());
  // A deferred transaction takes no write lock, so readers don't queue behind a rescan for it. Its
  // view of the data is fixed by the first query inside, not by this line.
  QUARN_TRY(auto tx, sqlite::Transaction::begin(db, /*immediate=*/false));
  QUARN_TRY_STATUS(read(db));
  return tx.commit();
}

// The text writers follow indexer::to_json's member order and leave out the same members.
void append_member(std::string& out, std::string_view key, std::string_view value) {
  // The key is raw JSON, with its quotes, colon and leading brace or comma, and is appended
  // unescaped, so it must be a literal. Only the value goes through escaping.
  out += key;
  append_json_string(out, value);
}

template <typename Integer>
void append_member(std::string& out, std::string_view key, Integer value) {
  out += key;
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters
  // each, so the conversion cannot run out of room and its error code is not looked at.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The opening brace belongs to the first member and each later member brings its own comma. That
// is why the optional ones can be skipped without leaving a stray comma, and why the first must be
// one that is written unconditionally.
void append_row(std::string& out, const BeatmapRow& r) {
  append_member(out, R"({"title":)", r.title);
  append_member(out, R"(,"artist":)", r.artist);
  append_member(out, R"(,"creator":)", r.creator);
  append_member(out, R"(,"version":)", r.version);
  append_member(out, R"(,"tags":)", r.tags);
  append_member(out, R"(,"folder_name":)", r.folder_name);
  append_member(out, R"(,"osu_file_path":)", r.osu_file_path);
  append_member(out, R"(,"source":)", r.source);
  if (r.installation_id) append_member(out, R"(,"installation_id":)", *r.installation_id);
  if (r.md5) append_member(out, R"(,"md5":)", *r.md5);
  if (!r.title_romanised.empty()) append_member(out, R"(,"title_romanised":)", r.title_romanised);
  if (!r.artist_romanised.empty())
    append_member(out, R"(,"artist_romanised":)", r.artist_romanised);
  out += '}';
}

void append_row(std::string& out, const SkinRow& r) {
  append_member(out, R"({"name":)", r.name);
  append_member(out, R"(,"creator":)", r.creator);
  append_member(out, R"(,"path":)", r.path);
  append_member(out, R"(,"file_count":)", r.file_count);
  append_member(out, R"(,"source":)", r.source);
  if (r.installation_id) append_member(out, R"(,"installation_id":)", *r.installation_id);
  out += '}';
}

// Appends each row it is given as the next entry of a JSON list whose '[' is already written.
class ListWriter {
 public:
  explicit ListWriter(TextOut& out) : out_(&out) {}
  template <typename Row>
  void operator()(const Row& row) {
    if (!first_) out_->text += ',';
    first_ = false;
    append_row(out_->text, row);
    // Called once the row is complete, so the text at this point ends on an entry boundary, not in
    // the middle of one.
    out_->written();
  }

 private:
  TextOut* out_;
  // Each list needs a writer of its own: one reused for the skins after some beatmaps would start
  // that list with a comma.
  bool first_ = true;
};

}  // namespace

Result<indexer::LibrarySnapshot> load_snapshot() {
  QUARN_TRY(auto db, connection());
  return load_snapshot(db);
}

Result<indexer::LibrarySnapshot> load_snapshot(sqlite::Database& db) {
  indexer::LibrarySnapshot snapshot;
  // The count and both queries run in this one transaction, so they describe the same state even
  // if a rescan commits in between.
  QUARN_TRY(auto tx, sqlite::Transaction::begin(db, /*immediate=*/false));
  // Counted first: a large library's records would otherwise be moved again at every growth.
  QUARN_TRY(const std::int64_t count, count_rows(db, "SELECT count(*) FROM library_maps"));
  snapshot.beatmaps.reserve(static_cast<std::size_t>(count));
  QUARN_TRY_STATUS(for_each_row(db, MAPS_QUERY, beatmap_row, [&](const BeatmapRow& r) {
    snapshot.beatmaps.emplace_back(to_record(r));
  }));
  QUARN_TRY_STATUS(for_each_row(db, SKINS_QUERY, skin_row,
                                [&](const SkinRow& r) { snapshot.skins.push_back(to_record(r)); }));
  QUARN_TRY_STATUS(tx.commit());
  return snapshot;
}

// On failure, whatever was appended before the fault stays in `out` as unfinished JSON, so the
// caller must check the status before using it. An empty library gives {"beatmaps":[],"skins":[]}.
Status write_snapshot_text(TextOut& out) {
  out.text += R"({"beatmaps":[)";
  QUARN_TRY_STATUS(in_read_transaction([&](sqlite::Database& db) -> Status {
    QUARN_TRY_STATUS(for_each_row(db, MAPS_QUERY, beatmap_row, ListWriter(out)));
    // Closes the first list and opens the second between the two queries, still inside the
    // transaction, so both lists come from the same state.
    out.text += R"(],"skins":[)";
    return for_each_row(db, SKINS_QUERY, skin_row, ListWriter(out));
  }));
  out.text += "]}";
  return ok();
}

Result<std::string> load_snapshot_text() {
  TextOut out;
  QUARN_TRY_STATUS(write_snapshot_text(out));
  // The move is spelled out because returning a member of a local object would otherwise copy it,
  // here the whole library's text.
  return std::move(out.text);
}

}  // namespace quarn::library
