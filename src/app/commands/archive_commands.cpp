#include "commands.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/archive/names.hpp"
#include "quarn/archive/package.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/common/files.hpp"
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

Result<ordered_json> import_archive(const std::string& source, const std::string& destination,
                                    const std::string& filename) {
  QUARN_TRY_STATUS(path_scope::check(source));
  QUARN_TRY_STATUS(path_scope::check(destination));
  const auto db = queue::default_db_path();
  QUARN_TRY(const auto validated, archive::validate_content(source));
  QUARN_TRY(const auto queue, queue::QueueManager::create(db));
  // A clean-up warning changes nothing for this reply: the item is in place.
  // The folder is opened beneath its grant, so a link put in its way after the check above
  // cannot lead the import elsewhere.
  QUARN_TRY(const auto imported, queue.import_verified_archive(
                                     source, [&] { return path_scope::open_folder(destination); },
                                     filename, validated.sha256));
  return ordered_json(archive::path_text(imported.path));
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
                                QUARN_TRY_STATUS(path_scope::check(a.path));
                                return reply(archive::validate_content(a.path));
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
        QUARN_TRY(const auto target, path_scope::open_replace(a.destination_path));
        QUARN_TRY(const auto written,
                  archive::export_local_content(a.source_path, target.folder, target.name, a.kind));
        return ordered_json(written);
      }));
  table.add(command<InstallationArgs>(
      "scan_lazer_exports", Kind::sync,
      [](const InstallationArgs& a, CallContext&) -> Result<ordered_json> {
        return scan_lazer_exports(a.installation_id);
      }));
}

}  // namespace quarn::app
