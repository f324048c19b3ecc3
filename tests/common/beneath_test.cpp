// Lookups that stay beneath a folder, with openat2 and with the walk that stands in for it on
// kernels without it.
#include "quarn/common/beneath.hpp"
#include "quarn/common/test_switches.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace quarn::files {
namespace {

namespace fs = std::filesystem;

// The parameter goes straight into the without_openat2 switch, so each TEST_P body runs once with
// false and once with true.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { test_build::test_switches().without_openat2.store(GetParam()); }
  // The switch outlives the fixture, so it goes back to false here. Otherwise a later test that
  // takes no parameter, such as BeneathRemoval, would run with whatever the last case had set.
  void TearDown() override { test_build::test_switches().without_openat2.store(false); }
  test::TempDir dir;
};

TEST_P(Beneath, OpensOnlyWhatLiesBeneathTheFolder) {
  const fs::path root = dir / "root";
  test::write_file(root / "sub" / "a.txt", "a");
  test::write_file(dir / "outside.txt", "x");
  fs::create_symlink(dir / "outside.txt", root / "out-link");
  fs::create_symlink("../outside.txt", root / "up-link");
  // The kernel resolves this link itself and jumps to the working directory of the process, so
  // checking the text of a link is not enough to catch it.
  fs::create_symlink("/proc/self/cwd", root / "magic");
  const auto folder = open_without_links(root, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(folder) << folder.error();

  // An empty path stands for the folder itself. The case with ".." never leaves the folder, yet it
  // depends on the route: it opens while the switch is false and is refused while it is true.
  struct Case {
    std::string relative;
    bool opens;
  } cases[] = {
      {"", true},
      {"sub/a.txt", true},
      {"sub/../sub/a.txt", !GetParam()},
      {"../outside.txt", false},
      {"out-link", false},
      {"up-link", false},
      {"magic", false},
      {"/etc/hostname", false},
      {"missing", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(open_beneath(folder->get(), c.relative, O_PATH)), c.opens)
        << c.relative;
  }
  // Reads and status go the same way; what is missing says so, as a scan tells a file that is
  // gone from one it cannot reach.
  EXPECT_EQ(read_file_beneath(folder->get(), "sub/a.txt", 16).value(), "a");
  // The target of up-link exists and is readable, so this failure comes from the refusal and not
  // from a missing file.
  EXPECT_FALSE(read_file_beneath(folder->get(), "up-link", 16));
  struct stat st {};
  EXPECT_EQ(stat_beneath(folder->get(), "sub/a.txt", st), 0);
  EXPECT_EQ(st.st_size, 1);
  // The result is an errno value and not -1, so a missing name (ENOENT) can be told from a file
  // used as a folder (ENOTDIR). For the path that climbs out, any nonzero value will do.
  EXPECT_EQ(stat_beneath(folder->get(), "sub/missing", st), ENOENT);
  EXPECT_EQ(stat_beneath(folder->get(), "sub/a.txt/x", st), ENOTDIR);
  EXPECT_NE(stat_beneath(folder->get(), "../outside.txt", st), 0);
  // A stored canonical path with a link put in its way is refused.
  fs::create_directory_symlink(root, dir / "root-link");
  // The folder root/sub exists and opens by its direct path below, so only the link in the middle
  // of the path can cause this failure.
  EXPECT_FALSE(open_without_links(dir / "root-link" / "sub", O_PATH | O_DIRECTORY));
  EXPECT_TRUE(open_without_links(root / "sub", O_PATH | O_DIRECTORY));
}

TEST_P(Beneath, MakesFoldersAndFilesWithoutFollowingALink) {
  const fs::path root = dir / "root";
  const fs::path outside = dir / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "link");
  const auto folder = open_without_links(root, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(folder) << folder.error();

  EXPECT_TRUE(make_folders_beneath(folder->get(), "a/b/c"));
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  // The folder a/new is not there yet, so creating the file has to make its parent first.
  EXPECT_TRUE(create_file_beneath(folder->get(), "a/new/f.txt", O_WRONLY, 0666));
  EXPECT_TRUE(fs::is_regular_file(root / "a" / "new" / "f.txt"));
  // What exists already is never opened as new.
  EXPECT_FALSE(create_file_beneath(folder->get(), "a/new/f.txt", O_WRONLY, 0666));
  // These cover a link in the middle, a link as the last name, a climb and an absolute path.
  // Adding "f" below turns the plain "link" into link/f, where the link has to be crossed.
  for (const char* refused : {"link/x", "link", "../x", "/tmp/x"}) {
    EXPECT_FALSE(make_folders_beneath(folder->get(), refused)) << refused;
    EXPECT_FALSE(create_file_beneath(folder->get(), fs::path(refused) / "f", O_WRONLY, 0666))
        << refused;
  }
  // A failed return alone would not show that nothing was made through the link before the
  // refusal.
  EXPECT_TRUE(fs::is_empty(outside));

  // A path given with a link is opened where the link leads, and named so.
  fs::create_directory_symlink(root, dir / "via-link");
  // The folder "made" does not exist beforehand, so open_folder creates it as well as opening it.
  const auto opened = open_folder(dir / "via-link" / "made");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->path, fs::canonical(root) / "made");
  EXPECT_TRUE(fs::is_directory(root / "made"));
}

TEST(BeneathRemoval, RemovesAnEntryByItsNameWithoutFollowingALink) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  const fs::path outside = dir / "outside";
  test::write_file(outside / "kept.txt", "k");
  test::write_file(root / "tree" / "sub" / "a.txt", "a");
  fs::create_directory_symlink(outside, root / "tree" / "sub" / "out");
  fs::create_directory_symlink(outside, root / "link");
  test::write_file(root / "file", "f");
  const auto folder = open_without_links(root, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(folder) << folder.error();

  EXPECT_TRUE(remove_entry(folder->get(), "tree", true));
  // The entry removed is the link itself. Its target keeps its contents, as it does for the link
  // inside tree.
  EXPECT_TRUE(remove_entry(folder->get(), "link", true));
  EXPECT_TRUE(remove_entry(folder->get(), "file", false));
  // A name that is already gone counts as removed.
  EXPECT_TRUE(remove_entry(folder->get(), "missing", true));
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(test::read_file(outside / "kept.txt"), "k");
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutOpenat2, Beneath, ::testing::Bool());

TEST(ResolvePath, TakesOutLinksAndRefusesEveryWayThroughProc) {
  test::TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_directory_symlink("/proc/self/cwd", dir / "to-proc");
  const fs::path real = fs::canonical(dir / "real");
  EXPECT_EQ(resolve_path(dir / "link" / "sub"), real / "sub");
  // Here "link" becomes real, the missing "new" is cancelled by "..", and the missing "x" is kept,
  // which gives real/sub/x.
  EXPECT_EQ(resolve_path(dir / "link" / "new" / ".." / "sub" / "x"), real / "sub" / "x");
  // The first path would lead back to the real folder, but it is refused for passing through
  // /proc. The length 4 keeps the zero byte inside the last string, which would otherwise end at
  // "/a".
  for (const fs::path& refused :
       {fs::path("/proc/self/root") / real.relative_path(), fs::path("/x/../proc/self/cwd"),
        dir / "to-proc" / "a", fs::path("relative/path"), fs::path(std::string("/a\0b", 4))}) {
    EXPECT_EQ(resolve_path(refused), std::nullopt) << refused;
  }
}

}  // namespace
}  // namespace quarn::files
