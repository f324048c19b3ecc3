#include <fcntl.h>
#include <sys/stat.h>

#include "commands.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/archive/names.hpp"
#include "quarn/archive/package.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/text.hpp"
#include "quarn/download/lazer_exports.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/installation_places.hpp"
#include "quarn/library/installations.hpp"

namespace quarn::app {
namespace {

using json_read::field;

// Its own lookup: no opt-in test and no availability test, so a vanished folder gets the
// scan's own message.
Result<ordered_json> scan_lazer_exports(std::int64_t installation_id) {
  QUARN_TRY(const auto found, library::find_installation(installation_id));
  if (!found) return fail("Selected installation is no longer registered");
  if (found->kind != "lazer") return fail("Selected installation is not an osu!lazer installation");
  // A folder that is gone gets the scan's own message; one that is there must still be the
  // folder that was added.
  std::filesystem::path folder = found->path;
  if (files::is_directory(folder)) {
    QUARN_TRY(const auto places, library::checked_places(*found));
    folder = places.folder;
  }
  QUARN_TRY(const auto items, share_download::scan_lazer_exports_directory(folder));
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(ordered_json(share_download::to_json(item)));
  return out;
}

// The archive a path names, opened beneath its grant: the file checked is the file read.
Result<files::Fd> open_archive(const std::string& path) {
  QUARN_TRY_STATUS(path_scope::check(path));
  if (!archive::archive_kind_of(path)) return fail("Choose an .osz or .osk archive");
  return path_scope::open(path, O_RDONLY | O_NONBLOCK);
}

Result<archive::ValidatedFile> validate_content(const std::string& path) {
  QUARN_TRY(const files::Fd fd, open_archive(path));
  return archive::validate_open_file(fd.get(), *archive::archive_kind_of(path));
}

Result<ordered_json> import_archive(const std::string& source, const std::string& destination,
                                    const std::string& filename) {
  QUARN_TRY_STATUS(path_scope::check(source));
  QUARN_TRY_STATUS(path_scope::check(destination));
  const auto db = queue::default_db_path();
  QUARN_TRY(const files::Fd fd, open_archive(source));
  QUARN_TRY(const auto validated,
            archive::validate_open_file(fd.get(), *archive::archive_kind_of(source)));
  QUARN_TRY(const auto queue, queue::QueueManager::create(db));
  // A clean-up warning changes nothing for this reply: the item is in place.
  // The folder is opened beneath its grant, so a link put in its way after the check above
  // cannot lead the import elsewhere; the archive is the one validated above.
  QUARN_TRY(const auto imported,
            queue.import_verified_archive(
                fd.get(), source, [&] { return path_scope::open_folder(destination); }, filename,
                validated.sha256));
  return ordered_json(archive::path_text(imported.path));
}

// The source of an export, opened beneath its grant. A difficulty file stands for its folder,
// which must hold that very file.
Result<archive::OpenedSource> open_export_source(const std::string& path) {
  auto opened = path_scope::open(path, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    if (opened.error() == path_scope::NOT_CHOSEN) return fail(opened.error());
    // Neither a file nor a folder: the export says so in its own words.
    return archive::OpenedSource{files::Fd(), path};
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return fail(files::last_error_text());
  const auto ext = archive::extension_of(path);
  if (!S_ISREG(st.st_mode) || !ext || !text::ascii_iequals(*ext, "osu")) {
    return archive::OpenedSource{std::move(*opened), path};
  }
  const std::filesystem::path file(path);
  QUARN_TRY(files::Fd folder,
            path_scope::open(file.parent_path().native(), O_RDONLY | O_DIRECTORY));
  struct stat listed {};
  if (::fstatat(folder.get(), file.filename().c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0 ||
      listed.st_dev != st.st_dev || listed.st_ino != st.st_ino) {
    return fail(std::string(path_scope::NOT_CHOSEN));
  }
  return archive::OpenedSource{std::move(folder), file.parent_path()};
}

struct ImportArchiveArgs {
  std::string source;
  std::string destination;
  std::string filename;
  static constexpr auto members() {
    return std::tuple{field("source", &ImportArchiveArgs::source),
                      field("destination", &ImportArchiveArgs::destination),
                      field("filename", &ImportArchiveArgs::filename)};
  }
};

struct ExportContentArgs {
  std::string source_path;
  std::string destination_path;
  std::string kind;
  static constexpr auto members() {
    return std::tuple{field("sourcePath", &ExportContentArgs::source_path),
                      field("destinationPath", &ExportContentArgs::destination_path),
                      field("kind", &ExportContentArgs::kind)};
  }
};

}  // namespace

void add_archive_commands(CommandTable& table) {
  table.add(command<PathArgs>("validate_content", Kind::sync,
                              [](const PathArgs& a, CallContext&) -> Result<ordered_json> {
                                return reply(validate_content(a.path));
                              }));
  table.add(command<ImportArchiveArgs>(
      "import_archive", Kind::sync,
      [](const ImportArchiveArgs& a, CallContext&) -> Result<ordered_json> {
        return import_archive(a.source, a.destination, a.filename);
      }));
  table.add(command<ExportContentArgs>(
      "export_local_content", Kind::sync,
      [](const ExportContentArgs& a, CallContext&) -> Result<ordered_json> {
        QUARN_TRY_STATUS(path_scope::check(a.source_path));
        QUARN_TRY(auto target, path_scope::open_replace(a.destination_path));
        QUARN_TRY(const auto source, open_export_source(a.source_path));
        QUARN_TRY(const auto written,
                  archive::export_local_content(source, target.folder, target.name, a.kind));
        // The pick is spent on the file it was made for.
        target.claim.spend();
        return ordered_json(written);
      }));
  table.add(command<InstallationArgs>(
      "scan_lazer_exports", Kind::sync,
      [](const InstallationArgs& a, CallContext&) -> Result<ordered_json> {
        return scan_lazer_exports(a.installation_id);
      }));
}

}  // namespace quarn::app
