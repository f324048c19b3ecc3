// Catalog items: one beatmap set or skin of the public catalog, as the service sends it and as
// the page sends it back. One reader serves both sources and validate_item is the one gate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/json.hpp"
#include "quarn/common/limits.hpp"
#include "quarn/common/result.hpp"

namespace quarn::catalog {

inline constexpr std::uint64_t MAX_BEATMAP_BYTES = limits::MAX_BEATMAP_PACKAGE;
inline constexpr std::uint64_t MAX_SKIN_BYTES = limits::MAX_SKIN_PACKAGE;

inline constexpr std::string_view UNSUPPORTED_ITEM_TYPE =
    "Catalog response contained an unsupported item type";
inline constexpr std::string_view INVALID_ITEM_METADATA =
    "Catalog response contained invalid item metadata";

struct CatalogDifficulty {
  std::string path{};
  std::string version{};
  std::optional<std::string> md5{};
  bool operator==(const CatalogDifficulty&) const = default;
};

struct CatalogItem {
  std::string sha256{};  // as received; callers lower it where they need to
  std::string item_type{};
  std::string title{};
  std::string artist{};
  std::string creator{};
  std::string version{};
  std::string tags{};
  std::optional<std::string> uploader{};
  std::vector<CatalogDifficulty> difficulties{};
  double bpm = 0;
  double difficulty_rating = 0;
  std::uint64_t total_length_seconds = 0;
  std::uint8_t game_mode = 0;
  std::string cover_url{};
  std::string audio_preview_url{};
  std::uint64_t download_count = 0;
  std::uint64_t favorite_count = 0;
  std::uint64_t play_count = 0;
  std::uint64_t file_size = 0;
  std::string created_at{};
  bool operator==(const CatalogItem&) const = default;
};

// Strict readers: undeclared members are ignored, a wrong JSON type fails, null only for the
// two optional members; no limit is applied here.
[[nodiscard]] Result<CatalogDifficulty> read_difficulty(const json& value);
[[nodiscard]] Result<std::vector<CatalogDifficulty>> read_difficulties(const json& value);
[[nodiscard]] Result<CatalogItem> read_item(const json& value);

// Every member, in declaration order; absent optionals as null.
ordered_json to_json(const CatalogDifficulty& difficulty);
ordered_json to_json(const CatalogItem& item);

// The type first ("Catalog response contained an unsupported item type"), then every other
// limit ("Catalog response contained invalid item metadata").
[[nodiscard]] Status validate_item(const CatalogItem& item);

// The archive size limit of a content type; none for an unknown type.
std::optional<std::uint64_t> size_limit(std::string_view item_type);

// A difficulty's path (1 to 1024 bytes) and version (1 to 128 bytes), neither with a control
// character.
bool valid_difficulty(const CatalogDifficulty& difficulty);

}  // namespace quarn::catalog
