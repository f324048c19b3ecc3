#include "quarn/library/installation_places.hpp"

#include <fcntl.h>
#include <sys/stat.h>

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

// The stable places of an installation folder opened already, its configuration read beneath
// it.
void resolve_stable_places(const files::OpenedFolder& folder, InstallationPlaces& places) {
  places.songs = files::resolve_path(indexer::stable_songs_directory(folder));
  places.skins = files::resolve_path(indexer::stable_skins_directory(folder.path));
}

// A stored place opened for reading with no link on the way: beneath the open installation
// folder when it lies there, else from the root. None when it is not a folder now.
std::optional<files::OpenedFolder> open_place(const files::OpenedFolder& folder,
                                              const std::optional<fs::path>& place) {
  if (!place || files::is_within(*place, "/proc")) return std::nullopt;
  constexpr int FLAGS = O_PATH | O_DIRECTORY;
  auto fd =
      files::is_within(*place, folder.path)
          ? files::open_beneath(folder.fd.get(), place->lexically_relative(folder.path), FLAGS)
          : files::open_without_links(*place, FLAGS);
  if (!fd) return std::nullopt;
  return files::OpenedFolder{std::move(*fd), *place};
}

// The stored places once the folder is seen to hold still, with the folder opened where it was
// checked.
Result<std::pair<InstallationPlaces, files::OpenedFolder>> stored_and_opened(
    const InstallationRecord& installation) {
  QUARN_TRY(auto db, connection());
  QUARN_TRY(auto select, db.prepare("SELECT folder,identity,songs,skins FROM installation_places "
                                    "WHERE installation_id=?1"));
  select.bind(1, installation.id);
  QUARN_TRY(const bool row, select.step());
  if (!row) return fail(std::string(INSTALLATION_CHANGED));
  InstallationPlaces stored{fs::path(select.column_text(0)), select.column_text(1),
                            optional_path(select, 2), optional_path(select, 3)};
  // The registered text must still lead to the stored folder, and the stored folder must be
  // the same folder, reached without a link.
  const auto now = files::resolve_path(installation.path);
  if (!now || *now != stored.folder) return fail(std::string(INSTALLATION_CHANGED));
  auto folder = files::open_without_links(stored.folder, O_PATH | O_DIRECTORY);
  if (!folder) return fail(std::string(INSTALLATION_CHANGED));
  const auto identity = identity_of(*folder);
  if (!identity || *identity != stored.identity) return fail(std::string(INSTALLATION_CHANGED));
  files::OpenedFolder opened{std::move(*folder), stored.folder};
  return std::pair{std::move(stored), std::move(opened)};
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
  if (!resolved || !files::is_directory(*resolved)) {
    return fail(std::string(INSTALLATION_CHANGED));
  }
  InstallationPlaces places;
  places.folder = *resolved;
  QUARN_TRY(files::Fd fd, files::open_without_links(places.folder, O_PATH | O_DIRECTORY));
  QUARN_TRY(places.identity, identity_of(fd));
  if (kind == "stable") resolve_stable_places({std::move(fd), places.folder}, places);
  return places;
}

Status store_places(sqlite::Database& db, std::int64_t installation_id,
                    const InstallationPlaces& places) {
  QUARN_TRY(auto insert,
            db.prepare("INSERT INTO installation_places(installation_id,folder,identity,songs,"
                       "skins) VALUES(?1,?2,?3,?4,?5) ON CONFLICT(installation_id) DO UPDATE SET "
                       "folder=excluded.folder, identity=excluded.identity, "
                       "songs=excluded.songs, skins=excluded.skins"));
  const auto text = [](const std::optional<fs::path>& path) -> std::optional<std::string> {
    if (!path) return std::nullopt;
    return path->string();
  };
  insert.bind(1, installation_id)
      .bind(2, places.folder.string())
      .bind(3, places.identity)
      .bind(4, text(places.songs))
      .bind(5, text(places.skins));
  return insert.run();
}

Result<InstallationPlaces> checked_places(const InstallationRecord& installation) {
  QUARN_TRY(auto checked, stored_and_opened(installation));
  return std::move(checked.first);
}

Result<OpenedPlaces> reopen_places(const InstallationRecord& installation) {
  QUARN_TRY(auto checked, stored_and_opened(installation));
  OpenedPlaces out{std::move(checked.first), std::move(checked.second), std::nullopt, std::nullopt};
  if (installation.kind != "stable") return out;
  resolve_stable_places(out.folder, out.places);
  out.songs = open_place(out.folder, out.places.songs);
  out.skins = open_place(out.folder, out.places.skins);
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

}  // namespace quarn::library
