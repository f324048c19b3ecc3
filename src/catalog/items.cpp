/*
 * Reads catalog items and their difficulties from JSON, writes them back out and judges whether an
 * item is acceptable. Reading and judging are separate steps: read_item settles the types of the
 * members, validate_item their lengths, ranges and size limit, so a record that was read
 * successfully may still be refused. size_limit decides which item types are supported as well as
 * how large each may be.
 */
#include "quarn/catalog/items.hpp"

#include <cmath>

#include "quarn/catalog/access.hpp"
#include "quarn/common/digest.hpp"
#include "records.hpp"
#include "text_rules.hpp"

namespace quarn::catalog {

namespace {

using json_read::field;
using json_read::ObjectReader;
using json_read::Unknown;

Result<double> required_number(ObjectReader& r, std::string_view key) {
  QUARN_TRY(const json* value, r.required(key));
  // Whole numbers pass as well, so 120 is read as 120.0. Negative values are left to
  // validate_item.
  if (!value->is_number()) return fail("`" + std::string(key) + "` is not a number");
  return value->get<double>();
}

Result<std::uint8_t> required_u8(ObjectReader& r, std::string_view key) {
  QUARN_TRY(const std::uint64_t value, r.required_u64(key));
  // Without this test the cast would wrap and turn 256 into 0, which validate_item accepts as a
  // game mode. 255 still fits here and is refused there.
  if (value > 255) return fail("`" + std::string(key) + "` does not fit u8");
  return static_cast<std::uint8_t>(value);
}

// A text member that takes its default only when absent; null is a wrong type.
Result<std::string> defaulted_string(ObjectReader& r, std::string_view key) {
  const json* value = r.optional(key);
  if (value == nullptr) return std::string();
  return json_read::as_string(*value);
}

}  // namespace

Result<CatalogDifficulty> read_difficulty(const json& value) {
  using D = CatalogDifficulty;
  return json_read::read_record<D>(value, Unknown::ignore, field("path", &D::path),
                                   field("version", &D::version), field("md5", &D::md5));
}

Result<std::vector<CatalogDifficulty>> read_difficulties(const json& value) {
  return json_read::read_list(value, "difficulties", read_difficulty);
}

// An absent list reads as an empty one, not as an error. Items and download grants are both read
// through this, so a change reaches both.
Result<std::vector<CatalogDifficulty>> records::difficulties(ObjectReader& r,
                                                             std::string_view key) {
  const json* list = r.optional(key);
  if (list == nullptr) return std::vector<CatalogDifficulty>();
  return read_difficulties(*list);
}

Result<CatalogItem> read_item(const json& value) {
  using I = CatalogItem;
  return json_read::read_record<I>(
      value, Unknown::ignore, field("sha256", &I::sha256), field("item_type", &I::item_type),
      field("title", &I::title), field("artist", &I::artist), field("creator", &I::creator),
      field("version", &I::version), field("tags", &I::tags, defaulted_string),
      field("uploader", &I::uploader),
      field("difficulties", &I::difficulties, records::difficulties),
      field("bpm", &I::bpm, required_number),
      field("difficulty_rating", &I::difficulty_rating, required_number),
      field("total_length_seconds", &I::total_length_seconds),
      field("game_mode", &I::game_mode, required_u8), field("cover_url", &I::cover_url),
      field("audio_preview_url", &I::audio_preview_url),
      field("download_count", &I::download_count), field("favorite_count", &I::favorite_count),
      field("play_count", &I::play_count), field("file_size", &I::file_size),
      field("created_at", &I::created_at));
}

ordered_json to_json(const CatalogDifficulty& d) {
  return ordered_json{
      {"path", d.path}, {"version", d.version}, {"md5", records::optional_json(d.md5)}};
}

ordered_json to_json(const CatalogItem& item) {
  // Made an array explicitly because a default-constructed value is null: an item without
  // difficulties is written as [] and not as null.
  ordered_json difficulties = ordered_json::array();
  for (const auto& d : item.difficulties) difficulties.push_back(to_json(d));
  ordered_json out = ordered_json::object();
  out["sha256"] = item.sha256;
  out["item_type"] = item.item_type;
  out["title"] = item.title;
  out["artist"] = item.artist;
  out["creator"] = item.creator;
  out["version"] = item.version;
  out["tags"] = item.tags;
  out["uploader"] = records::optional_json(item.uploader);
  out["difficulties"] = std::move(difficulties);
  out["bpm"] = item.bpm;
  out["difficulty_rating"] = item.difficulty_rating;
  out["total_length_seconds"] = item.total_length_seconds;
  out["game_mode"] = item.game_mode;
  out["cover_url"] = item.cover_url;
  out["audio_preview_url"] = item.audio_preview_url;
  out["download_count"] = item.download_count;
  out["favorite_count"] = item.favorite_count;
  out["play_count"] = item.play_count;
  out["file_size"] = item.file_size;
  out["created_at"] = item.created_at;
  return out;
}

// None means an unsupported type, so callers must test the result before using the limit.
std::optional<std::uint64_t> size_limit(std::string_view item_type) {
  if (item_type == "beatmap") return MAX_BEATMAP_BYTES;
  if (item_type == "skin") return MAX_SKIN_BYTES;
  return std::nullopt;
}

// size() counts bytes, so a version of 100 two-byte letters is 200 bytes long and refused,
// although it has fewer than 128 characters.
bool valid_difficulty(const CatalogDifficulty& d) {
  return !d.path.empty() && d.path.size() <= 1024 && !d.version.empty() &&
         d.version.size() <= 128 && !text_rules::has_control(d.path) &&
         !text_rules::has_control(d.version);
}

// An unsupported type gets its own message; the other rules share one message that does not say
// which of them was broken.
Status validate_item(const CatalogItem& item) {
  const auto limit = size_limit(item.item_type);
  if (!limit) return fail(std::string(UNSUPPORTED_ITEM_TYPE));
  auto valid = [&] {
    if (!digest::is_sha256_hex(item.sha256)) return false;
    // These are upper bounds only: empty texts pass, and so does a length equal to its bound.
    if (item.title.size() > 256 || item.artist.size() > 256 || item.creator.size() > 64 ||
        item.version.size() > 128 || item.cover_url.size() > 2048 ||
        item.audio_preview_url.size() > 2048 || item.created_at.size() > 64) {
      return false;
    }
    if (item.difficulties.size() > 100) return false;
    for (const auto& d : item.difficulties) {
      if (!valid_difficulty(d)) return false;
    }
    // The finite test is needed beside the sign test, because NaN < 0 is false and a NaN would
    // slip through.
    if (!std::isfinite(item.bpm) || item.bpm < 0) return false;
    if (!std::isfinite(item.difficulty_rating) || item.difficulty_rating < 0 ||
        item.difficulty_rating > 1000) {
      return false;
    }
    // The bounds are inclusive: a length of 86'400 seconds, which is 24 hours, passes, and so does
    // a file of exactly the limit. A file size of 0 does not.
    return item.total_length_seconds <= 86'400 && item.game_mode <= 3 && item.file_size >= 1 &&
           item.file_size <= *limit;
  };
  if (!valid()) return fail(std::string(INVALID_ITEM_METADATA));
  return ok();
}

}  // namespace quarn::catalog
