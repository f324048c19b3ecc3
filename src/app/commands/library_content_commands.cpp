#include "commands.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/library/discovery.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/preferences.hpp"
#include "quarn/library/records.hpp"
#include "quarn/library/settings_backup.hpp"
#include "quarn/library/transfer_limits.hpp"

namespace quarn::app {
namespace {

Result<ordered_json> null_reply(const Status& status) {
  if (!status) return fail(status.error());
  return ordered_json(nullptr);
}

settings_backup::Preferences preferences_from(const Args& a) {
  return {a.text("language"), a.text("theme")};
}

// The export gathers what the file carries; the preferences are the ones passed in, not the
// stored rows.
Result<settings_backup::ExportReport> export_settings_backup(
    const std::string& path, const settings_backup::Preferences& preferences) {
  QUARN_TRY(const auto installations, library::list());
  QUARN_TRY(const auto limits, library::load_transfer_limits());
  QUARN_TRY(const auto snapshot, library::load_snapshot());
  return settings_backup::export_to(
      path, settings_backup::payload(preferences, installations, limits, snapshot));
}

Result<settings_backup::Preferences> apply_settings_backup(const std::string& path,
                                                           bool confirmed) {
  QUARN_TRY(auto restored, settings_backup::apply_settings_file(path, confirmed));
  QUARN_TRY_STATUS(library::apply_settings_backup(restored.first, restored.second));
  return std::move(restored.first);
}

}  // namespace

void add_library_content_commands(CommandTable& table) {
  table.add({"detect_installations",
             Kind::sync,
             false,
             {},
             [](const Args&, CallContext&) -> Result<ordered_json> {
               const auto detected = discovery::detect_osu_installations();
               QUARN_TRY(const auto found, discovery::to_json(detected));
               // What discovery found is offered to the user as theirs to add.
               for (const auto& place : {detected.stable_path, detected.stable_songs_path,
                                         detected.stable_skins_path, detected.lazer_path}) {
                 if (place) path_scope::grant_folder(*place);
               }
               return ordered_json(found);
             }});

  table.add(
      {"export_settings_backup",
       Kind::sync,
       false,
       {arg("path", ArgType::text), arg("language", ArgType::text), arg("theme", ArgType::text)},
       [](const Args& a, CallContext&) -> Result<ordered_json> {
         QUARN_TRY_STATUS(path_scope::check(a.text("path")));
         QUARN_TRY(const auto report, export_settings_backup(a.text("path"), preferences_from(a)));
         return ordered_json(settings_backup::to_json(report));
       }});

  table.add({"preview_settings_backup",
             Kind::sync,
             false,
             {arg("path", ArgType::text)},
             [](const Args& a, CallContext&) -> Result<ordered_json> {
               QUARN_TRY_STATUS(path_scope::check(a.text("path")));
               QUARN_TRY(const auto preview, settings_backup::preview_file(a.text("path")));
               return ordered_json(settings_backup::to_json(preview));
             }});

  table.add({"apply_settings_backup",
             Kind::sync,
             false,
             {arg("path", ArgType::text), arg("confirmed", ArgType::boolean)},
             [](const Args& a, CallContext&) -> Result<ordered_json> {
               QUARN_TRY_STATUS(path_scope::check(a.text("path")));
               QUARN_TRY(const auto restored,
                         apply_settings_backup(a.text("path"), a.boolean("confirmed")));
               return ordered_json(settings_backup::to_json(restored));
             }});

  table.add({"load_backup_preferences",
             Kind::sync,
             false,
             {},
             [](const Args&, CallContext&) -> Result<ordered_json> {
               QUARN_TRY(const auto stored, library::load_backup_preferences());
               if (!stored) return ordered_json(nullptr);
               return ordered_json(settings_backup::to_json(*stored));
             }});

  table.add({"save_backup_preferences",
             Kind::sync,
             false,
             {arg("language", ArgType::text), arg("theme", ArgType::text)},
             [](const Args& a, CallContext&) -> Result<ordered_json> {
               return null_reply(library::save_backup_preferences(preferences_from(a)));
             }});
}

}  // namespace quarn::app
