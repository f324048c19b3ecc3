/*
 * Turns replies about shares from JSON text into records, writes records back as JSON, and checks
 * selections and grants against a manifest. Reply bytes enter through deserialize_bounded_json,
 * which limits their size, parses them and hands the value to nested readers that look at shape
 * alone. Whether the values are acceptable is decided separately by check_lookup_items and the
 * matching functions. Digests are compared in lower case throughout, and no state is kept between
 * calls.
 */
#include "quarn/download/share_records.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "quarn/common/digest.hpp"
#include "quarn/common/limits.hpp"
#include "quarn/common/text.hpp"

namespace quarn::share_download {
namespace {

// Counted in bytes, so a character outside ASCII uses up more than one.
constexpr std::size_t MAX_VERSION_BYTES = 256;
constexpr std::size_t MAX_PATH_BYTES = 512;
constexpr std::uint64_t BEATMAP_LIMIT = limits::MAX_BEATMAP_PACKAGE;
constexpr std::uint64_t SKIN_LIMIT = limits::MAX_SKIN_PACKAGE;

// All malformed replies end in this one text; which member was wrong is not told.
std::unexpected<Error> invalid() {
  return fail(std::string(REPLY_INVALID));
}

// One bad element rejects the whole list, so callers never get a shortened one that looks
// complete.
template <typename T>
Result<std::vector<T>> read_list(const json& value, Result<T> (*read)(const json&)) {
  if (!value.is_array()) return invalid();
  std::vector<T> out;
  out.reserve(value.size());
  for (const json& element : value) {
    auto item = read(element);
    if (!item) return invalid();
    out.push_back(std::move(*item));
  }
  return out;
}

// Absent means an empty list; null is refused.
Result<std::vector<ShareDifficulty>> read_difficulties(json_read::ObjectReader& reader) {
  const json* member = reader.optional("difficulties");
  if (member == nullptr) return std::vector<ShareDifficulty>{};
  // A null member is not a null pointer: it gets here and fails the array test in read_list.
  return read_list(*member, read_share_difficulty);
}

// Swaps the JSON reader's own error for the common one, so its details don't reach the caller.
template <typename T>
auto or_invalid(Result<T> result) -> Result<T> {
  if (!result) return invalid();
  return result;
}

ordered_json difficulties_json(const std::vector<ShareDifficulty>& difficulties) {
  ordered_json out = ordered_json::array();
  for (const auto& d : difficulties) out.push_back(to_json(d));
  return out;
}

using PathVersion = std::pair<std::string_view, std::string_view>;

// Sorting makes two lists comparable whatever their order, and repeated pairs stay, so their
// number counts too. The views point into the given difficulties and must not outlive them.
std::vector<PathVersion> sorted_pairs(const std::vector<ShareDifficulty>& difficulties) {
  std::vector<PathVersion> out;
  out.reserve(difficulties.size());
  for (const auto& d : difficulties) out.emplace_back(d.path, d.version);
  std::sort(out.begin(), out.end());
  return out;
}

// Manifest items by lowered digest; of two items with one digest the later is kept.
std::unordered_map<std::string, const ShareItem*> index_items(const ShareLookup& manifest) {
  // Holds pointers into manifest.items, so the manifest has to stay alive and unchanged while the
  // index is used.
  std::unordered_map<std::string, const ShareItem*> index;
  for (const auto& item : manifest.items) index[text::ascii_lower(item.sha256)] = &item;
  return index;
}

// Texts that differ just in case fall together: "AB" and "ab" give one entry. Callers compare the
// set's size with the list's to find such repeats.
std::unordered_set<std::string> lowered_set(const std::vector<std::string>& texts) {
  std::unordered_set<std::string> out;
  for (const auto& t : texts) out.insert(text::ascii_lower(t));
  return out;
}

}  // namespace

ordered_json to_json(const ShareDifficulty& difficulty) {
  ordered_json out;
  out["path"] = difficulty.path;
  out["version"] = difficulty.version;
  // The key is written even without a value, as null, so readers can count on it being there.
  out["md5"] = difficulty.md5 ? ordered_json(*difficulty.md5) : ordered_json(nullptr);
  return out;
}

ordered_json to_json(const ShareItem& item) {
  ordered_json out;
  out["sha256"] = item.sha256;
  out["content_type"] = item.content_type;
  out["file_size"] = item.file_size;
  out["title"] = item.title;
  out["difficulties"] = difficulties_json(item.difficulties);
  return out;
}

ordered_json to_json(const ShareLookup& lookup) {
  ordered_json out;
  out["share_code"] = lookup.share_code;
  out["title"] = lookup.title;
  out["expires_at"] = lookup.expires_at;
  ordered_json items = ordered_json::array();
  for (const auto& item : lookup.items) items.push_back(to_json(item));
  out["items"] = std::move(items);
  return out;
}

ordered_json to_json(const GrantRequest& request) {
  ordered_json out;
  out["pin"] = request.pin;
  out["items"] = request.items;
  return out;
}

// Members it doesn't know are ignored, so a reply with extra fields still reads. The path is taken
// as it comes; valid_difficulty_path judges it later.
Result<ShareDifficulty> read_share_difficulty(const json& value) {
  auto reader = or_invalid(json_read::ObjectReader::open(value, json_read::Unknown::ignore));
  if (!reader) return invalid();
  ShareDifficulty out;
  QUARN_TRY(out.path, or_invalid(reader->required_string("path")));
  QUARN_TRY(out.version, or_invalid(reader->required_string("version")));
  QUARN_TRY(out.md5, or_invalid(reader->optional_string("md5")));
  return out;
}

Result<ShareItem> read_share_item(const json& value) {
  auto reader = or_invalid(json_read::ObjectReader::open(value, json_read::Unknown::ignore));
  if (!reader) return invalid();
  ShareItem out;
  QUARN_TRY(out.sha256, or_invalid(reader->required_string("sha256")));
  QUARN_TRY(out.content_type, or_invalid(reader->required_string("content_type")));
  QUARN_TRY(out.file_size, or_invalid(reader->required_u64("file_size")));
  QUARN_TRY(out.title, or_invalid(reader->required_string("title")));
  QUARN_TRY(out.difficulties, read_difficulties(*reader));
  return out;
}

Result<ShareLookup> read_share_lookup(const json& value) {
  auto reader = or_invalid(json_read::ObjectReader::open(value, json_read::Unknown::ignore));
  if (!reader) return invalid();
  ShareLookup out;
  QUARN_TRY(out.share_code, or_invalid(reader->required_string("share_code")));
  QUARN_TRY(out.title, or_invalid(reader->required_string("title")));
  QUARN_TRY(out.expires_at, or_invalid(reader->required_string("expires_at")));
  // Points into the parsed value, which the caller keeps alive until the list has been read.
  QUARN_TRY(const json* items, or_invalid(reader->required("items")));
  QUARN_TRY(out.items, read_list(*items, read_share_item));
  return out;
}

Result<ShareItemGrant> read_share_item_grant(const json& value) {
  auto reader = or_invalid(json_read::ObjectReader::open(value, json_read::Unknown::ignore));
  if (!reader) return invalid();
  ShareItemGrant out;
  QUARN_TRY(out.sha256, or_invalid(reader->required_string("sha256")));
  QUARN_TRY(out.content_type, or_invalid(reader->required_string("content_type")));
  QUARN_TRY(out.file_size, or_invalid(reader->required_u64("file_size")));
  QUARN_TRY(out.title, or_invalid(reader->required_string("title")));
  QUARN_TRY(out.difficulties, read_difficulties(*reader));
  // May be missing without making the grant invalid, so users of the record must handle a grant
  // without an address.
  QUARN_TRY(out.download_url, or_invalid(reader->optional_string("download_url")));
  return out;
}

Result<DownloadGrantResponse> read_download_grant_response(const json& value) {
  auto reader = or_invalid(json_read::ObjectReader::open(value, json_read::Unknown::ignore));
  if (!reader) return invalid();
  DownloadGrantResponse out;
  QUARN_TRY(const json* items, or_invalid(reader->required("items")));
  QUARN_TRY(out.items, read_list(*items, read_share_item_grant));
  return out;
}

template <typename Record>
Result<Record> deserialize_bounded_json(std::string_view bytes) {
  // Comes before parsing, so an oversized reply costs no parsing work. A reply of exactly
  // MAX_REPLY_BYTES is accepted.
  if (bytes.size() > MAX_REPLY_BYTES) return fail(std::string(REPLY_TOO_LARGE));
  const auto value = json_read::parse_strict(bytes);
  if (!value) return invalid();
  if constexpr (std::is_same_v<Record, ShareLookup>) {
    return read_share_lookup(*value);
  } else {
    // Any other record type stops the build here instead of being read as a grant reply.
    static_assert(std::is_same_v<Record, DownloadGrantResponse>);
    return read_download_grant_response(*value);
  }
}

// The template's body is in this source file, so other files can link only to the types
// instantiated here. A new record type needs a line here and a branch above.
template Result<ShareLookup> deserialize_bounded_json<ShareLookup>(std::string_view);
template Result<DownloadGrantResponse> deserialize_bounded_json<DownloadGrantResponse>(
    std::string_view);

// With exactly 32 hex digits a code can't contain a slash, dot or percent sign that would change
// the path of a URL.
bool valid_share_code(std::string_view text) {
  return text.size() == 32 && text::is_hex(text);
}

// Works byte by byte, so "a/b" becomes "a%2Fb" and a UTF-8 character becomes one escape per byte.
// Dots are escaped too, since they are not among the bytes kept.
std::string urlencoding_path_segment(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // A plain char can be negative, and shifting it would index outside HEX. As unsigned, '/' is
    // 0x2F: the shift gives 2 and the mask 15, hence "%2F".
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '_') {
      out += ch;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    }
  }
  return out;
}

// Accepts relative paths with forward slashes that stay inside their folder and name an .osu file.
// Backslashes are refused outright, because some systems treat them as separators.
bool valid_difficulty_path(std::string_view text) {
  if (text.empty() || text.size() > MAX_PATH_BYTES) return false;
  if (text.find('\\') != std::string_view::npos) return false;
  if (text.starts_with('/')) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    // Without a further slash the length comes out far too large, and substr cuts it at the end of
    // the text. In "a//b.osu" the second round starts at 2 and finds a slash at 2, so the part is
    // empty and the path is refused.
    const std::string_view part = text.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return text::ends_with_ascii_ci(text, ".osu");
}

// An unknown type is an error rather than a limit of zero, and the names must match exactly,
// including case.
Result<std::uint64_t> limit(std::string_view content_type) {
  if (content_type == "skin") return SKIN_LIMIT;
  if (content_type == "beatmap") return BEATMAP_LIMIT;
  return fail(std::string(UNSUPPORTED_TYPE));
}

// Stops at the first problem, so one bad item rejects the whole share.
Status check_lookup_items(const ShareLookup& lookup) {
  if (lookup.items.empty() || lookup.items.size() > MAX_ITEMS)
    return fail("Share contains no downloadable items");
  const auto unsafe = [] { return fail(std::string(UNSAFE_CONTENT)); };
  for (const ShareItem& item : lookup.items) {
    if (!digest::is_sha256_hex(item.sha256)) return unsafe();
    if (item.file_size == 0) return unsafe();
    // An unknown type leaves here with its own message instead of the general one for unsafe
    // content.
    QUARN_TRY(const std::uint64_t max, limit(item.content_type));
    if (item.file_size > max) return unsafe();
    // The number is checked first, which bounds the work of the loop below.
    if (item.difficulties.size() > MAX_DIFFICULTIES) return unsafe();
    for (const ShareDifficulty& d : item.difficulties)
      if (d.version.size() > MAX_VERSION_BYTES || !valid_difficulty_path(d.path)) return unsafe();
    if (item.content_type != "beatmap" && !item.difficulties.empty()) return unsafe();
  }
  return ok();
}

// True when both lists name the same digests without repeats. For "AA" and "aa" with two grants
// the lengths agree, but the set holds one entry and 1 differs from 2.
bool grants_match_selection(const std::vector<std::string>& selected,
                            const std::vector<ShareItemGrant>& grants) {
  if (selected.size() != grants.size()) return false;
  const auto chosen = lowered_set(selected);
  std::unordered_set<std::string> granted;
  for (const auto& grant : grants) granted.insert(text::ascii_lower(grant.sha256));
  return chosen.size() == grants.size() && granted.size() == grants.size() && chosen == granted;
}

bool grants_match_manifest(const std::vector<std::string>& selected,
                           const std::vector<ShareItemGrant>& grants, const ShareLookup& manifest) {
  const auto chosen = lowered_set(selected);
  // A smaller set means the selection named an item twice, which is refused.
  if (chosen.size() < selected.size() || grants.size() != chosen.size()) return false;
  const auto index = index_items(manifest);
  std::unordered_set<std::string> seen;
  for (const auto& grant : grants) {
    const std::string digest = text::ascii_lower(grant.sha256);
    const auto found = index.find(digest);
    // Each grant must be in the manifest, be selected and be new. As the counts already agree,
    // passing this for all grants means that no selected item lacks one.
    if (found == index.end() || !chosen.contains(digest) || !seen.insert(digest).second)
      return false;
    const ShareItem& item = *found->second;
    if (grant.content_type != item.content_type || grant.title != item.title ||
        grant.file_size != item.file_size)
      return false;
    // Order doesn't matter, but paths, versions and their number do. The md5 values take no part
    // in the comparison.
    if (sorted_pairs(grant.difficulties) != sorted_pairs(item.difficulties)) return false;
  }
  return true;
}

// Returns a copy of the selection with lowered keys, the form chosen_for searches. Items without
// an entry are simply absent from it, which stands for the whole archive.
Result<DifficultySelection> validate_difficulty_selection(const std::vector<std::string>& selected,
                                                          const DifficultySelection& difficulties,
                                                          const ShareLookup& manifest) {
  const auto chosen = lowered_set(selected);
  DifficultySelection lowered;
  for (const auto& [key, paths] : difficulties) {
    std::string digest = text::ascii_lower(key);
    if (!chosen.contains(digest))
      return fail("Difficulty selection included an unselected share item");
    // "ABC…" and "abc…" would name one item twice, and one of the two lists would be lost.
    if (!lowered.emplace(std::move(digest), paths).second)
      return fail("Difficulty selection does not match the share manifest");
  }
  const auto index = index_items(manifest);
  for (const auto& [digest, paths] : lowered) {
    const auto found = index.find(digest);
    if (found == index.end())
      return fail("Difficulty selection item is absent from the share manifest");
    const ShareItem& item = *found->second;
    // An empty list is refused, because it would neither name a difficulty nor mean the whole
    // item; for that the entry is left out.
    if (item.content_type != "beatmap" || paths.empty())
      return fail("Difficulty selection must contain beatmap paths");
    // The views refer to strings in lowered, which isn't changed during this loop.
    std::set<std::string_view> unique;
    for (const auto& path : paths) {
      const bool known = std::any_of(item.difficulties.begin(), item.difficulties.end(),
                                     [&](const ShareDifficulty& d) { return d.path == path; });
      // Paths must match the manifest exactly, including case, and may appear once. Naming "a.osu"
      // twice fails at the second insert.
      if (!known || !unique.insert(path).second)
        return fail("Difficulty selection does not match the share manifest");
    }
  }
  return lowered;
}

}  // namespace quarn::share_download
