#include "quarn/download/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "quarn/common/files.hpp"
#include "quarn/common/sqlite.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/indexer_folders.hpp"
#include "quarn/library/installation_places.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/platform/process.hpp"

namespace quarn::leftovers {
namespace {
namespace fs = std::filesystem;

// A plain decimal number, digits only.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Takes the last `separator`-delimited field off the end of `text`.
std::optional<std::string_view> take_last(std::string_view& text, char separator) {
  const auto at = text.rfind(separator);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view field = text.substr(at + 1);
  text = text.substr(0, at);
  return field;
}

// "{prefix}{pid}-{seq}" and, when `random_tail` is set, "-{random}" after them.
std::optional<std::uint64_t> pid_after(std::string_view name, std::string_view prefix,
                                       bool random_tail) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  if (random_tail && !take_last(rest, '-')) return std::nullopt;
  const auto seq = take_last(rest, '-');
  if (!seq || !number(*seq)) return std::nullopt;
  return number(rest);
}

// ".tolvek-{id}-{pid}-{ns}-{seq}.{osz|osk}"; the identifier may hold anything but is never empty.
std::optional<std::uint64_t> download_owner(std::string_view name) {
  constexpr std::string_view PREFIX = ".tolvek-";
  if (!name.starts_with(PREFIX)) return std::nullopt;
  if (!name.ends_with(".osz") && !name.ends_with(".osk")) return std::nullopt;
  std::string_view rest = name.substr(PREFIX.size(), name.size() - PREFIX.size() - 4);
  const auto seq = take_last(rest, '-');
  const auto ns = take_last(rest, '-');
  const auto pid = take_last(rest, '-');
  if (!seq || !ns || !pid || rest.empty() || !number(*seq) || !number(*ns)) return std::nullopt;
  return number(*pid);
}

std::optional<std::uint64_t> lazer_copy_owner(std::string_view name) {
  if (name.starts_with(IMPORT_COPY_PREFIX) && name.ends_with(IMPORT_COPY_SUFFIX)) {
    std::string_view rest =
        name.substr(IMPORT_COPY_PREFIX.size(),
                    name.size() - IMPORT_COPY_PREFIX.size() - IMPORT_COPY_SUFFIX.size());
    const auto seq = take_last(rest, '-');
    if (seq && number(*seq)) return number(rest);
    return std::nullopt;
  }
  // Earlier copies were named ".{name}.{pid}.{seq}.tmp".
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
  std::string_view rest = name.substr(1, name.size() - 5);
  const auto seq = take_last(rest, '.');
  const auto pid = take_last(rest, '.');
  if (!seq || !pid || rest.empty() || !number(*seq)) return std::nullopt;
  return number(*pid);
}

// Whether the entry is a folder (true), a regular file (false), or neither; links are neither,
// and so is what another user owns (in a shared temporary folder, say).
std::optional<bool> kind_of(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (st.st_uid != ::geteuid()) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return true;
  if (S_ISREG(st.st_mode)) return false;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> owner_of(std::string_view name, Place place, bool folder) {
  switch (place) {
    case Place::stable_content:
      if (!folder) return std::nullopt;
      if (auto pid = pid_after(name, ".tolvek-map-", false)) return pid;
      return pid_after(name, ".quarn-skin-", false);
    case Place::temp_folder: {
      if (!folder) return std::nullopt;
      // Share imports add a random tail to "{prefix}-{pid}-{seq}", catalog imports too.
      for (const std::string_view prefix :
           {"tolvek-import-", "tolvek-lazer-import-", "quarn-catalog-import-"}) {
        if (auto pid = pid_after(name, prefix, true)) return pid;
      }
      return std::nullopt;
    }
    case Place::download_folder:
      if (folder) return std::nullopt;
      return download_owner(name);
    case Place::lazer_imports:
      if (folder) return std::nullopt;
      return lazer_copy_owner(name);
  }
  return std::nullopt;
}

std::size_t sweep_folder(const fs::path& folder, Place place, const AliveTest& alive) {
  files::Fd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return 0;
  DIR* dir = ::fdopendir(dir_fd.get());
  if (dir == nullptr) return 0;
  dir_fd.release();
  struct Doomed {
    std::string name;
    bool folder;
  };
  std::vector<Doomed> doomed;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with('.') && place != Place::temp_folder) continue;
    const auto kind = kind_of(::dirfd(dir), entry->d_name);
    if (!kind) continue;
    const auto pid = owner_of(name, place, *kind);
    if (!pid || (*pid != 0 && alive(*pid))) continue;
    doomed.push_back({std::string(name), *kind});
  }
  ::closedir(dir);
  std::size_t removed = 0;
  for (const auto& entry : doomed) {
    std::error_code ec;
    const fs::path path = folder / entry.name;
    // remove_all takes a link as itself, so a link put in the entry's place meanwhile is only
    // unlinked.
    if (entry.folder) {
      fs::remove_all(path, ec);
    } else {
      fs::remove(path, ec);
    }
    if (!ec) ++removed;
  }
  return removed;
}

namespace {

// The folders of the destinations the download queue has recorded.
std::set<fs::path> download_folders() {
  std::set<fs::path> out;
  const fs::path db_path = library::app_data_dir() / "queue.db";
  if (!files::exists_no_follow(db_path)) return out;
  auto db = sqlite::Database::open(db_path, std::chrono::milliseconds(2000));
  if (!db) return out;
  auto stmt = db->prepare("SELECT DISTINCT destination_path FROM download_queue");
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    const fs::path destination(stmt->column_text(0));
    if (destination.has_parent_path()) out.insert(destination.parent_path());
  }
  return out;
}

}  // namespace

void sweep_all(const AliveTest& alive) {
  if (auto installations = library::list()) {
    for (const auto& record : *installations) {
      // Only the places stored with an installation that still holds them are swept.
      const auto places = library::checked_places(record);
      if (!places) continue;
      if (record.kind == "stable") {
        if (places->songs) sweep_folder(*places->songs, Place::stable_content, alive);
        if (places->skins) sweep_folder(*places->skins, Place::stable_content, alive);
      } else if (record.kind == "lazer") {
        sweep_folder(places->folder / "Imports", Place::lazer_imports, alive);
      }
    }
  }
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (!ec) sweep_folder(temp, Place::temp_folder, alive);
  for (const auto& folder : download_folders()) sweep_folder(folder, Place::download_folder, alive);
}

void sweep_all() {
  sweep_all([](std::uint64_t pid) { return platform::is_process_alive(pid); });
}

}  // namespace quarn::leftovers
