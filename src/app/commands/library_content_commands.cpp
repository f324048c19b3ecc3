/*
 * Finds installations on the machine and moves settings in and out of backup files. Page-supplied
 * paths go through path_scope, which yields a descriptor or a replace target, and settings_backup
 * works on that. An export gathers the stored installations, limits and snapshot with preferences
 * sent by the page, while an applied backup is written to the library and its preferences are
 * returned. The last two commands load and save the stored preferences without a file.
 */
#include <fcntl.h>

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

using json_read::field;

struct PreferencesArgs {
  std::string language;
  std::string theme;
  static constexpr auto members() {
    return std::tuple{field("language", &PreferencesArgs::language),
                      field("theme", &PreferencesArgs::theme)};
  }
  // Filled by position, language and then theme; both are strings, so a swapped order would
  // compile and mix them up.
  settings_backup::Preferences preferences() const { return {language, theme}; }
};

// The file first, then the preferences it carries.
struct ExportSettingsArgs : PreferencesArgs {
  std::string path;
  static constexpr auto members() {
    return std::tuple_cat(std::tuple{field("path", &ExportSettingsArgs::path)},
                          PreferencesArgs::members());
  }
};

struct ApplySettingsArgs {
  std::string path;
  // Starts as false, so a default-built request counts as unconfirmed.
  bool confirmed = false;
  static constexpr auto members() {
    return std::tuple{field("path", &ApplySettingsArgs::path),
                      field("confirmed", &ApplySettingsArgs::confirmed)};
  }
};

// The export gathers what the file carries; the preferences are the ones passed in, not the
// stored rows.
Result<settings_backup::ExportReport> export_settings_backup(
    const path_scope::ReplaceTarget& target, const settings_backup::Preferences& preferences) {
  // The three reads come before the export, and a failure in one of them returns at once, so no
  // backup is written from partial data.
  QUARN_TRY(const auto installations, library::list());
  QUARN_TRY(const auto limits, library::load_transfer_limits());
  QUARN_TRY(const auto snapshot, library::load_snapshot());
  return settings_backup::export_to(
      target.folder, target.name,
      settings_backup::payload(preferences, installations, limits, snapshot));
}

// The backup a path names, opened beneath its grant: the file checked is the file read.
Result<files::Fd> open_backup(const std::string& path) {
  return path_scope::open(path, O_RDONLY);
}

// Runs in a fixed order: check the path, open the file if confirmed, read the backup, store it in
// the library, then return its preferences. A failure at one step keeps the later ones from
// running, so the library is untouched unless the backup was read.
Result<settings_backup::Preferences> apply_settings_backup(const std::string& path,
                                                           bool confirmed) {
  QUARN_TRY_STATUS(path_scope::check(path));
  // Unconfirmed, the file is not even opened.
  files::Fd fd;
  if (confirmed) {
    QUARN_TRY(fd, open_backup(path));
  }
  // An unconfirmed call still gets here, with an empty descriptor. The flag goes along with it, so
  // the answer to a missing confirmation is left to this one function.
  QUARN_TRY(auto restored, settings_backup::apply_open_file(std::move(fd), confirmed));
  QUARN_TRY_STATUS(library::apply_settings_backup(restored.first, restored.second));
  // The library call above reads both halves of the pair, so the preferences may be moved out only
  // after it. The move is spelled out because a member of a local is not moved implicitly on
  // return.
  return std::move(restored.first);
}

}  // namespace

void add_library_content_commands(CommandTable& table) {
  table.add(command("detect_installations", Kind::sync,
                    [](const NoArgs&, CallContext&) -> Result<ordered_json> {
                      const auto detected = discovery::detect_osu_installations();
                      // Converted before the grants are made, so if this fails the command ends
                      // without having granted a path.
                      QUARN_TRY(const auto found, discovery::to_json(detected));
                      // What discovery found is offered to the user as theirs to add.
                      for (const auto& place : {detected.stable_path, detected.stable_songs_path,
                                                detected.stable_skins_path, detected.lazer_path}) {
                        // The four places are optionals, and those that discovery did not find are
                        // skipped.
                        if (place) path_scope::grant_detected(*place);
                      }
                      return ordered_json(found);
                    }));

  table.add(command<ExportSettingsArgs>(
      "export_settings_backup", Kind::sync,
      [](const ExportSettingsArgs& a, CallContext&) -> Result<ordered_json> {
        QUARN_TRY(auto target, path_scope::open_replace(a.path));
        // The result is kept whole instead of being unwrapped with QUARN_TRY, since success and
        // failure both go on to the reply; a failed export leaves the claim unspent.
        auto written = export_settings_backup(target, a.preferences());
        // The pick is spent on the file it was made for.
        if (written) target.claim.spend();
        return reply(std::move(written));
      }));

  table.add(command<PathArgs>("preview_settings_backup", Kind::sync,
                              [](const PathArgs& a, CallContext&) -> Result<ordered_json> {
                                QUARN_TRY(files::Fd fd, open_backup(a.path));
                                return reply(settings_backup::preview_open_file(std::move(fd)));
                              }));

  table.add(command<ApplySettingsArgs>(
      "apply_settings_backup", Kind::sync,
      [](const ApplySettingsArgs& a, CallContext&) -> Result<ordered_json> {
        return reply(apply_settings_backup(a.path, a.confirmed));
      }));

  table.add(command("load_backup_preferences", Kind::sync,
                    [](const NoArgs&, CallContext&) -> Result<ordered_json> {
                      QUARN_TRY(const auto stored, library::load_backup_preferences());
                      // Having no stored preferences is not an error: the page gets null and can
                      // tell it from a failed read.
                      if (!stored) return ordered_json(nullptr);
                      return ordered_json(settings_backup::to_json(*stored));
                    }));

  table.add(command<PreferencesArgs>(
      "save_backup_preferences", Kind::sync, [](const PreferencesArgs& a, CallContext&) {
        return reply(library::save_backup_preferences(a.preferences()));
      }));
}

}  // namespace quarn::app
