// The settings and preference commands as the page calls them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fresh_library.hpp"
#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/preferences.hpp"
#include "quarn/library/settings_backup.hpp"
#include "quarn/library/transfer_limits.hpp"

namespace quarn::library {
namespace {

namespace fs = std::filesystem;

// Looks a command up by name in the command table and runs it through the dispatcher, so a test
// goes through the same JSON arguments and JSON answer as the page. An unknown name comes back as
// an error Result instead of a null dereference. The tests mix these calls with direct calls into
// the library: both work on the same stored state, so one side can check what the other wrote.
Result<json> call(const std::string& name, const json& args = json::object()) {
  const app::CommandSpec* command = app::command_table().find(name);
  if (command == nullptr) return fail("no command " + name);
  return app::run_command(*command, args, nullptr);
}

// The three rows a restore may change, as stored.
std::vector<std::string> settings_rows(test::FreshLibrary& fresh) {
  // Reads the table directly instead of through the load functions, so two snapshots compare the
  // stored text itself. The fixed order keeps them comparable, and a row that was never written is
  // simply absent.
  auto db = fresh.raw();
  return test::column_of(db,
                         "SELECT key || '=' || value FROM app_settings WHERE key IN "
                         "('backup_language','backup_theme','transfer_limits') ORDER BY key");
}

TEST(Preferences, SaveAndLoad) {
  test::FreshLibrary fresh;
  // Nothing saved yet is a successful empty answer, not an error, and the command turns it into
  // JSON null.
  EXPECT_EQ(load_backup_preferences().value(), std::nullopt);
  EXPECT_EQ(call("load_backup_preferences").value(), json(nullptr));

  EXPECT_EQ(call("save_backup_preferences", {{"language", "fa"}, {"theme", "system"}}).value(),
            json(nullptr));
  EXPECT_EQ(call("load_backup_preferences").value().dump(),
            R"({"language":"fa","theme":"system"})");

  // One bad value refuses the whole save: the load below still finds the earlier pair.
  EXPECT_EQ(call("save_backup_preferences", {{"language", "fa"}, {"theme", "auto"}}).error(),
            "Invalid settings preference");
  EXPECT_EQ(load_backup_preferences().value(), (settings_backup::Preferences{"fa", "system"}));
}

TEST(Preferences, RestoreSettingsOnlyFile) {
  test::FreshLibrary fresh;
  test::TempDir dir;
  settings_backup::BackupPayload payload;
  payload.preferences = {"fa", "light"};
  // The upload limit comes first, then the download limit: here uploads are unlimited and
  // downloads stop at 1,048,576 bytes per second.
  payload.transfer_limits = {std::nullopt, 1'048'576};
  ASSERT_TRUE(settings_backup::export_to(dir / "b.json", payload));
  // Picked in the restore dialog.
  path_scope::grant_pick(dir / "b.json", path_scope::Pick::open_file);
  // Both values differ from those in the file, so a restore that did nothing would show.
  ASSERT_TRUE(save_backup_preferences({"en", "dark"}));
  const auto before = settings_rows(fresh);

  EXPECT_EQ(
      call("apply_settings_backup", {{"path", (dir / "b.json").string()}, {"confirmed", false}})
          .error(),
      "Explicit confirmation is required to restore settings");
  EXPECT_EQ(
      call("preview_settings_backup", {{"path", (dir / "b.json").string()}}).value().at("language"),
      "fa");
  // Covers both calls above: neither the unconfirmed restore nor the preview may touch a row.
  EXPECT_EQ(settings_rows(fresh), before);

  const auto restored =
      call("apply_settings_backup", {{"path", (dir / "b.json").string()}, {"confirmed", true}});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->dump(), R"({"language":"fa","theme":"light"})");
  EXPECT_EQ(load_backup_preferences().value(), (settings_backup::Preferences{"fa", "light"}));
  EXPECT_EQ(load_transfer_limits().value(), payload.transfer_limits);

  // Missing argument: refused before the command runs.
  EXPECT_FALSE(call("apply_settings_backup", {{"path", (dir / "b.json").string()}}));
}

TEST(Preferences, ExportFromTheLibraryAndRestoreIt) {
  test::FreshLibrary fresh;
  test::TempDir dir;
  const fs::path game = fresh.make_dir("osu!");
  ASSERT_TRUE(register_installation(game.string(), "stable", "My osu!"));
  ASSERT_TRUE(save_transfer_limits({5'000, std::nullopt}));
  const std::string file = (dir / "backup.json").string();
  // Named in the export's save dialog.
  path_scope::grant_pick(file, path_scope::Pick::save_file);

  // The refused export must neither create the file nor use up the pick, since the next export
  // succeeds without a new one.
  EXPECT_EQ(call("export_settings_backup", {{"path", file}, {"language", "de"}, {"theme", "dark"}})
                .error(),
            "Invalid settings preference");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(call("export_settings_backup", {{"path", file}, {"language", "fa"}, {"theme", "dark"}}),
            Result<json>(json{{"left_out", 0}, {"reason", nullptr}}));
  // The save dialog asked again before the old file is replaced: each pick grants one write.
  path_scope::grant_pick(file, path_scope::Pick::save_file);
  EXPECT_EQ(
      call("export_settings_backup", {{"path", file}, {"language", "fa"}, {"theme", "light"}}),
      Result<json>(json{{"left_out", 0}, {"reason", nullptr}}));

  // No open pick is made for this file: the preview and the restore read it after the save picks
  // alone. The theme "light" shows that the second export replaced the first, which held "dark".
  const auto preview = call("preview_settings_backup", {{"path", file}});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->at("theme"), "light");
  EXPECT_EQ(preview->at("installation_count"), 1);
  EXPECT_EQ(preview->at("paths"), json::array({game.string()}));
  // The 5'000 saved first in the pair comes out as the upload limit, and the unset download limit
  // stays in the answer as null.
  EXPECT_EQ(preview->at("transfer_limits").dump(),
            R"({"download_bytes_per_second":null,"upload_bytes_per_second":5000})");

  // The preferences in the file are the ones passed to the export, not the stored rows.
  ASSERT_TRUE(save_transfer_limits({std::nullopt, std::nullopt}));
  // Both limits were just cleared, so the 5'000 found afterwards can only come from the file.
  const auto restored = call("apply_settings_backup", {{"path", file}, {"confirmed", true}});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->at("language"), "fa");
  EXPECT_EQ(load_transfer_limits()->upload_bytes_per_second, 5'000u);
  // The installations are left as they are.
  const auto installations = list().value();
  ASSERT_EQ(installations.size(), 1u);
  EXPECT_EQ(installations[0].name, "My osu!");
}

TEST(ContentCommands, DetectInstallations) {
  const auto found = call("detect_installations");
  ASSERT_TRUE(found) << found.error();
  for (const char* key : {"stable_path", "stable_songs_path", "stable_skins_path", "lazer_path"}) {
    EXPECT_TRUE(found->contains(key)) << key;
  }
  // Together with the four key checks, this rules out extra keys. The values depend on the machine
  // and are not checked.
  EXPECT_EQ(found->size(), 4u);
}

}  // namespace
}  // namespace quarn::library
