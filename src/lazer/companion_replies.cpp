/*
 * Turns the companion's reply text into typed records, and two of those records back into JSON. A
 * public reader hands its text to read_text, which parses it and passes the JSON value to a
 * lambda; the lambda builds the record and calls the small readers above for nested sets, skins,
 * files and collections. Failure travels back through Result, so a caller gets either a full
 * record or an error. A reply with ok false still reads successfully here; acting on ok is left to
 * the caller.
 */
#include "quarn/lazer/companion_replies.hpp"

namespace quarn::lazer_library {
namespace {

using json_read::defaulted;
using json_read::field;
using json_read::in_member;
using json_read::ObjectReader;
using json_read::sequence_of;
using json_read::Unknown;

// Shared by beatmap sets and skins, so a change to these members affects both listings. The three
// members are declared without a default, unlike the filename in read_difficulty.
Result<LazerFileMapping> read_file_mapping(const json& value) {
  using M = LazerFileMapping;
  return json_read::read_named_record<M>(value, "LazerFileMapping", Unknown::ignore,
                                         field("filename", &M::filename), field("hash", &M::hash),
                                         field("storagePath", &M::storagePath));
}

Result<LazerDifficulty> read_difficulty(const json& value) {
  using D = LazerDifficulty;
  // The filename alone has a default: a difficulty without one is read with "" and not refused.
  // Code that uses it must therefore expect an empty name.
  return json_read::read_named_record<D>(
      value, "LazerDifficulty", Unknown::ignore, field("id", &D::id), field("name", &D::name),
      field("filename", &D::filename, defaulted<std::string>), field("starRating", &D::starRating),
      field("ruleset", &D::ruleset), field("hash", &D::hash), field("length", &D::length),
      field("bpm", &D::bpm), field("onlineId", &D::onlineId));
}

Result<LazerBeatmapSet> read_beatmap_set(const json& value) {
  using S = LazerBeatmapSet;
  // A set without an audioFile is still readable and gets "". The two sequences are declared
  // without the default flag that read_scan_result passes for its lists, so difficulties and files
  // are expected in the reply even when they are empty.
  return json_read::read_named_record<S>(
      value, "LazerBeatmapSet", Unknown::ignore, field("id", &S::id),
      field("onlineId", &S::onlineId), field("title", &S::title),
      field("titleUnicode", &S::titleUnicode), field("artist", &S::artist),
      field("artistUnicode", &S::artistUnicode), field("creator", &S::creator),
      field("tags", &S::tags), field("audioFile", &S::audioFile, defaulted<std::string>),
      field("dateAdded", &S::dateAdded),
      field("difficulties", &S::difficulties, sequence_of(read_difficulty)),
      field("files", &S::files, sequence_of(read_file_mapping)));
}

Result<LazerSkin> read_skin(const json& value) {
  using S = LazerSkin;
  return json_read::read_named_record<S>(value, "LazerSkin", Unknown::ignore, field("id", &S::id),
                                         field("name", &S::name), field("creator", &S::creator),
                                         field("fileCount", &S::fileCount),
                                         field("files", &S::files, sequence_of(read_file_mapping)));
}

Result<LazerCollection> read_collection(const json& value) {
  using C = LazerCollection;
  // The count and the hashes are read as separate members and are not compared here, so
  // beatmapCount need not equal the size of beatmapHashes.
  return json_read::read_named_record<C>(
      value, "LazerCollection", Unknown::ignore, field("name", &C::name),
      field("beatmapCount", &C::beatmapCount), field("beatmapHashes", &C::beatmapHashes));
}

// Common front half of the public readers: text that does not parse returns its error before read
// is called. The return type is taken from what the given reader returns for a json value, so one
// template serves the different records.
template <typename Reader>
auto read_text(std::string_view text, Reader read) -> decltype(read(json())) {
  QUARN_TRY(const json value, json_read::parse_strict(text));
  return read(value);
}

template <typename T>
ordered_json or_null(const std::optional<T>& value) {
  // Presence is tested, not the value: an optional holding 0 or false is written as 0 or false,
  // and an empty optional alone becomes null.
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

Result<LazerScanResult> read_scan_result(std::string_view text) {
  // Read member by member because the record also needs to know whether the totals were present,
  // which a plain field list does not record.
  return read_text(text, [](const json& value) -> Result<LazerScanResult> {
    QUARN_TRY(auto r, ObjectReader::open_named(value, "LazerScanResult", Unknown::ignore));
    LazerScanResult page;
    QUARN_TRY(page.ok, r.required_bool("ok"));
    // A missing total is read as 0 below, so these flags are what tells it from a real zero:
    // "totalSets": 0 gives 0 with the flag true, no totalSets gives 0 with the flag false.
    page.hasTotalSets = r.has("totalSets");
    page.hasTotalSkins = r.has("totalSkins");
    QUARN_TRY(page.totalSets, r.defaulted_u64("totalSets"));
    QUARN_TRY(page.totalSkins, r.defaulted_u64("totalSkins"));
    // Offset and limit are required even when ok is false. A refusal without them ends as a read
    // error, and the caller then reports a parse failure that quotes the raw output.
    QUARN_TRY(page.offset, r.required_u64("offset"));
    QUARN_TRY(page.limit, r.required_u64("limit"));
    QUARN_TRY(page.snapshotFingerprint, r.optional_string("snapshotFingerprint"));
    // The true argument lets the list be absent and read as empty. Both kinds of scan use this one
    // record, so a page of sets need not carry skins, nor a page of skins carry sets.
    QUARN_TRY(page.beatmapSets, sequence_of(read_beatmap_set, true)(r, "beatmapSets"));
    QUARN_TRY(page.skins, sequence_of(read_skin, true)(r, "skins"));
    return page;
  });
}

Result<SetInfoResponse> read_set_info_response(std::string_view text) {
  return read_text(text, [](const json& value) -> Result<SetInfoResponse> {
    QUARN_TRY(auto r, ObjectReader::open_named(value, "SetInfoResponse", Unknown::ignore));
    SetInfoResponse reply;
    QUARN_TRY(reply.ok, r.required_bool("ok"));
    // Absent and null are treated alike and leave beatmapSet empty, which get_lazer_set_info
    // reports as not found. A value that is present but malformed fails the whole reply, with the
    // error placed under the member's name.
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
  return read_text(text, [](const json& value) {
    using H = LazerHealthReport;
    // Apart from ok, the members are optionals in the record, so a report about a library that
    // could not be opened can be read with its code and error and no counts.
    return json_read::read_named_record<H>(
        value, "LazerHealthReport", Unknown::ignore, field("ok", &H::ok), field("path", &H::path),
        field("code", &H::code), field("error", &H::error), field("package", &H::package),
        field("schemaVersion", &H::schemaVersion),
        field("configuredSchemaVersion", &H::configuredSchemaVersion),
        field("actualSchemaVersion", &H::actualSchemaVersion),
        field("compatibilityState", &H::compatibilityState),
        field("beatmapSetCount", &H::beatmapSetCount),
        field("difficultyCount", &H::difficultyCount), field("skinCount", &H::skinCount),
        field("collectionCount", &H::collectionCount), field("isReadOnly", &H::isReadOnly),
        field("lockPresent", &H::lockPresent));
  });
}

Result<LazerCollectionsResponse> read_collections_response(std::string_view text) {
  return read_text(text, [](const json& value) {
    using P = LazerCollectionsResponse;
    // A missing totalCollections becomes 0. scan_lazer_collections compares that total with what
    // it fetched, so such a reply passes there only when the listing is empty.
    return json_read::read_named_record<P>(
        value, "LazerCollectionsResponse", Unknown::ignore, field("ok", &P::ok),
        field("totalCollections", &P::totalCollections, defaulted<std::uint64_t>),
        field("offset", &P::offset), field("limit", &P::limit),
        field("snapshotFingerprint", &P::snapshotFingerprint),
        field("collections", &P::collections, sequence_of(read_collection, true)),
        field("error", &P::error));
  });
}

ordered_json to_json(const LazerHealthReport& h) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // members in the output.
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
