#include "quarn/library/records.hpp"

#include "quarn/library/database.hpp"

namespace quarn::indexer {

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
  if (meta.md5) out["md5"] = *meta.md5;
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

Result<LocalBeatmapMeta> read_beatmap_meta(const json& value) {
  using json_read::field;
  using M = LocalBeatmapMeta;
  return json_read::read_record<M>(
      value, json_read::Unknown::refuse, field("title", &M::title), field("artist", &M::artist),
      field("creator", &M::creator), field("version", &M::version), field("tags", &M::tags),
      field("folder_name", &M::folder_name), field("osu_file_path", &M::osu_file_path),
      field("source", &M::source), field("installation_id", &M::installation_id),
      field("md5", &M::md5));
}

Result<LocalSkinMeta> read_skin_meta(const json& value) {
  using json_read::field;
  using M = LocalSkinMeta;
  return json_read::read_record<M>(
      value, json_read::Unknown::refuse, field("name", &M::name), field("creator", &M::creator),
      field("path", &M::path), field("file_count", &M::file_count), field("source", &M::source),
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

Result<LibrarySnapshot> parse_snapshot(std::string_view text) {
  QUARN_TRY(const auto value, json_read::parse_strict(text));
  return read_snapshot(value);
}

}  // namespace quarn::indexer

namespace quarn::library {
namespace {

std::optional<std::int64_t> optional_integer(const sqlite::Statement& row, int index) {
  if (row.column_type(index) != sqlite::ColumnType::integer) return std::nullopt;
  return row.column_i64(index);
}

Result<indexer::LocalBeatmapMeta> beatmap_row(const sqlite::Statement& row) {
  indexer::LocalBeatmapMeta m;
  QUARN_TRY(m.title, text_column(row, 0, "title"));
  QUARN_TRY(m.artist, text_column(row, 1, "artist"));
  QUARN_TRY(m.creator, text_column(row, 2, "creator"));
  QUARN_TRY(m.version, text_column(row, 3, "version"));
  QUARN_TRY(m.tags, text_column(row, 4, "tags"));
  QUARN_TRY(m.folder_name, text_column(row, 5, "folder_name"));
  QUARN_TRY(m.osu_file_path, text_column(row, 6, "osu_file_path"));
  QUARN_TRY(m.source, text_column(row, 7, "source"));
  m.installation_id = optional_integer(row, 8);
  if (row.column_type(9) == sqlite::ColumnType::text) {
    auto md5 = row.column_text(9);
    if (!md5.empty()) m.md5 = std::move(md5);
  }
  return m;
}

Result<indexer::LocalSkinMeta> skin_row(const sqlite::Statement& row) {
  indexer::LocalSkinMeta m;
  QUARN_TRY(m.name, text_column(row, 0, "name"));
  QUARN_TRY(m.creator, text_column(row, 1, "creator"));
  QUARN_TRY(m.path, text_column(row, 2, "path"));
  const auto count = optional_integer(row, 3);
  if (!count || *count < 0) return fail("Invalid value at index: 3, name: file_count");
  m.file_count = static_cast<std::uint64_t>(*count);
  QUARN_TRY(m.source, text_column(row, 4, "source"));
  m.installation_id = optional_integer(row, 5);
  return m;
}

template <typename T, typename Map>
Status read_rows(sqlite::Database& db, std::string_view sql, std::vector<T>& out, Map map) {
  QUARN_TRY(auto stmt, db.prepare(sql));
  for (;;) {
    QUARN_TRY(const bool row, stmt.step());
    if (!row) return ok();
    QUARN_TRY(auto item, map(stmt));
    out.push_back(std::move(item));
  }
}

}  // namespace

Result<indexer::LibrarySnapshot> load_snapshot() {
  QUARN_TRY(auto db, connection());
  // One read transaction, so a rescan committing meanwhile is seen whole or not at all.
  QUARN_TRY(auto tx, sqlite::Transaction::begin(db, /*immediate=*/false));
  indexer::LibrarySnapshot snapshot;
  QUARN_TRY_STATUS(read_rows(db,
                             "SELECT title,artist,creator,version,tags,folder_name,osu_file_path,"
                             "source,installation_id,md5 FROM library_maps ORDER BY title,artist",
                             snapshot.beatmaps, beatmap_row));
  QUARN_TRY_STATUS(read_rows(
      db,
      "SELECT name,creator,path,file_count,source,installation_id FROM library_skins ORDER BY name",
      snapshot.skins, skin_row));
  QUARN_TRY_STATUS(tx.commit());
  return snapshot;
}

}  // namespace quarn::library
