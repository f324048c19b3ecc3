/*
 * Runs the archive commands by name through the command table and checks the JSON answer or the
 * exact error text. The tests build their files in a temporary folder, then grant the paths or
 * register the installations that the commands look up. A grant has to be in place before the call
 * that relies on it, and a save pick has to be renewed after a successful export.
 */
#include <gtest/gtest.h>

#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/library/installations.hpp"
#include "raw_zip.hpp"
#include "test_support.hpp"

namespace quarn::app {
namespace {

Result<json> call(const std::string& name, const json& args) {
  const CommandSpec* spec = command_table().find(name);
  EXPECT_NE(spec, nullptr) << name;
  // EXPECT_NE doesn't end the function, so this return keeps the null spec from being dereferenced
  // below.
  if (spec == nullptr) return fail("missing");
  EXPECT_EQ(spec->kind, Kind::sync);
  return run_command(*spec, args, nullptr);
}

TEST(ArchiveCommands, ValidateAndExport) {
  test::TempDir dir;
  // Picked in the folder dialog.
  path_scope::grant_pick(dir.path(), path_scope::Pick::folder);
  const std::string archive = test::build_zip({test::file_entry("a.osu", "[Metadata]")});
  test::write_file(dir / "a.osz", archive);
  const auto validated = call("validate_content", {{"path", (dir / "a.osz").string()}});
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_EQ((*validated)["sha256"], digest::sha256_hex(archive));
  EXPECT_EQ((*validated)["size"], archive.size());
  EXPECT_EQ((*validated)["archive_entries"], 1);
  // No a.zip was written, so this text shows that the extension is refused before a missing file
  // is reported.
  EXPECT_EQ(call("validate_content", {{"path", (dir / "a.zip").string()}}).error(),
            "Choose an .osz or .osk archive");
  // With no path argument the call has to fail; the wording of that error is left open.
  EXPECT_FALSE(call("validate_content", json::object()));

  // Named in the export's save dialog.
  path_scope::grant_pick(dir / "b.osz", path_scope::Pick::save_file);
  const auto exported = call("export_local_content", {{"sourcePath", (dir / "a.osz").string()},
                                                      {"destinationPath", (dir / "b.osz").string()},
                                                      {"kind", "osz"}});
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(*exported, (dir / "b.osz").string());
  // That write spent the pick; the next one is picked again.
  path_scope::grant_pick(dir / "b.osz", path_scope::Pick::save_file);
  // Both paths still end in .osz and the pick is fresh, so the kind is what gets this call
  // refused.
  EXPECT_EQ(call("export_local_content", {{"sourcePath", (dir / "a.osz").string()},
                                          {"destinationPath", (dir / "b.osz").string()},
                                          {"kind", "zip"}})
                .error(),
            "Unsupported osu! export type");
}

TEST(ArchiveCommands, ScanLazerExports) {
  test::TempDir dir;
  test::write_file(dir / "lazer" / "exports" / "a.osz",
                   test::build_zip({test::file_entry("a.osu", "[Metadata]")}));
  // Not a zip at all: the scan has to pass over it and still list a.osz, which gives one item
  // rather than two or an error.
  test::write_file(dir / "lazer" / "exports" / "bad.osz", "junk");
  std::filesystem::create_directories(dir / "stable");
  const auto lazer = library::register_installation((dir / "lazer").string(), "lazer", "Lazer");
  ASSERT_TRUE(lazer) << lazer.error();
  const auto stable = library::register_installation((dir / "stable").string(), "stable", "Stable");
  ASSERT_TRUE(stable) << stable.error();

  // Lazer integration is off by default; the scan answers all the same.
  const auto items = call("scan_lazer_exports", {{"installationId", lazer->id}});
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0]["filename"], "a.osz");
  EXPECT_EQ((*items)[0]["content_type"], "beatmap");
  EXPECT_EQ(call("scan_lazer_exports", {{"installationId", stable->id}}).error(),
            "Selected installation is not an osu!lazer installation");
  EXPECT_EQ(call("scan_lazer_exports", {{"installationId", 999}}).error(),
            "Selected installation is no longer registered");
  // The registration outlives its folder, so the same id now gives a different error from the
  // unknown id 999.
  std::filesystem::remove_all(dir / "lazer");
  EXPECT_EQ(call("scan_lazer_exports", {{"installationId", lazer->id}}).error(),
            "Installation folder does not exist");
}

}  // namespace
}  // namespace quarn::app
