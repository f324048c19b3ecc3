#include "quarn/download/lazer_exports.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "quarn/archive/names.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/text.hpp"

namespace quarn::share_download {
namespace fs = std::filesystem;
namespace {

std::string utf8_or_empty(const std::string& bytes) {
  return text::is_valid_utf8(bytes) ? bytes : std::string();
}

// After this many failed reads in a row the listing is taken as ended.
constexpr int MAX_FAILED_READS = 16;

bool is_dot_entry(std::string_view name) {
  return name == "." || name == "..";
}

// readdir, with errno 0 at the end of the folder and set when an entry could not be read.
const dirent* read_entry(DIR* dir) {
  errno = 0;
  const dirent* entry = ::readdir(dir);
#ifdef QUARN_TEST_BUILD
  if (entry != nullptr && !is_dot_entry(entry->d_name) &&
      EXPORTS_UNREADABLE_ENTRIES_FOR_TESTS.load() > 0) {
    --EXPORTS_UNREADABLE_ENTRIES_FOR_TESTS;
    errno = EIO;
    return nullptr;
  }
#endif
  return entry;
}

Result<std::vector<std::string>> list_names(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(files::last_error_text());
  std::vector<std::string> names;
  int failed_in_a_row = 0;
  for (;;) {
    const dirent* entry = read_entry(dir);
    if (entry == nullptr) {
      if (errno == 0) break;
      // An entry that cannot be read is left out and the listing goes on after it, unless
      // the folder keeps failing.
      if (++failed_in_a_row == MAX_FAILED_READS) break;
      continue;
    }
    failed_in_a_row = 0;
    const std::string_view name(entry->d_name);
    if (!is_dot_entry(name)) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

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
  if (!files::is_directory(folder)) {
    folder = root / "Exports";
    if (!files::is_directory(folder)) return std::vector<LazerExportItem>{};
  }
  QUARN_TRY(const auto names, list_names(folder));
  std::vector<LazerExportItem> items;
  for (const auto& name : names) {
    const fs::path path = folder / name;
    struct stat st {};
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
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.filename < b.filename; });
  return items;
}

}  // namespace quarn::share_download
