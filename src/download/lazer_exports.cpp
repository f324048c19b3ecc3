/*
 * Lists the beatmap and skin archives in an installation's exports folder and turns each into
 * JSON. The scan filters entries by file type and extension, then validates the content, which
 * also supplies size and digest. Entries that fail a step are left out, so one bad file does not
 * spoil the list.
 */
#include "quarn/download/lazer_exports.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "quarn/archive/names.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/test_switches.hpp"
#include "quarn/common/text.hpp"

namespace quarn::share_download {
namespace fs = std::filesystem;
namespace {

// JSON strings must be UTF-8, so a name in other bytes is given as empty.
std::string utf8_or_empty(const std::string& bytes) {
  return text::is_valid_utf8(bytes) ? bytes : std::string();
}

// Entries that cannot be read are left out; after this many in a row the listing is taken as
// ended.
constexpr int MAX_FAILED_READS = 16;

Result<std::vector<files::ListedEntry>> list_entries(const fs::path& folder) {
  files::ListingOptions options;
  options.unreadable_ends_after = MAX_FAILED_READS;
#ifdef QUARN_TEST_BUILD
  options.unreadable_entries_for_tests = &test_build::test_switches().exports_unreadable_entries;
#endif
  return files::sorted_entries(folder, options);
}

}  // namespace

// The keys keep the order in which they are set here.
ordered_json to_json(const LazerExportItem& item) {
  ordered_json out;
  out["path"] = item.path;
  out["filename"] = item.filename;
  out["content_type"] = item.content_type;
  out["file_size"] = item.file_size;
  out["sha256"] = item.sha256;
  out["title"] = item.title;
  return out;
}

Result<std::vector<LazerExportItem>> scan_lazer_exports_directory(const fs::path& root) {
  if (!files::is_directory(root)) return fail("Installation folder does not exist");
  fs::path folder = root / "exports";
  // "Exports" is tried only when "exports" is no folder; with neither, the result is an empty list
  // and not an error.
  if (!files::is_directory(folder)) {
    folder = root / "Exports";
    if (!files::is_directory(folder)) return std::vector<LazerExportItem>{};
  }
  QUARN_TRY(const auto entries, list_entries(folder));
  std::vector<LazerExportItem> items;
  for (const auto& [name, type] : entries) {
    const fs::path path = folder / name;
    struct stat st {};
    // stat follows links, so a link to a regular file is listed too.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto ext = archive::extension_of(name);
    if (!ext || !text::is_valid_utf8(*ext)) continue;
    const std::string lower = text::ascii_lower(*ext);
    if (lower != "osz" && lower != "osk") continue;
    const auto validated = archive::validate_content(path);
    if (!validated) continue;
    LazerExportItem item;
    item.path = archive::path_text(path);
    item.filename = utf8_or_empty(name);
    item.content_type = lower == "osz" ? "beatmap" : "skin";
    item.file_size = validated->size;
    item.sha256 = validated->sha256;
    item.title = utf8_or_empty(archive::file_stem_of(name).value_or(""));
    items.push_back(std::move(item));
  }
  // Names that were not UTF-8 all compare as equal empty strings; the stable sort keeps them in
  // listing order.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.filename < b.filename; });
  return items;
}

}  // namespace quarn::share_download
