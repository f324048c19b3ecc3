// The library index as records: one indexed beatmap difficulty, one skin, and the whole index.
// The JSON writers keep the declared member order and leave absent optional members out; the
// readers refuse undeclared, repeated and missing members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"

namespace quarn::indexer {

struct LocalBeatmapMeta {
  std::string title;
  std::string artist;
  std::string creator;
  std::string version;
  std::string tags;
  // stable: the .osu file's folder name; lazer: the set identifier
  std::string folder_name;
  // stable: the .osu file's full path; lazer: the difficulty identifier
  std::string osu_file_path;
  std::string source;
  std::optional<std::int64_t> installation_id;
  // Lower-case hexadecimal MD5 of the .osu file, when known.
  std::optional<std::string> md5;
  // The plain Title and Artist of a file whose Unicode ones stand in `title` and `artist`;
  // empty when they are the same. Left out of the JSON when empty.
  std::string title_romanised{};
  std::string artist_romanised{};

  bool operator==(const LocalBeatmapMeta&) const = default;
};

struct LocalSkinMeta {
  std::string name;
  std::string creator;
  // stable: the skin folder; lazer: the skin identifier
  std::string path;
  std::uint64_t file_count = 0;
  std::string source;
  std::optional<std::int64_t> installation_id;

  bool operator==(const LocalSkinMeta&) const = default;
};

struct LibrarySnapshot {
  std::vector<LocalBeatmapMeta> beatmaps;
  std::vector<LocalSkinMeta> skins;

  bool operator==(const LibrarySnapshot&) const = default;
};

ordered_json to_json(const LocalBeatmapMeta& meta);
ordered_json to_json(const LocalSkinMeta& meta);
ordered_json to_json(const LibrarySnapshot& snapshot);

// Readers of already parsed values (parse with json_read::parse_strict, which refuses repeated
// members); the message names the member at fault.
Result<LocalBeatmapMeta> read_beatmap_meta(const json& value);
Result<LocalSkinMeta> read_skin_meta(const json& value);
Result<LibrarySnapshot> read_snapshot(const json& value);

}  // namespace quarn::indexer

namespace quarn::sqlite {
class Database;
}

namespace quarn::library {

// The whole index, read in one transaction: difficulties by title and artist, skins by name.
Result<indexer::LibrarySnapshot> load_snapshot();
// The same on an open connection, whose cache may already hold the pages.
Result<indexer::LibrarySnapshot> load_snapshot(sqlite::Database& db);

// The JSON text of load_snapshot()'s value, written straight from the rows: byte for byte what
// to_json_text(indexer::to_json(snapshot)) gives, without building the records first.
Result<std::string> load_snapshot_text();
// The same text appended to `out` row by row; what `out` flushes meanwhile is part of it.
Status write_snapshot_text(TextOut& out);

}  // namespace quarn::library
