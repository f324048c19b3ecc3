#include "quarn/download/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "quarn/common/files.hpp"
#include "quarn/common/temp_names.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/library/indexer_folders.hpp"
#include "quarn/library/installation_places.hpp"
#include "quarn/library/installations.hpp"

namespace quarn::leftovers {
namespace {
namespace fs = std::filesystem;
using temp_names::Form;

struct Swept {
  Place place;
  bool folder;
  Form form;
};

// Which of the program's temporary names are looked for where.
constexpr Swept SWEPT[] = {
    {Place::stable_content, true, Form::stable_map},
    {Place::stable_content, true, Form::stable_skin},
    {Place::stable_content, false, Form::import_part},
    {Place::temp_folder, true, Form::share_stage},
    {Place::temp_folder, true, Form::lazer_stage},
    {Place::temp_folder, true, Form::catalog_stage},
    {Place::download_folder, false, Form::download_archive},
    {Place::download_folder, false, Form::subset_archive},
    {Place::download_folder, false, Form::subset_cut},
    {Place::download_folder, false, Form::import_part},
    {Place::lazer_imports, false, Form::lazer_copy},
    // Earlier copies were named like a file written beside its target.
    {Place::lazer_imports, false, Form::sibling},
    {Place::saved_file_folder, false, Form::package_file},
    {Place::saved_file_folder, false, Form::package_retry},
    {Place::saved_file_folder, false, Form::settings_backup},
};

// The entry's type and identity when it is a folder or a regular file of this user; links are
// neither, and so is what another user owns (in a shared temporary folder, say).
std::optional<struct stat> entry_of(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (st.st_uid != ::geteuid()) return std::nullopt;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// The entry opened and locked, when no one else holds its lock and it is still the entry that
// was listed.
files::Fd take_if_free(int dir_fd, const char* name, const struct stat& listed) {
  const int flags =
      O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (S_ISDIR(listed.st_mode) ? O_DIRECTORY : 0);
  files::Fd fd(::openat(dir_fd, name, flags));
  if (!fd || !temp_names::lock_if_free(fd.get())) return {};
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0 || held.st_dev != listed.st_dev ||
      held.st_ino != listed.st_ino) {
    return {};
  }
  return fd;
}

}  // namespace

std::optional<std::uint64_t> owner_of(std::string_view name, Place place, bool folder) {
  for (const Swept& swept : SWEPT) {
    if (swept.place != place || swept.folder != folder) continue;
    if (auto pid = temp_names::maker_of(name, swept.form)) return pid;
  }
  return std::nullopt;
}

namespace {

// Sweeps the folder open as `dir_fd` (taken over).
std::size_t sweep_open(files::Fd dir_fd, Place place) {
  if (!dir_fd) return 0;
  DIR* dir = ::fdopendir(dir_fd.get());
  if (dir == nullptr) return 0;
  dir_fd.release();
  struct Doomed {
    std::string name;
    bool folder;
    files::Fd lock;  // held until the entry is gone
  };
  std::vector<Doomed> doomed;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with('.') && place != Place::temp_folder) continue;
    const auto listed = entry_of(::dirfd(dir), entry->d_name);
    if (!listed) continue;
    const bool is_folder = S_ISDIR(listed->st_mode);
    if (!owner_of(name, place, is_folder)) continue;
    files::Fd lock = take_if_free(::dirfd(dir), entry->d_name, *listed);
    if (!lock) continue;
    doomed.push_back({std::string(name), is_folder, std::move(lock)});
  }
  std::size_t removed = 0;
  // Each goes by its name in the folder that was listed, whatever that folder's path names by
  // now; a link put in the entry's place meanwhile is only unlinked.
  for (const auto& entry : doomed) {
    if (files::remove_entry(::dirfd(dir), entry.name, entry.folder)) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace

std::size_t sweep_folder(const fs::path& folder, Place place) {
  return sweep_open(files::Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), place);
}

std::size_t sweep_folder(const files::OpenedFolder& folder, Place place) {
  return sweep_open(files::Fd(::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                    place);
}

namespace {

// The folders of the destinations the download queue has recorded. A relative one names no
// folder of its own (it would be read against this process's working folder) and is passed
// over.
std::set<fs::path> download_folders() {
  std::set<fs::path> out;
  const fs::path db_path = queue::default_db_path();
  // The sweep creates no queue where there is none.
  if (!files::exists_no_follow(db_path)) return out;
  auto queue = queue::QueueManager::create(db_path);
  if (!queue) return out;
  auto destinations = queue->destinations();
  if (!destinations) return out;
  for (const fs::path& destination : *destinations) {
    if (destination.is_absolute() && destination.has_parent_path())
      out.insert(destination.parent_path());
  }
  return out;
}

}  // namespace

void sweep_all() {
  if (auto installations = library::list()) {
    for (const auto& record : *installations) {
      // Only the places stored with an installation that still holds them are swept.
      const auto places = library::checked_places(record);
      if (!places) continue;
      if (record.kind == "stable") {
        if (places->songs) sweep_folder(*places->songs, Place::stable_content);
        if (places->skins) sweep_folder(*places->skins, Place::stable_content);
      } else if (record.kind == "lazer") {
        sweep_folder(places->folder / "Imports", Place::lazer_imports);
      }
    }
  }
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (!ec) sweep_folder(temp, Place::temp_folder);
  for (const auto& folder : download_folders()) sweep_folder(folder, Place::download_folder);
}

}  // namespace quarn::leftovers
