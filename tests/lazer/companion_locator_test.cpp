/*
 * Pins where the companion binary is looked for and which place wins when several hold one. The
 * table test hands the four inputs straight to resolve_companion_path_with, each case in its own
 * temporary tree, so nothing of the process takes part. The last two tests go through
 * rirar_evovorozi_path, which takes its inputs from the environment variable, the test override
 * and the stored resource folder. Those are process state: a test has to undo what it sets, except
 * for the resource folder, which keeps its first value.
 */
#include "quarn/lazer/companion_locator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "quarn/common/test_switches.hpp"
#include "test_support.hpp"

namespace quarn::lazer_library {
namespace {

namespace fs = std::filesystem;
using quarn::test::TempDir;
using quarn::test::write_file;

// The order is that of the parameters of resolve_companion_path_with. The cases fill the fields by
// position and all have one type, so two swapped values would still compile.
struct Inputs {
  std::optional<std::string> env_bin, resource_dir, exe_path, appdir;
};

struct OrderCase {
  std::string name;
  std::vector<std::string> files;    // created below the temporary root
  std::vector<std::string> folders;  // likewise, as folders
  Inputs in;                         // relative to the root
  std::optional<std::string> found;  // expected path relative to the root; none = not found
};

// An input that is not set stays not set. Joining an empty path instead would pass the root itself
// as a search place.
std::optional<fs::path> under(const fs::path& root, const std::optional<std::string>& rel) {
  if (!rel) return std::nullopt;
  return root / *rel;
}

TEST(CompanionLocator, CandidateOrder) {
  // A case usually places two candidates and expects the earlier one, which fixes their order. The
  // place counts before the name: app/bin/RirarEvovorozi.exe beats
  // app/bin/resources/RirarEvovorozi, although the native name goes first within one folder. The
  // file app/bin/quarn is never created, so the search has to work from its path alone.
  const std::vector<OrderCase> cases = {
      {"explicit file wins over everything",
       {"bin/custom", "res/RirarEvovorozi", "app/bin/RirarEvovorozi"},
       {},
       {"bin/custom", "res", "app/bin/quarn", std::nullopt},
       "bin/custom"},
      {"explicit folder is skipped",
       {"res/RirarEvovorozi"},
       {"bin/dir"},
       {"bin/dir", "res", std::nullopt, std::nullopt},
       "res/RirarEvovorozi"},
      {"explicit missing file is skipped",
       {"app/bin/RirarEvovorozi.exe"},
       {},
       {"bin/missing", std::nullopt, "app/bin/quarn", std::nullopt},
       "app/bin/RirarEvovorozi.exe"},
      {"explicit project file is taken as it is",
       {"src/Companion.csproj"},
       {},
       {"src/Companion.csproj", std::nullopt, std::nullopt, std::nullopt},
       "src/Companion.csproj"},
      {"resource folder before the executable's folder",
       {"res/RirarEvovorozi.exe", "app/bin/RirarEvovorozi"},
       {},
       {std::nullopt, "res", "app/bin/quarn", std::nullopt},
       "res/RirarEvovorozi.exe"},
      {"native name before .exe at one place",
       {"res/RirarEvovorozi.exe", "res/RirarEvovorozi"},
       {},
       {std::nullopt, "res", std::nullopt, std::nullopt},
       "res/RirarEvovorozi"},
      {"resources below the resource folder",
       {"res/resources/RirarEvovorozi.exe"},
       {},
       {std::nullopt, "res", std::nullopt, std::nullopt},
       "res/resources/RirarEvovorozi.exe"},
      {"a folder named like the companion is no candidate",
       {"res/resources/RirarEvovorozi"},
       {"res/RirarEvovorozi"},
       {std::nullopt, "res", std::nullopt, std::nullopt},
       "res/resources/RirarEvovorozi"},
      {"beside the executable before its resources",
       {"app/bin/RirarEvovorozi.exe", "app/bin/resources/RirarEvovorozi"},
       {},
       {std::nullopt, std::nullopt, "app/bin/quarn", std::nullopt},
       "app/bin/RirarEvovorozi.exe"},
      {"installed layouts in their order",
       {"app/lib/tolvek-osu/resources/RirarEvovorozi", "app/share/quarn/resources/RirarEvovorozi"},
       {},
       {std::nullopt, std::nullopt, "app/bin/quarn", std::nullopt},
       "app/share/quarn/resources/RirarEvovorozi"},
      {"earlier brand's installed layout",
       {"app/lib/Tolvek osu!/resources/RirarEvovorozi.exe"},
       {},
       {std::nullopt, std::nullopt, "app/bin/quarn", std::nullopt},
       "app/lib/Tolvek osu!/resources/RirarEvovorozi.exe"},
      {"installed layouts before APPDIR",
       {"app/lib/quarn/resources/RirarEvovorozi", "image/RirarEvovorozi"},
       {},
       {std::nullopt, std::nullopt, "app/bin/quarn", "image"},
       "app/lib/quarn/resources/RirarEvovorozi"},
      {"APPDIR layouts in their order",
       {"image/usr/lib/quarn/resources/RirarEvovorozi",
        "image/usr/lib/ex.quarn.desktop/resources/RirarEvovorozi.exe"},
       {},
       {std::nullopt, std::nullopt, std::nullopt, "image"},
       "image/usr/lib/ex.quarn.desktop/resources/RirarEvovorozi.exe"},
      {"APPDIR root comes last",
       {"image/RirarEvovorozi", "image/resources/RirarEvovorozi"},
       {},
       {std::nullopt, std::nullopt, std::nullopt, "image"},
       "image/resources/RirarEvovorozi"},
      {"APPDIR root alone",
       {"image/RirarEvovorozi.exe"},
       {},
       {std::nullopt, std::nullopt, std::nullopt, "image"},
       "image/RirarEvovorozi.exe"},
      {"nothing anywhere",
       {"elsewhere/RirarEvovorozi"},
       {},
       {"bin/missing", "res", "app/bin/quarn", "image"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case keeps the files of one case from being found in the next.
    TempDir root;
    // The content does not matter, as the companion is looked up here and never started.
    for (const auto& f : c.files) write_file(root / f, "companion");
    for (const auto& d : c.folders) fs::create_directories(root / d);
    auto got = resolve_companion_path_with(
        under(root.path(), c.in.env_bin), under(root.path(), c.in.resource_dir),
        under(root.path(), c.in.exe_path), under(root.path(), c.in.appdir));
    if (c.found) {
      // The streamed error is evaluated only when the assertion fails, so it is not read from a
      // result that holds a path.
      ASSERT_TRUE(got.has_value()) << got.error();
      // Paths compare by their text, element by element. A result such as app/bin/../share would
      // fail even though it leads to the same file.
      EXPECT_EQ(*got, root / *c.found);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      // The whole text is compared, so a change to the message, or to the variable it tells the
      // user to set, has to be made here too.
      EXPECT_EQ(got.error(),
                "RirarEvovorozi sidecar binary was not found. Ensure RirarEvovorozi is installed "
                "or set RIRAR_EVOVOROZI_BIN.");
    }
  }
}

TEST(CompanionLocator, RelativeExplicitPathIsReturnedUnchanged) {
  TempDir root;
  write_file(root / "tools/RirarEvovorozi", "companion");
  // The current folder belongs to the whole process, so it is saved here and put back before the
  // first ASSERT, which could leave the test early.
  const fs::path before = fs::current_path();
  fs::current_path(root.path());
  // The relative path can be found only from the folder set above, and it comes back relative, not
  // joined to that folder.
  auto got = resolve_companion_path_with(fs::path("tools/RirarEvovorozi"), std::nullopt,
                                         std::nullopt, std::nullopt);
  // The current folder itself is not a search place.
  write_file(root / "RirarEvovorozi", "companion");
  // All four inputs are missing while a companion lies in the current folder, so any fallback to
  // that folder would show up as a found path.
  auto none = resolve_companion_path_with(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  fs::current_path(before);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, fs::path("tools/RirarEvovorozi"));
  EXPECT_FALSE(none.has_value());
}

TEST(CompanionLocator, ProcessInputsAndOverride) {
  TempDir root;
  write_file(root / "env/RirarEvovorozi", "companion");
  write_file(root / "forced/RirarEvovorozi", "companion");
  ::setenv("RIRAR_EVOVOROZI_BIN", (root / "env/RirarEvovorozi").c_str(), 1);
  // Results are collected first and checked after the variable and the override are cleared, so a
  // failed check cannot leave either set for a later test.
  auto from_env = rirar_evovorozi_path();

  set_test_companion_override(root / "forced/RirarEvovorozi");
  // The variable is still set and names a real file, so this shows that the override goes before
  // it.
  auto forced = rirar_evovorozi_path();
  // An override that names no file is passed over as if unset.
  set_test_companion_override(root / "forced");
  // The override is now a folder. The result falls back to the file from the variable instead of
  // an error.
  auto passed_over = rirar_evovorozi_path();
  set_test_companion_override(std::nullopt);
  ::unsetenv("RIRAR_EVOVOROZI_BIN");

  ASSERT_TRUE(from_env.has_value());
  EXPECT_EQ(*from_env, root / "env/RirarEvovorozi");
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(*forced, root / "forced/RirarEvovorozi");
  ASSERT_TRUE(passed_over.has_value());
  EXPECT_EQ(*passed_over, root / "env/RirarEvovorozi");
  // Confirms that passing std::nullopt really clears the override; the next test would otherwise
  // get the forced file.
  EXPECT_FALSE(test_build::companion_override().has_value());
}

TEST(CompanionLocator, ResourceFolderIsStoredOnce) {
  TempDir root;
  set_packaged_resource_dir(root / "first");
  // The second call changes nothing. No other test in the same process can therefore choose its
  // own folder after this one.
  set_packaged_resource_dir(root / "second");
  ASSERT_TRUE(packaged_resource_dir().has_value());
  EXPECT_EQ(*packaged_resource_dir(), root / "first");

  // The folder did not exist when it was stored; it appears only now. The setter takes a path
  // without needing it on disk, and the search looks at the disk when it is asked.
  write_file(root / "first/resources/RirarEvovorozi", "companion");
  ::unsetenv("RIRAR_EVOVOROZI_BIN");
  // The variable is unset just above because it goes before the resource folder and would hide it.
  auto got = rirar_evovorozi_path();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, root / "first/resources/RirarEvovorozi");
}

}  // namespace
}  // namespace quarn::lazer_library
