#include "quarn/library/installation_places.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "quarn/common/beneath.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/indexer_folders.hpp"

namespace quarn::library {

namespace fs = std::filesystem;

namespace {

Result<std::string> identity_of_folder(const fs::path& folder) {
  QUARN_TRY(const files::Fd fd, files::open_without_links(folder, O_PATH | O_DIRECTORY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(files::last_error_text());
  return files::identity_of(st.st_dev, st.st_ino);
}

std::optional<fs::path> optional_path(const sqlite::Statement& row, int index) {
  const auto text = row.column_optional_text(index);
  if (!text) return std::nullopt;
  return fs::path(*text);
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
  QUARN_TRY(places.identity, identity_of_folder(places.folder));
  if (kind == "stable") {
    places.songs = files::resolve_path(indexer::stable_songs_directory(places.folder));
    places.skins = files::resolve_path(indexer::stable_skins_directory(places.folder));
  }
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
  const auto identity = identity_of_folder(stored.folder);
  if (!identity || *identity != stored.identity) return fail(std::string(INSTALLATION_CHANGED));
  return stored;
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
