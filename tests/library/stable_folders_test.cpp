/*
 * Checks how a path becomes a display name and how a registered path is turned into its Songs and
 * Skins folders. The folder tests build an installation in a temporary directory, write
 * configuration files into it and compare the returned path. That path depends on the registered
 * path's last component, the BeatmapDirectory lines in matching files and, where several files
 * compete, on USERNAME and USER. If no file yields a value, the result is the Songs folder inside
 * the installation.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quarn/library/indexer_folders.hpp"
#include "scoped_env.hpp"
#include "test_support.hpp"

namespace quarn::indexer {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

TEST(DisplayName, FoldersKeepTheirWholeNameFilesLoseTheirExtension) {
  struct Case {
    const char* path;
    const char* folder;
    const char* file;
  };
  // For a file only the text after the last dot goes, so "file.tar.gz" becomes "file.tar" and "1
  // Mr. Smith" is cut to "1 Mr". A single leading dot starts no extension, and a trailing slash is
  // ignored. Paths without a usable last component, or with one that is not UTF-8, give "Unknown"
  // for both kinds.
  const Case cases[] = {
      {"/songs/123 Artist - Title", "123 Artist - Title", "123 Artist - Title"},
      {"/songs/1 Mr. Smith", "1 Mr. Smith", "1 Mr"},
      {"/skins/Skin v1.2", "Skin v1.2", "Skin v1"},
      {"/songs/file.tar.gz", "file.tar.gz", "file.tar"},
      {"/songs/.hidden", ".hidden", ".hidden"},
      {"/songs/name.", "name.", "name"},
      {"/songs/Set/", "Set", "Set"},
      {"/songs/A. B./", "A. B.", "A. B"},
      {"Songs", "Songs", "Songs"},
      {"", "Unknown", "Unknown"},
      {"/", "Unknown", "Unknown"},
      {"/songs/..", "Unknown", "Unknown"},
      {"/songs/bad\xFF.osu", "Unknown", "Unknown"},
      {"/songs/bad\xFF", "Unknown", "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_name(c.path, NameKind::folder), c.folder) << c.path;
    EXPECT_EQ(display_name(c.path, NameKind::file), c.file) << c.path;
  }
}

TEST(StableFolders, SongsAndSkinsFromTheRegisteredPathsName) {
  test::TempDir dir;
  // A path naming the Songs folder is used as it is, existing or not.
  EXPECT_EQ(stable_songs_directory(dir / "osu/sOnGs"), dir / "osu/sOnGs");
  // A Songs path leads to its sibling, not to a child: osu/SONGS gives osu/Skins.
  EXPECT_EQ(stable_skins_directory(dir / "osu/SONGS"), dir / "osu/Skins");
  EXPECT_EQ(stable_skins_directory(dir / "osu/skins"), dir / "osu/skins");
  // With neither name at the end, the path counts as the installation itself and Skins is
  // appended.
  EXPECT_EQ(stable_skins_directory(dir / "osu"), dir / "osu/Skins");
  // A Skins path resolves the Songs folder from its parent, configuration included.
  test::write_file(dir / "osu/osu!.alice.cfg", "BeatmapDirectory = /mnt/moved\n");
  EXPECT_EQ(stable_songs_directory(dir / "osu/Skins"), fs::path("/mnt/moved"));
  EXPECT_EQ(stable_songs_directory(dir / "bare"), dir / "bare/Songs");
}

TEST(StableFolders, ConfigurationValues) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;  // relative to the installation folder unless absolute
  };
  // An empty value and a relative one differ: after `""` the next line is still read and gives
  // "/n", while "Songs2" ends the file, so "/late" is not reached and the default Songs remains.
  const Case cases[] = {
      {"quoted", "BeatmapDirectory =  \" /data/my songs \"  \r\n", "/data/my songs"},
      {"key case and spaces", "  beatmapdirectory=/x/y\n", "/x/y"},
      {"only quotes moves to the next line", "BeatmapDirectory = \"\"\nBeatmapDirectory=/n\n",
       "/n"},
      {"relative ends the file", "BeatmapDirectory = Songs2\nBeatmapDirectory = /late\n", "Songs"},
      {"no key", "Skin = Default\n", "Songs"},
      {"absolute missing folder kept", "BeatmapDirectory=/does/not/exist", "/does/not/exist"},
      {"invalid bytes are replaced", "Skin=\xFF\nBeatmapDirectory=/ok\n", "/ok"},
  };
  for (const Case& c : cases) {
    // A new directory for each row, so a result can't come from another row's file.
    test::TempDir dir;
    test::write_file(dir / "osu!/osu!.player.cfg", c.content);
    const fs::path expected =
        c.expected.starts_with('/') ? fs::path(c.expected) : dir / "osu!" / c.expected;
    EXPECT_EQ(stable_songs_directory(dir / "osu!"), expected) << c.name;
  }
}

// "alice" sorts before "bob", so "/bob" can only come from the user name, not from the listing
// order.
TEST(StableFolders, CurrentUsersFileComesFirst) {
  test::TempDir dir;
  test::write_file(dir / "osu!/osu!.alice.cfg", "BeatmapDirectory=/alice\n");
  test::write_file(dir / "osu!/osu!.bob.cfg", "BeatmapDirectory=/bob\n");
  {
    ScopedEnv username("USERNAME", "bob");
    EXPECT_EQ(stable_songs_directory(dir / "osu!"), fs::path("/bob"));
  }
  {
    // With USERNAME cleared, USER supplies the name.
    ScopedEnv username("USERNAME", nullptr);
    ScopedEnv user("USER", "bob");
    EXPECT_EQ(stable_songs_directory(dir / "osu!"), fs::path("/bob"));
  }
  {
    // Without a user name the listing order (byte-wise) decides.
    ScopedEnv username("USERNAME", nullptr);
    ScopedEnv user("USER", nullptr);
    EXPECT_EQ(stable_songs_directory(dir / "osu!"), fs::path("/alice"));
  }
  {
    // The current user's relative value moves the search on to the next file.
    ScopedEnv username("USERNAME", "carol");
    test::write_file(dir / "osu!/osu!.carol.cfg", "BeatmapDirectory=Elsewhere\n");
    EXPECT_EQ(stable_songs_directory(dir / "osu!"), fs::path("/alice"));
  }
}

TEST(StableFolders, ConfigurationFilesThatArePassedOver) {
  test::TempDir dir;
  // Too large, and names that do not match "osu!.*.cfg"; the shared "osu!.cfg" does match.
  test::write_file(dir / "osu!/osu!.big.cfg",
                   "BeatmapDirectory=/big\n" + std::string(2'097'152, '#'));
  test::write_file(dir / "osu!/osu.other.cfg", "BeatmapDirectory=/other\n");
  test::write_file(dir / "osu!/osu!.user.cfg.bak", "BeatmapDirectory=/backup\n");
  // Both names are cleared so that the account running the test can't change the order.
  ScopedEnv username("USERNAME", nullptr);
  ScopedEnv user("USER", nullptr);
  EXPECT_EQ(stable_songs_directory(dir / "osu!"), dir / "osu!/Songs");
  // The file name is matched without regard to case. This is the only file that yields a value, so
  // the result moves from the default folder to "/shared".
  test::write_file(dir / "osu!/OSU!.CFG", "BeatmapDirectory=/shared\n");
  EXPECT_EQ(stable_songs_directory(dir / "osu!"), fs::path("/shared"));
}

TEST(StableFolders, ASpecialFileNamedLikeAConfigurationIsPassedOver) {
  test::TempDir dir;
  // The current user's file comes first, so it is read first.
  test::FifoTrap fifo(dir / "osu!/osu!.alice.cfg");
  test::write_file(dir / "osu!/osu!.bob.cfg", "BeatmapDirectory=/bob\n");
  ScopedEnv username("USERNAME", "alice");
  EXPECT_EQ(stable_songs_directory(dir / "osu!"), fs::path("/bob"));
  // The result "/bob" alone would not prove this, since a failed read of the FIFO would lead on to
  // bob's file as well.
  EXPECT_FALSE(fifo.sprung());
}

TEST(StableFolders, DriveLettersMapIntoTheWinePrefix) {
  test::TempDir dir;
  const fs::path prefix = dir / "prefix";
  // Only this folder is passed to the lookup, so the prefix has to be found from the drive_c part
  // of its path.
  const fs::path install = prefix / "drive_c/users/me/AppData/Local/osu!";
  fs::create_directories(install);
  fs::create_directories(dir / "external/Songs");
  fs::create_directories(prefix / "dosdevices");
  fs::create_directory_symlink(dir / "external", prefix / "dosdevices/e:");
  struct Case {
    const char* value;
    fs::path expected;
  };
  // The letter picks the root and backslashes become separators: "C:\Games\osu!\Songs" ends up
  // under drive_c, though no such folder exists there. "E:" finds the lower-case link, and the
  // expected path goes through the link instead of its target.
  const Case cases[] = {
      {"C:\\Games\\osu!\\Songs", prefix / "drive_c/Games/osu!/Songs"},
      {"c:/Beatmaps", prefix / "drive_c/Beatmaps"},
      {"E:\\Songs", prefix / "dosdevices/e:/Songs"},
      // No drive_q folder and no dosdevices link: this file yields nothing.
      {"Q:\\Songs", install / "Songs"},
  };
  for (const Case& c : cases) {
    test::write_file(install / "osu!.me.cfg", std::string("BeatmapDirectory=") + c.value + "\n");
    EXPECT_EQ(stable_songs_directory(install), c.expected) << c.value;
  }
}

}  // namespace
}  // namespace quarn::indexer
