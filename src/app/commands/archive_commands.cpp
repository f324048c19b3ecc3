#include "commands.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/archive/names.hpp"
#include "quarn/archive/package.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/download/lazer_exports.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/installations.hpp"

namespace quarn::app {
namespace {

// Its own lookup: no opt-in test and no availability test, so a vanished folder gets the
// scan's own message.
Result<ordered_json> scan_lazer_exports(std::int64_t installation_id) {
  QUARN_TRY(const auto found, library::find_installation(installation_id));
  if (!found) return fail("Selected installation is no longer registered");
  if (found->kind != "lazer") return fail("Selected installation is not an osu!lazer installation");
  QUARN_TRY(const auto items, share_download::scan_lazer_exports_directory(found->path));
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(ordered_json(share_download::to_json(item)));
  return out;
}

Result<ordered_json> import_archive(const std::string& source, const std::string& destination,
                                    const std::string& filename) {
  QUARN_TRY_STATUS(path_scope::check(source));
  QUARN_TRY_STATUS(path_scope::check(destination));
  const auto db = library::app_data_dir() / "queue.db";
  QUARN_TRY(const auto validated, archive::validate_content(source));
  QUARN_TRY(const auto queue, queue::QueueManager::create(db));
  // A clean-up warning changes nothing for this reply: the item is in place.
  QUARN_TRY(const auto imported,
            queue.import_verified_archive(source, destination, filename, validated.sha256));
  return ordered_json(archive::path_text(imported.path));
}

}  // namespace

void add_archive_commands(CommandTable& table) {
  table.add({"validate_content",
             Kind::sync,
             false,
             {arg("path", ArgType::text)},
             [](const Args& args, CallContext&) -> Result<ordered_json> {
               QUARN_TRY_STATUS(path_scope::check(args.text("path")));
               QUARN_TRY(const auto validated, archive::validate_content(args.text("path")));
               return ordered_json(archive::to_json(validated));
             }});
  table.add({"import_archive",
             Kind::sync,
             false,
             {arg("source", ArgType::text), arg("destination", ArgType::text),
              arg("filename", ArgType::text)},
             [](const Args& args, CallContext&) -> Result<ordered_json> {
               return import_archive(args.text("source"), args.text("destination"),
                                     args.text("filename"));
             }});
  table.add({"export_local_content",
             Kind::sync,
             false,
             {arg("sourcePath", ArgType::text), arg("destinationPath", ArgType::text),
              arg("kind", ArgType::text)},
             [](const Args& args, CallContext&) -> Result<ordered_json> {
               QUARN_TRY_STATUS(path_scope::check(args.text("sourcePath")));
               QUARN_TRY_STATUS(path_scope::check(args.text("destinationPath")));
               QUARN_TRY(const auto written, archive::export_local_content(
                                                 args.text("sourcePath"),
                                                 args.text("destinationPath"), args.text("kind")));
               return ordered_json(written);
             }});
  table.add({"scan_lazer_exports",
             Kind::sync,
             false,
             {arg("installationId", ArgType::i64)},
             [](const Args& args, CallContext&) -> Result<ordered_json> {
               return scan_lazer_exports(args.i64("installationId"));
             }});
}

}  // namespace quarn::app
