#include "quarn/lazer/companion_replies.hpp"

namespace quarn::lazer_library {
namespace {

using json_read::in_member;
using json_read::ObjectReader;

Result<ObjectReader> open_record(const json& value, std::string_view record) {
  if (!value.is_object()) {
    return fail("invalid type: " + json_read::type_name(value) + ", expected struct " +
                std::string(record));
  }
  return ObjectReader::open(value, json_read::Unknown::ignore);
}

Result<double> as_f64(const json& value) {
  if (!value.is_number())
    return fail("invalid type: " + json_read::type_name(value) + ", expected f64");
  return value.get<double>();
}

Result<double> required_f64(ObjectReader& r, std::string_view key) {
  QUARN_TRY(const json* value, r.required(key));
  auto number = as_f64(*value);
  if (!number) return fail(in_member(key, number.error()));
  return *number;
}

// A defaulted member: absent gives the default, anything present must have the type.
Result<std::string> defaulted_string(ObjectReader& r, std::string_view key) {
  const json* value = r.optional(key);
  if (value == nullptr) return std::string();
  auto text = json_read::as_string(*value);
  if (!text) return fail(in_member(key, text.error()));
  return std::move(*text);
}

Result<std::uint64_t> defaulted_u64(ObjectReader& r, std::string_view key) {
  const json* value = r.optional(key);
  if (value == nullptr) return std::uint64_t{0};
  auto number = json_read::as_u64(*value);
  if (!number) return fail(in_member(key, number.error()));
  return *number;
}

template <typename Reader>
auto sequence_of(std::string_view key, const json& value, Reader read)
    -> Result<std::vector<typename decltype(read(value))::value_type>> {
  using Record = typename decltype(read(value))::value_type;
  if (!value.is_array()) {
    return fail(
        in_member(key, "invalid type: " + json_read::type_name(value) + ", expected a sequence"));
  }
  std::vector<Record> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto record = read(item);
    if (!record) return fail(in_member(key, record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

template <typename Reader>
auto required_sequence(ObjectReader& r, std::string_view key, Reader read) {
  using List = decltype(sequence_of(key, json(), read));
  const auto value = r.required(key);
  if (!value) return List(fail(value.error()));
  return sequence_of(key, **value, read);
}

template <typename Reader>
auto defaulted_list(ObjectReader& r, std::string_view key, Reader read) {
  using List = decltype(sequence_of(key, json(), read));
  const json* value = r.optional(key);
  if (value == nullptr) return List(typename List::value_type());
  return sequence_of(key, *value, read);
}

Result<LazerFileMapping> read_file_mapping(const json& value) {
  QUARN_TRY(auto r, open_record(value, "LazerFileMapping"));
  LazerFileMapping m;
  QUARN_TRY(m.filename, r.required_string("filename"));
  QUARN_TRY(m.hash, r.required_string("hash"));
  QUARN_TRY(m.storagePath, r.required_string("storagePath"));
  return m;
}

Result<LazerDifficulty> read_difficulty(const json& value) {
  QUARN_TRY(auto r, open_record(value, "LazerDifficulty"));
  LazerDifficulty d;
  QUARN_TRY(d.id, r.required_string("id"));
  QUARN_TRY(d.name, r.required_string("name"));
  QUARN_TRY(d.filename, defaulted_string(r, "filename"));
  QUARN_TRY(d.starRating, required_f64(r, "starRating"));
  QUARN_TRY(d.ruleset, r.required_string("ruleset"));
  QUARN_TRY(d.hash, r.required_string("hash"));
  QUARN_TRY(d.length, required_f64(r, "length"));
  QUARN_TRY(d.bpm, required_f64(r, "bpm"));
  QUARN_TRY(d.onlineId, r.required_i64("onlineId"));
  return d;
}

Result<LazerBeatmapSet> read_beatmap_set(const json& value) {
  QUARN_TRY(auto r, open_record(value, "LazerBeatmapSet"));
  LazerBeatmapSet s;
  QUARN_TRY(s.id, r.required_string("id"));
  QUARN_TRY(s.onlineId, r.required_i64("onlineId"));
  QUARN_TRY(s.title, r.required_string("title"));
  QUARN_TRY(s.titleUnicode, r.required_string("titleUnicode"));
  QUARN_TRY(s.artist, r.required_string("artist"));
  QUARN_TRY(s.artistUnicode, r.required_string("artistUnicode"));
  QUARN_TRY(s.creator, r.required_string("creator"));
  QUARN_TRY(s.tags, r.required_string("tags"));
  QUARN_TRY(s.audioFile, defaulted_string(r, "audioFile"));
  QUARN_TRY(s.dateAdded, r.required_i64("dateAdded"));
  QUARN_TRY(s.difficulties, required_sequence(r, "difficulties", read_difficulty));
  QUARN_TRY(s.files, required_sequence(r, "files", read_file_mapping));
  return s;
}

Result<LazerSkin> read_skin(const json& value) {
  QUARN_TRY(auto r, open_record(value, "LazerSkin"));
  LazerSkin s;
  QUARN_TRY(s.id, r.required_string("id"));
  QUARN_TRY(s.name, r.required_string("name"));
  QUARN_TRY(s.creator, r.required_string("creator"));
  QUARN_TRY(s.fileCount, r.required_u64("fileCount"));
  QUARN_TRY(s.files, required_sequence(r, "files", read_file_mapping));
  return s;
}

Result<LazerCollection> read_collection(const json& value) {
  QUARN_TRY(auto r, open_record(value, "LazerCollection"));
  LazerCollection c;
  QUARN_TRY(c.name, r.required_string("name"));
  QUARN_TRY(c.beatmapCount, r.required_u64("beatmapCount"));
  QUARN_TRY(c.beatmapHashes, r.required_string_list("beatmapHashes"));
  return c;
}

template <typename Reader>
auto read_text(std::string_view text, Reader read) -> decltype(read(json())) {
  QUARN_TRY(const json value, json_read::parse_strict(text));
  return read(value);
}

template <typename T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

Result<LazerScanResult> read_scan_result(std::string_view text) {
  return read_text(text, [](const json& value) -> Result<LazerScanResult> {
    QUARN_TRY(auto r, open_record(value, "LazerScanResult"));
    LazerScanResult page;
    QUARN_TRY(page.ok, r.required_bool("ok"));
    page.hasTotalSets = r.has("totalSets");
    page.hasTotalSkins = r.has("totalSkins");
    QUARN_TRY(page.totalSets, defaulted_u64(r, "totalSets"));
    QUARN_TRY(page.totalSkins, defaulted_u64(r, "totalSkins"));
    QUARN_TRY(page.offset, r.required_u64("offset"));
    QUARN_TRY(page.limit, r.required_u64("limit"));
    QUARN_TRY(page.snapshotFingerprint, r.optional_string("snapshotFingerprint"));
    QUARN_TRY(page.beatmapSets, defaulted_list(r, "beatmapSets", read_beatmap_set));
    QUARN_TRY(page.skins, defaulted_list(r, "skins", read_skin));
    return page;
  });
}

Result<SetInfoResponse> read_set_info_response(std::string_view text) {
  return read_text(text, [](const json& value) -> Result<SetInfoResponse> {
    QUARN_TRY(auto r, open_record(value, "SetInfoResponse"));
    SetInfoResponse reply;
    QUARN_TRY(reply.ok, r.required_bool("ok"));
    if (const json* set = r.optional("beatmapSet"); set != nullptr && !set->is_null()) {
      auto read = read_beatmap_set(*set);
      if (!read) return fail(in_member("beatmapSet", read.error()));
      reply.beatmapSet = std::move(*read);
    }
    QUARN_TRY(reply.error, r.optional_string("error"));
    return reply;
  });
}

Result<LazerHealthReport> read_health_report(std::string_view text) {
  return read_text(text, [](const json& value) -> Result<LazerHealthReport> {
    QUARN_TRY(auto r, open_record(value, "LazerHealthReport"));
    LazerHealthReport h;
    QUARN_TRY(h.ok, r.required_bool("ok"));
    QUARN_TRY(h.path, r.optional_string("path"));
    QUARN_TRY(h.code, r.optional_string("code"));
    QUARN_TRY(h.error, r.optional_string("error"));
    QUARN_TRY(h.package, r.optional_string("package"));
    QUARN_TRY(h.schemaVersion, r.optional_u64("schemaVersion"));
    QUARN_TRY(h.configuredSchemaVersion, r.optional_u64("configuredSchemaVersion"));
    QUARN_TRY(h.actualSchemaVersion, r.optional_u64("actualSchemaVersion"));
    QUARN_TRY(h.compatibilityState, r.optional_string("compatibilityState"));
    QUARN_TRY(h.beatmapSetCount, r.optional_u64("beatmapSetCount"));
    QUARN_TRY(h.difficultyCount, r.optional_u64("difficultyCount"));
    QUARN_TRY(h.skinCount, r.optional_u64("skinCount"));
    QUARN_TRY(h.collectionCount, r.optional_u64("collectionCount"));
    QUARN_TRY(h.isReadOnly, r.optional_bool("isReadOnly"));
    QUARN_TRY(h.lockPresent, r.optional_bool("lockPresent"));
    return h;
  });
}

Result<LazerCollectionsResponse> read_collections_response(std::string_view text) {
  return read_text(text, [](const json& value) -> Result<LazerCollectionsResponse> {
    QUARN_TRY(auto r, open_record(value, "LazerCollectionsResponse"));
    LazerCollectionsResponse page;
    QUARN_TRY(page.ok, r.required_bool("ok"));
    QUARN_TRY(page.totalCollections, defaulted_u64(r, "totalCollections"));
    QUARN_TRY(page.offset, r.required_u64("offset"));
    QUARN_TRY(page.limit, r.required_u64("limit"));
    QUARN_TRY(page.snapshotFingerprint, r.optional_string("snapshotFingerprint"));
    QUARN_TRY(page.collections, defaulted_list(r, "collections", read_collection));
    QUARN_TRY(page.error, r.optional_string("error"));
    return page;
  });
}

ordered_json to_json(const LazerHealthReport& h) {
  ordered_json out;
  out["ok"] = h.ok;
  out["path"] = or_null(h.path);
  out["code"] = or_null(h.code);
  out["error"] = or_null(h.error);
  out["package"] = or_null(h.package);
  out["schemaVersion"] = or_null(h.schemaVersion);
  out["configuredSchemaVersion"] = or_null(h.configuredSchemaVersion);
  out["actualSchemaVersion"] = or_null(h.actualSchemaVersion);
  out["compatibilityState"] = or_null(h.compatibilityState);
  out["beatmapSetCount"] = or_null(h.beatmapSetCount);
  out["difficultyCount"] = or_null(h.difficultyCount);
  out["skinCount"] = or_null(h.skinCount);
  out["collectionCount"] = or_null(h.collectionCount);
  out["isReadOnly"] = or_null(h.isReadOnly);
  out["lockPresent"] = or_null(h.lockPresent);
  return out;
}

ordered_json to_json(const LazerCollection& c) {
  ordered_json out;
  out["name"] = c.name;
  out["beatmapCount"] = c.beatmapCount;
  out["beatmapHashes"] = c.beatmapHashes;
  return out;
}

}  // namespace quarn::lazer_library
