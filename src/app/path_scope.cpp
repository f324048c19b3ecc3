#include "quarn/app/path_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn/app/profile_migration.hpp"
#include "quarn/common/beneath.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/text.hpp"
#include "quarn/download/leftovers.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/installations.hpp"

namespace quarn::path_scope {

namespace fs = std::filesystem;

namespace {

enum class Source { picked_folder, picked_file, saved_file, detected };

struct Grant {
  // Exactly as the dialog or discovery returned it.
  std::string text;
  fs::path root;  // links resolved
  Source source;
  std::uint64_t id = 0;
  // A save pick held by a replacing write under way: no other write may take it meanwhile.
  bool claimed = false;
  // A save pick whose one write is done; the file stays granted for reading.
  bool written = false;
};

struct Place {
  fs::path root;
  bool beneath;  // a folder: what lies beneath it is granted too
};

std::mutex MUTEX;
std::vector<Grant> GRANTED;
std::uint64_t NEXT_ID = 1;

Status refusal() {
  return fail(std::string(NOT_CHOSEN));
}

bool malformed(std::string_view path) {
  return path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos;
}

bool same_object(int fd, const fs::path& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Opens the part of `target` that exists beneath `root` through the root's descriptor, and
// checks that the path names that same object now.
bool reachable_beneath(const fs::path& root, const fs::path& target) {
  const auto root_fd = files::open_without_links(root, O_PATH | O_DIRECTORY);
  if (!root_fd) return false;
  fs::path rest = target.lexically_relative(root);
  if (rest == ".") rest.clear();
  for (;;) {
    if (const auto fd = files::open_beneath(root_fd->get(), rest, O_PATH)) {
      return same_object(fd->get(), root / rest);
    }
    // Only a part that is not there yet may be left out; one that is there but cannot be
    // opened beneath the root leads out of it.
    struct stat st {};
    if (rest.empty() || ::lstat((root / rest).c_str(), &st) == 0) return false;
    rest = rest.parent_path();
  }
}

// A granted file: the path itself, or while it does not exist its folder, reached without
// a link.
bool reachable_file(const fs::path& file) {
  if (files::open_without_links(file, O_PATH)) return true;
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) return false;
  return static_cast<bool>(files::open_without_links(file.parent_path(), O_PATH | O_DIRECTORY));
}

bool reachable(const Place& place, const fs::path& target) {
  if (!place.beneath) return target == place.root && reachable_file(target);
  return files::is_within(target, place.root) && reachable_beneath(place.root, target);
}

std::vector<Place> places_of_this_run() {
  std::vector<Place> out;
  std::lock_guard lock(MUTEX);
  for (const Grant& grant : GRANTED) {
    out.push_back(
        {grant.root, grant.source == Source::picked_folder || grant.source == Source::detected});
  }
  return out;
}

std::vector<Place> installation_places() {
  std::vector<Place> out;
  for (const auto& places : library::standing_places()) {
    for (const auto& root : places.roots()) out.push_back({root, true});
  }
  return out;
}

void add_grant(const fs::path& path, Source source) {
  const auto root = files::resolve_path(path);
  if (!root) return;
  std::lock_guard lock(MUTEX);
  GRANTED.push_back(Grant{path.native(), *root, source, NEXT_ID++});
}

// The files a replacing write must never touch: the program's own folders, and the
// configuration and databases of a registered installation.
bool is_protected(const fs::path& target) {
  std::vector<fs::path> own;
  if (const auto data = files::resolve_path(library::app_data_dir())) own.push_back(*data);
  if (const auto profile = app::profile_migration::canonical_webview_data_dir()) {
    if (const auto resolved = files::resolve_path(*profile)) own.push_back(*resolved);
  }
  for (const auto& folder : own) {
    if (files::is_within(target, folder)) return true;
  }
  const std::string name = text::ascii_lower(target.filename().string());
  const bool record_file = (name.starts_with("osu!") && name.ends_with(".cfg")) ||
                           name.ends_with(".db") || name.ends_with(".realm");
  if (!record_file) return false;
  for (const auto& places : library::standing_places()) {
    for (const auto& root : places.roots()) {
      if (target.parent_path() == root) return true;
    }
  }
  return false;
}

}  // namespace

void grant_pick(const fs::path& path, Pick pick) {
  switch (pick) {
    case Pick::folder:
      return add_grant(path, Source::picked_folder);
    case Pick::open_file:
      return add_grant(path, Source::picked_file);
    case Pick::save_file:
      return add_grant(path, Source::saved_file);
  }
}

void grant_detected(const fs::path& folder) {
  add_grant(folder, Source::detected);
}

Status check(std::string_view path) {
  if (malformed(path)) return fail(std::string(NOT_ABSOLUTE));
  const auto target = files::resolve_path(fs::path(path));
  if (!target) return refusal();
  for (const Place& place : places_of_this_run()) {
    if (reachable(place, *target)) return ok();
  }
  for (const Place& place : installation_places()) {
    if (reachable(place, *target)) return ok();
  }
  return refusal();
}

Result<files::Fd> open(std::string_view path, int flags) {
  if (malformed(path)) return fail(std::string(NOT_ABSOLUTE));
  const auto target = files::resolve_path(fs::path(path));
  if (!target) return fail(std::string(NOT_CHOSEN));
  std::vector<Place> places = places_of_this_run();
  for (Place& place : installation_places()) places.push_back(std::move(place));
  std::optional<Error> failure;
  for (const Place& place : places) {
    Result<files::Fd> opened = fail(std::string(NOT_CHOSEN));
    if (place.beneath && files::is_within(*target, place.root)) {
      const auto root = files::open_without_links(place.root, O_PATH | O_DIRECTORY);
      if (!root) continue;
      fs::path rest = target->lexically_relative(place.root);
      if (rest == ".") rest.clear();
      opened = files::open_beneath(root->get(), rest, flags);
    } else if (!place.beneath && *target == place.root) {
      opened = files::open_without_links(*target, flags);
    } else {
      continue;
    }
    if (opened) return opened;
    // A file that is missing or unreadable in its grant answers with the system's text; one
    // that a link now leads out of the grant is refused.
    const bool link_on_the_way =
        opened.error() == files::errno_text(EXDEV) || opened.error() == files::errno_text(ELOOP);
    if (!failure && !link_on_the_way && reachable(place, *target)) failure = opened.error();
  }
  if (failure) return fail(std::move(*failure));
  return fail(std::string(NOT_CHOSEN));
}

Result<files::OpenedFolder> open_folder(std::string_view path) {
  QUARN_TRY_STATUS(check(path));
  const auto target = files::resolve_path(fs::path(path));
  if (!target) return fail(std::string(NOT_CHOSEN));
  std::vector<Place> places = places_of_this_run();
  for (Place& place : installation_places()) places.push_back(std::move(place));
  for (const Place& place : places) {
    if (!place.beneath || !files::is_within(*target, place.root)) continue;
    const auto root = files::open_without_links(place.root, O_PATH | O_DIRECTORY);
    if (!root) continue;
    auto opened = files::make_folders_beneath(root->get(), target->lexically_relative(place.root));
    if (opened) return files::OpenedFolder{std::move(*opened), *target};
  }
  return fail(std::string(NOT_CHOSEN));
}

Result<files::OpenedFolder> open_existing_folder(std::string_view path, std::string_view missing) {
  if (malformed(path)) return fail(std::string(NOT_ABSOLUTE));
  // Resolved first and that text opened without following a link, so the name the folder is
  // reported by is the folder written, even when a link is put on the way meanwhile.
  auto target = files::resolve_path(fs::path(path));
  if (!target) return fail(std::string(NOT_CHOSEN));
  auto opened = open(target->string(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!opened) {
    const bool absent =
        opened.error() == files::errno_text(ENOENT) || opened.error() == files::errno_text(ENOTDIR);
    return fail(absent ? std::string(missing) : opened.error().message());
  }
  return files::OpenedFolder{std::move(*opened), std::move(*target)};
}

SaveClaim::SaveClaim(SaveClaim&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

SaveClaim& SaveClaim::operator=(SaveClaim&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

SaveClaim::~SaveClaim() {
  release();
}

void SaveClaim::release() {
  if (id_ == 0) return;
  std::lock_guard lock(MUTEX);
  for (Grant& grant : GRANTED) {
    if (grant.id == id_) grant.claimed = false;
  }
  id_ = 0;
}

void SaveClaim::spend() {
  if (id_ == 0) return;
  std::lock_guard lock(MUTEX);
  for (Grant& grant : GRANTED) {
    if (grant.id == id_) grant.written = true;
  }
  id_ = 0;
}

Result<ReplaceTarget> open_replace(std::string_view path) {
  QUARN_TRY_STATUS(check_replace(path));
  const auto target = files::resolve_path(fs::path(path));
  if (!target) return fail(std::string(NOT_CHOSEN));
  std::uint64_t claimed = 0;
  {
    std::lock_guard lock(MUTEX);
    for (Grant& grant : GRANTED) {
      if (grant.source == Source::saved_file && grant.root == *target && !grant.claimed &&
          !grant.written) {
        grant.claimed = true;
        claimed = grant.id;
        break;
      }
    }
  }
  // Another write holds every pick of this file.
  if (claimed == 0) return fail(std::string(NOT_CHOSEN));
  SaveClaim claim(claimed);
  // The file grant was checked with its folder reached without a link; the folder is opened
  // the same way, so a link put there since is refused.
  auto folder = files::open_without_links(target->parent_path(), O_PATH | O_DIRECTORY);
  if (!folder) return fail(std::string(NOT_CHOSEN));
  ReplaceTarget out{files::OpenedFolder{std::move(*folder), target->parent_path()},
                    target->filename().string(), std::move(claim)};
  // A write beside a saved file that a killed copy left half done is swept before this one.
  leftovers::sweep_folder(out.folder, leftovers::Place::saved_file_folder);
  return out;
}

Status check_registration(std::string_view path) {
  if (malformed(path)) return fail(std::string(NOT_ABSOLUTE));
  const auto target = files::resolve_path(fs::path(path));
  if (!target) return refusal();
  std::lock_guard lock(MUTEX);
  for (const Grant& grant : GRANTED) {
    const bool folder = grant.source == Source::picked_folder || grant.source == Source::detected;
    if (folder && grant.text == path && grant.root == *target) return ok();
  }
  return refusal();
}

Status check_replace(std::string_view path) {
  if (malformed(path)) return fail(std::string(NOT_ABSOLUTE));
  const auto target = files::resolve_path(fs::path(path));
  if (!target) return refusal();
  bool saved = false;
  {
    std::lock_guard lock(MUTEX);
    for (const Grant& grant : GRANTED) {
      if (grant.source == Source::saved_file && grant.root == *target && !grant.written) {
        saved = true;
      }
    }
  }
  if (!saved || !reachable_file(*target) || is_protected(*target)) return refusal();
  return ok();
}

#ifdef QUARN_TEST_BUILD
void forget_grants_of_this_run() {
  std::lock_guard lock(MUTEX);
  GRANTED.clear();
}
#endif

}  // namespace quarn::path_scope
