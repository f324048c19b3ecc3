/*
 * Checks which folder is chosen for the webview's data: the current one if it is present,
 * otherwise the first legacy one present in list order, otherwise the current one again. Most
 * tests hand explicit paths to the resolver, while the last goes through the environment to cover
 * the default locations. Probing errors must be reported rather than taken as absence. Two tests
 * change the working directory or environment variables of the whole process and put them back, so
 * they must not run beside other threads that rely on these.
 */
#include "quarn/app/profile_migration.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace quarn::app::profile_migration {
namespace {

namespace fs = std::filesystem;
using quarn::test::TempDir;
using quarn::test::write_file;

TEST(ProfileMigration, ChoosesTheFolderInPlace) {
  struct Case {
    std::string name;
    std::vector<std::string> folders;  // present below local app data
    std::vector<std::string> files;
    std::string chosen;
  };
  // The case with both legacy folders lists them in the opposite order to the resolver's argument,
  // showing that the argument's order decides and not the order of creation.
  const std::vector<Case> cases = {
      {"current and legacy present",
       {"ex.quarn.desktop", "ex.tolvek.osu.desktop", "Tolvek osu!"},
       {},
       "ex.quarn.desktop"},
      {"only the first legacy folder", {"ex.tolvek.osu.desktop"}, {}, "ex.tolvek.osu.desktop"},
      {"only the second legacy folder", {"Tolvek osu!"}, {}, "Tolvek osu!"},
      {"both legacy folders",
       {"Tolvek osu!", "ex.tolvek.osu.desktop"},
       {},
       "ex.tolvek.osu.desktop"},
      {"a file counts as present", {"Tolvek osu!"}, {"ex.quarn.desktop"}, "ex.quarn.desktop"},
      {"nothing present", {}, {}, "ex.quarn.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // Not created here. When nothing is present no folder or file is written below it either, so
    // its existence afterwards is the resolver's doing.
    const fs::path base = root / "local";
    for (const auto& d : c.folders) fs::create_directories(base / d);
    for (const auto& f : c.files) write_file(base / f, "x");
    auto got = resolve_webview_data_dir_with_paths(
        base / "ex.quarn.desktop", {base / "ex.tolvek.osu.desktop", base / "Tolvek osu!"});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, base / c.chosen);
    // Nothing is moved, copied or created beside the choice; the parent is there afterwards.
    EXPECT_TRUE(fs::is_directory(base));
    // The returned path need not exist: with nothing present the current folder is chosen but must
    // not have been created.
    const bool quarn_there = fs::exists(base / "ex.quarn.desktop");
    const bool expected_there =
        std::find(c.folders.begin(), c.folders.end(), "ex.quarn.desktop") != c.folders.end() ||
        std::find(c.files.begin(), c.files.end(), "ex.quarn.desktop") != c.files.end();
    EXPECT_EQ(quarn_there, expected_there);
    for (const auto& d : c.folders) EXPECT_TRUE(fs::is_directory(base / d));
  }
}

TEST(ProfileMigration, Failures) {
  TempDir root;
  write_file(root / "plain-file", "x");
  // std::filesystem::exists reports ENOTDIR as plain absence, so the messages expected below need
  // a probe that tells the two apart.
  const fs::path blocked = root / "plain-file" / "ex.quarn.desktop";  // ENOTDIR on the way
  struct Case {
    std::string name;
    fs::path current;
    std::vector<fs::path> legacy;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"current cannot be probed",
       blocked,
       {},
       "Failed to access canonical webview directory " + blocked.string() + ": Not a directory"},
      {"a legacy folder cannot be probed, even with a later one present",
       root / "local/ex.quarn.desktop",
       {root / "plain-file/ex.tolvek.osu.desktop", root.path()},
       "Failed to inspect legacy webview candidate " +
           (root / "plain-file/ex.tolvek.osu.desktop").string() + ": Not a directory"},
      {"parent cannot be created",
       "/proc/quarn-no-such/ex.quarn.desktop",
       {},
       "Failed to create parent directory for /proc/quarn-no-such/ex.quarn.desktop: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_webview_data_dir_with_paths(c.current, c.legacy);
    ASSERT_FALSE(got.has_value());
    // Only the beginning is compared, because the /proc case leaves the system's reason open. A
    // message shorter than expected still fails.
    EXPECT_EQ(got.error().message().substr(0, c.message.size()), c.message);
  }
}

TEST(ProfileMigration, BareNameIsReturnedWithoutCreatingAnything) {
  TempDir root;
  const fs::path before = fs::current_path();
  // A bare name has no parent path to create. The working directory is moved to an empty folder so
  // that anything created by mistake would show up there.
  fs::current_path(root.path());
  auto got = resolve_webview_data_dir_with_paths("ex.quarn.desktop", {});
  // Restored before the assertions, which may return early, and before the temporary folder is
  // removed.
  fs::current_path(before);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, fs::path("ex.quarn.desktop"));
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(ProfileMigration, FoldersLiveInTheLocalApplicationData) {
  // XDG_DATA_HOME must be set before this test runs, as a path cannot be built from a null
  // pointer.
  const fs::path data = std::getenv("XDG_DATA_HOME");
  EXPECT_EQ(canonical_webview_data_dir().value(), data / "ex.quarn.desktop");
  EXPECT_EQ(legacy_webview_data_dirs(),
            (std::vector<fs::path>{data / "ex.tolvek.osu.desktop", data / "Tolvek osu!"}));
  fs::create_directories(data / "Tolvek osu!");
  EXPECT_EQ(resolve_webview_data_dir().value(), data / "Tolvek osu!");
  // The data folder is shared with the rest of the process, so a folder left here would change
  // what later lookups choose.
  fs::remove(data / "Tolvek osu!");

  // Without a home or data folder the lookup fails before anything is probed.
  const std::string home = std::getenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // Both lookups run while the variables are unset, but their results are kept and judged only
  // after the environment is restored.
  auto none = resolve_webview_data_dir();
  const bool legacy_empty = legacy_webview_data_dirs().empty();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  // The password database may still name a home folder; only check when it does not.
  if (!none.has_value()) {
    EXPECT_EQ(none.error(), "Unable to resolve LOCALAPPDATA directory for quarn");
    EXPECT_TRUE(legacy_empty);
  }
}

}  // namespace
}  // namespace quarn::app::profile_migration
