#include "quarn/library/installation_places.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "quarn/common/beneath.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/indexer_folders.hpp"

namespace quarn::library {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> optional_path(const sqlite::Statement& row, int index) {
  const auto text = row.column_optional_text(index);
  if (!text) return std::nullopt;
  return fs::path(*text);
}

Result<std::string> identity_of(const files::Fd& folder) {
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return fail(files::last_error_text());
  return files::identity_of(st.st_dev, st.st_ino);
}

auto changed() {
  return fail(std::string(INSTALLATION_CHANGED));
}

// The stable places of an installation folder opened already, its configuration read beneath
// it.
void resolve_stable_places(const files::OpenedFolder& folder, InstallationPlaces& places) {
  places.songs = files::resolve_path(indexer::stable_songs_directory(folder));
  places.skins = files::resolve_path(indexer::stable_skins_directory(folder.path));
}

// A place, stored with its links taken out, opened for reading with no link on the way; none
// when nothing is there. Anything else in its way (a link, a file) is a change.
Result<std::optional<files::OpenedFolder>> open_place_now(const fs::path& place) {
  if (files::is_within(place, "/proc")) return changed();
  if (auto fd = files::open_without_links(place, O_PATH | O_DIRECTORY)) {
    return std::optional<files::OpenedFolder>(files::OpenedFolder{std::move(*fd), place});
  }
  struct stat st {};
  if (::lstat(place.c_str(), &st) != 0 && errno == ENOENT) {
    return std::optional<files::OpenedFolder>();
  }
  return changed();
}

// A stored Songs or Skins place, the identity it was stored with (none for a row of an older
// build, empty for a place that was not there when it was stored) and where it was opened.
struct StoredPlace {
  std::optional<fs::path>& path;
  std::optional<std::string>& identity;
  std::optional<files::OpenedFolder>& opened;
};

// Opens a stored place and holds it to its identity. One whose identity was not known is taken
// as it is now and its identity kept (`learned`); for a row of an older build only where it
// lies beneath the installation folder, since an older rescan may have stored a link's target.
Status check_place(const fs::path& folder, StoredPlace place, bool& learned) {
  if (!place.path) return ok();
  QUARN_TRY(place.opened, open_place_now(*place.path));
  if (!place.opened) return ok();
  QUARN_TRY(const std::string now, identity_of(place.opened->fd));
  if (place.identity && !place.identity->empty()) {
    return *place.identity == now ? ok() : changed();
  }
  if (!place.identity && !files::is_within(*place.path, folder)) return changed();
  place.identity = now;
  learned = true;
  return ok();
}

// The place the configuration names now, in the stored place's stead only when it is the
// same folder (moved, or reached through a link made since); a place named elsewhere is a
// change, and the stored one stays.
Status follow_place(StoredPlace place, bool changed_now, const std::optional<fs::path>& now) {
  if (now == place.path) return changed_now ? changed() : ok();
  if (!now || !place.path || !place.identity || place.identity->empty()) return changed();
  QUARN_TRY(auto opened, open_place_now(*now));
  if (!opened) return changed();
  QUARN_TRY(const std::string identity, identity_of(opened->fd));
  if (identity != *place.identity) return changed();
  place.path = now;
  place.opened = std::move(opened);
  return ok();
}

// Which stored places a rescan found changed, to be settled by what the configuration names.
struct Changed {
  bool songs = false;
  bool skins = false;
};

// The stored places once the folder is seen to hold still, with the folder and the Songs and
// Skins folders opened where they were checked. A Songs or Skins place that changed fails the
// whole, unless `changed` is given to take note of it.
Result<OpenedPlaces> stored_and_opened(const InstallationRecord& installation,
                                       Changed* changed_places = nullptr) {
  QUARN_TRY(auto db, connection());
  QUARN_TRY(auto select, db.prepare("SELECT folder,identity,songs,skins,songs_identity,"
                                    "skins_identity FROM installation_places "
                                    "WHERE installation_id=?1"));
  select.bind(1, installation.id);
  QUARN_TRY(const bool row, select.step());
  if (!row) return changed();
  InstallationPlaces stored{fs::path(select.column_text(0)), select.column_text(1),
                            optional_path(select, 2),        optional_path(select, 3),
                            select.column_optional_text(4),  select.column_optional_text(5)};
  QUARN_TRY_STATUS(select.reset());
  // The registered text must still lead to the stored folder, and the stored folder must be
  // the same folder, reached without a link.
  const auto now = files::resolve_path(installation.path);
  if (!now || *now != stored.folder) return changed();
  auto folder = files::open_without_links(stored.folder, O_PATH | O_DIRECTORY);
  if (!folder) return changed();
  const auto identity = identity_of(*folder);
  if (!identity || *identity != stored.identity) return changed();
  files::OpenedFolder opened{std::move(*folder), stored.folder};
  OpenedPlaces out{std::move(stored), std::move(opened), std::nullopt, std::nullopt};
  bool learned = false;
  const auto check = [&](StoredPlace place, bool Changed::*noted) -> Status {
    auto checked = check_place(out.places.folder, place, learned);
    if (checked || changed_places == nullptr) return checked;
    changed_places->*noted = true;
    return ok();
  };
  QUARN_TRY_STATUS(
      check({out.places.songs, out.places.songs_identity, out.songs}, &Changed::songs));
  QUARN_TRY_STATUS(
      check({out.places.skins, out.places.skins_identity, out.skins}, &Changed::skins));
  // Not kept, it is only learned again at the next use.
  if (learned) (void)store_places(db, installation.id, out.places);
  return out;
}

// An identity taken now for a place that is not there: empty, so that it is taken at its
// first use.
std::optional<std::string> identity_now(const std::optional<fs::path>& place) {
  if (!place) return std::nullopt;
  const auto opened = open_place_now(*place);
  if (!opened || !*opened) return std::string();
  auto identity = identity_of((*opened)->fd);
  return identity ? std::move(*identity) : std::string();
}

}  // namespace

std::vector<fs::path> InstallationPlaces::roots() const {
  std::vector<fs::path> out{folder};
  if (songs) out.push_back(*songs);
  if (skins) out.push_back(*skins);
  return out;
}

Result<InstallationPlaces> resolve_places(const fs::path& folder, std::string_view kind) {
  const auto resolved = files::resolve_path(folder);
  if (!resolved || !files::is_directory(*resolved)) return changed();
  InstallationPlaces places;
  places.folder = *resolved;
  QUARN_TRY(files::Fd fd, files::open_without_links(places.folder, O_PATH | O_DIRECTORY));
  QUARN_TRY(places.identity, identity_of(fd));
  if (kind != "stable") return places;
  resolve_stable_places({std::move(fd), places.folder}, places);
  places.songs_identity = identity_now(places.songs);
  places.skins_identity = identity_now(places.skins);
  return places;
}

Status store_places(sqlite::Database& db, std::int64_t installation_id,
                    const InstallationPlaces& places) {
  QUARN_TRY(auto insert,
            db.prepare("INSERT INTO installation_places(installation_id,folder,identity,songs,"
                       "skins,songs_identity,skins_identity) VALUES(?1,?2,?3,?4,?5,?6,?7) "
                       "ON CONFLICT(installation_id) DO UPDATE SET "
                       "folder=excluded.folder, identity=excluded.identity, "
                       "songs=excluded.songs, skins=excluded.skins, "
                       "songs_identity=excluded.songs_identity, "
                       "skins_identity=excluded.skins_identity"));
  const auto text = [](const std::optional<fs::path>& path) -> std::optional<std::string> {
    if (!path) return std::nullopt;
    return path->string();
  };
  insert.bind(1, installation_id)
      .bind(2, places.folder.string())
      .bind(3, places.identity)
      .bind(4, text(places.songs))
      .bind(5, text(places.skins))
      .bind(6, places.songs_identity)
      .bind(7, places.skins_identity);
  return insert.run();
}

Result<InstallationPlaces> checked_places(const InstallationRecord& installation) {
  QUARN_TRY(auto checked, stored_and_opened(installation));
  return std::move(checked.places);
}

Result<OpenedPlaces> reopen_places(const InstallationRecord& installation) {
  Changed changed_places;
  QUARN_TRY(auto out, stored_and_opened(installation, &changed_places));
  if (installation.kind != "stable") return out;
  InstallationPlaces now;
  resolve_stable_places(out.folder, now);
  QUARN_TRY_STATUS(follow_place({out.places.songs, out.places.songs_identity, out.songs},
                                changed_places.songs, now.songs));
  QUARN_TRY_STATUS(follow_place({out.places.skins, out.places.skins_identity, out.skins},
                                changed_places.skins, now.skins));
  return out;
}

std::vector<InstallationPlaces> standing_places() {
  std::vector<InstallationPlaces> out;
  // A library that cannot be read grants nothing.
  const auto installations = list();
  if (!installations) return out;
  for (const auto& installation : *installations) {
    if (auto places = checked_places(installation)) out.push_back(std::move(*places));
  }
  return out;
}

Result<StableFolders> stable_folders(const InstallationRecord& installation) {
  QUARN_TRY(const auto places, checked_places(installation));
  if (!places.songs || !places.skins) return fail(std::string(NOT_CHOSEN));
  return StableFolders{*places.songs, *places.skins};
}

Result<files::OpenedFolder> open_stored_folder(const InstallationRecord& installation,
                                               StoredFolder which) {
  QUARN_TRY(auto opened, stored_and_opened(installation));
  InstallationPlaces& places = opened.places;
  const bool songs = which == StoredFolder::songs;
  std::optional<fs::path>& path = songs ? places.songs : places.skins;
  std::optional<std::string>& identity = songs ? places.songs_identity : places.skins_identity;
  std::optional<files::OpenedFolder>& folder = songs ? opened.songs : opened.skins;
  if (!path) return fail(std::string(NOT_CHOSEN));
  if (folder) return std::move(*folder);
  // Missing: made only when it was not there when it was stored either, with no link on the
  // way, and its identity kept from then on.
  if (!identity || !identity->empty()) return changed();
  QUARN_TRY(const files::Fd root, files::open_without_links("/", O_PATH | O_DIRECTORY));
  auto made = files::make_folders_beneath(root.get(), path->relative_path());
  if (!made) return changed();
  QUARN_TRY(identity, identity_of(*made));
  QUARN_TRY(auto db, connection());
  QUARN_TRY_STATUS(store_places(db, installation.id, places));
  return files::OpenedFolder{std::move(*made), *path};
}

}  // namespace quarn::library
