// The share service's records of a share and of its download grants, the checks every share
// transfer shares, and the bounded decoding of the service's replies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"
#include "quarn/library/share_difficulty.hpp"

namespace quarn::share_download {

// The largest reply body the share service may send, in bytes.
inline constexpr std::size_t MAX_REPLY_BYTES = 2'097'152;
inline constexpr std::size_t MAX_ITEMS = 500;
inline constexpr std::size_t MAX_DIFFICULTIES = 500;

inline constexpr std::string_view REPLY_TOO_LARGE = "Share API response exceeded the allowed size";
inline constexpr std::string_view REPLY_INVALID = "Share response was invalid";
inline constexpr std::string_view UNSAFE_CONTENT = "Share response exceeded content safety limits";
inline constexpr std::string_view UNSUPPORTED_TYPE = "Unsupported share item type";

// The presence check in the library reads the same record.
using library::ShareDifficulty;

struct ShareItem {
  std::string sha256;
  std::string content_type;
  std::uint64_t file_size = 0;
  std::string title;
  std::vector<ShareDifficulty> difficulties;
  bool operator==(const ShareItem&) const = default;
};

struct ShareLookup {
  std::string share_code;
  std::string title;
  std::string expires_at;
  std::vector<ShareItem> items;
  bool operator==(const ShareLookup&) const = default;
};

// The body of a grant request.
struct GrantRequest {
  std::string pin;
  std::vector<std::string> items;
};

struct ShareItemGrant {
  std::string sha256;
  std::string content_type;
  std::uint64_t file_size = 0;
  std::string title;
  std::vector<ShareDifficulty> difficulties;
  std::optional<std::string> download_url;
  bool operator==(const ShareItemGrant&) const = default;
};

struct DownloadGrantResponse {
  std::vector<ShareItemGrant> items;
  bool operator==(const DownloadGrantResponse&) const = default;
};

// Chosen .osu paths per item digest; an item that is not a key is wanted whole.
using DifficultySelection = std::map<std::string, std::vector<std::string>>;

ordered_json to_json(const ShareDifficulty& difficulty);
ordered_json to_json(const ShareItem& item);
ordered_json to_json(const ShareLookup& lookup);
ordered_json to_json(const GrantRequest& request);

// Readers: undeclared members are ignored; a repeated, missing or mistyped member fails.
Result<ShareDifficulty> read_share_difficulty(const json& value);
Result<ShareItem> read_share_item(const json& value);
Result<ShareLookup> read_share_lookup(const json& value);
Result<ShareItemGrant> read_share_item_grant(const json& value);
Result<DownloadGrantResponse> read_download_grant_response(const json& value);

// At most MAX_REPLY_BYTES of one JSON value of the record; REPLY_TOO_LARGE or REPLY_INVALID.
template <typename Record>
Result<Record> deserialize_bounded_json(std::string_view bytes);

// 32 ASCII hexadecimal digits, either case.
bool valid_share_code(std::string_view text);
// Each byte other than ASCII letters, digits, "-" and "_" as "%XX".
std::string urlencoding_path_segment(std::string_view text);
// A relative "/"-separated path of 1 to 512 bytes ending in ".osu" (any case), without "\",
// empty, "." or ".." parts.
bool valid_difficulty_path(std::string_view text);
// The size limit of "beatmap" or "skin" (exactly), else UNSUPPORTED_TYPE.
Result<std::uint64_t> limit(std::string_view content_type);

// The manifest's own bounds, in the order the service's items are checked.
Status check_lookup_items(const ShareLookup& lookup);

// Whether the grants are exactly the selected digests, compared without regard to case.
bool grants_match_selection(const std::vector<std::string>& selected,
                            const std::vector<ShareItemGrant>& grants);
// Whether every grant describes the same archive as the manifest item of its digest.
bool grants_match_manifest(const std::vector<std::string>& selected,
                           const std::vector<ShareItemGrant>& grants, const ShareLookup& manifest);
// Checks the chosen difficulties against the selection and the manifest: every key first,
// then each entry, both in key order. The result has the keys in ASCII lower case, so that a
// key in any case reaches its item; two keys that differ only in case are refused.
Result<DifficultySelection> validate_difficulty_selection(const std::vector<std::string>& selected,
                                                          const DifficultySelection& difficulties,
                                                          const ShareLookup& manifest);

}  // namespace quarn::share_download
