/*
 * Builds client folders under a temporary home and checks which of them installation detection
 * picks. FakeHome has to exist before detection runs, since the search starts from environment
 * variables that it redirects. Tests then add folders step by step and detect again, so each call
 * shows what the latest addition changed. The last tests call the candidate list and the JSON
 * conversion directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quarn/library/discovery.hpp"
#include "scoped_env.hpp"
#include "test_support.hpp"

namespace quarn::discovery {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// A fake home with its own data folder, no Wine prefix variable and the user "player".
class FakeHome {
 public:
  FakeHome()
      : home_("HOME", dir_.path().c_str()),
        data_("XDG_DATA_HOME", (dir_ / ".local/share").c_str()),
        prefix_("WINEPREFIX", nullptr),
        username_("USERNAME", nullptr),
        user_("USER", "player") {}
  const fs::path& path() const { return dir_.path(); }
  fs::path operator/(const char* relative) const { return dir_ / relative; }
  // A lazer data folder: a folder with a client.realm file.
  fs::path make_lazer(const fs::path& folder) const {
    // Relies on write_file to create the missing parent folders, so callers can name a deep path
    // in one go.
    test::write_file(folder / "client.realm", "realm");
    return folder;
  }

 private:
  // Must stay the first member: the variables below are initialised from its path, and members are
  // destroyed in reverse order, so the folder outlives them.
  test::TempDir dir_;
  ScopedEnv home_, data_, prefix_, username_, user_;
};

TEST(Discovery, NothingInstalled) {
  FakeHome home;
  const OsuClientInstallations found = detect_osu_installations();
  EXPECT_EQ(found, OsuClientInstallations{});
  // Paths that weren't found appear as null rather than being left out, so a reader of the reply
  // can count on all four keys.
  EXPECT_EQ(to_json(found).value().dump(),
            R"({"stable_path":null,"stable_songs_path":null,"stable_skins_path":null,)"
            R"("lazer_path":null})");
}

TEST(Discovery, StableInsideTheWinePrefix) {
  FakeHome home;
  const fs::path local = home / ".wine/drive_c/users/player/AppData/Local";
  // An installation elsewhere is not found.
  fs::create_directories(home / "Games/osu!/Songs");
  EXPECT_FALSE(detect_osu_installations().stable_path);

  // The folder is accepted with only Skins inside; the missing Songs folder is reported as absent
  // and not guessed from the stable path.
  fs::create_directories(local / "osu!/Skins");
  OsuClientInstallations found = detect_osu_installations();
  EXPECT_EQ(found.stable_path, local / "osu!");
  EXPECT_EQ(found.stable_songs_path, std::nullopt);
  EXPECT_EQ(found.stable_skins_path, local / "osu!/Skins");

  // A moved Songs folder named by the current user's configuration file.
  fs::create_directories(home / "moved");
  // The user name is part of the file name, so "player" here has to match USER. The folder it
  // names lies outside the installation, where the default place could not find it.
  test::write_file(local / "osu!/osu!.player.cfg",
                   "BeatmapDirectory = " + (home / "moved").string() + "\n");
  EXPECT_EQ(detect_osu_installations().stable_songs_path, home / "moved");

  // $WINEPREFIX names the prefix; USERNAME comes before USER.
  const fs::path other = home / "prefixes/game/drive_c/users/win/AppData/Local/osu!";
  fs::create_directories(other / "Songs");
  // The first installation is still in place and USER still says "player", so finding the other
  // one shows that both variables take precedence. Its Songs path is its own, not the moved folder
  // from before.
  ScopedEnv prefix("WINEPREFIX", (home / "prefixes/game").c_str());
  ScopedEnv username("USERNAME", "win");
  found = detect_osu_installations();
  EXPECT_EQ(found.stable_path, other);
  EXPECT_EQ(found.stable_songs_path, other / "Songs");
  EXPECT_EQ(found.stable_skins_path, std::nullopt);
}

TEST(Discovery, ASpecialFileNamedLikeAConfigurationIsPassedOver) {
  FakeHome home;
  const fs::path stable = home / ".wine/drive_c/users/player/AppData/Local/osu!";
  fs::create_directories(stable / "Songs");
  // Opening a named pipe for reading normally blocks until a writer comes. Detection must pass it
  // by unopened, which sprung() checks, and use the default Songs folder.
  test::FifoTrap fifo(stable / "osu!.player.cfg");
  const OsuClientInstallations found = detect_osu_installations();
  EXPECT_EQ(found.stable_path, stable);
  EXPECT_EQ(found.stable_songs_path, stable / "Songs");
  EXPECT_FALSE(fifo.sprung());
}

TEST(Discovery, LazerAcceptsOnlyAFolderWithARealmFile) {
  FakeHome home;
  fs::create_directories(home / ".local/share/osu");
  EXPECT_FALSE(detect_osu_installations().lazer_path);
  // A directory of the right name doesn't count: client.realm has to be a file.
  fs::create_directories(home / ".local/share/osu/client.realm");
  EXPECT_FALSE(detect_osu_installations().lazer_path);
  const fs::path lazer = home.make_lazer(home / ".local/share/osu-lazer");
  EXPECT_EQ(detect_osu_installations().lazer_path, lazer);
  EXPECT_TRUE(is_lazer_data_directory(lazer));
}

TEST(Discovery, LazerCandidateOrder) {
  FakeHome home;
  // Candidates are added from the weakest to the strongest and the earlier ones stay, so each
  // detection proves that the newest outranks all those before it.
  home.make_lazer(home / ".local/share/osu-lazer");
  const fs::path steam =
      home.make_lazer(home /
                      ".steam/steam/steamapps/compatdata/123/pfx/drive_c/users/steamuser/"
                      "AppData/Local/osu");
  EXPECT_EQ(detect_osu_installations().lazer_path, steam);
  const fs::path bottle = home.make_lazer(
      home / ".local/share/bottles/bottles/Games/drive_c/users/player/AppData/Roaming/osu");
  EXPECT_EQ(detect_osu_installations().lazer_path, bottle);
  const fs::path wine = home.make_lazer(home / ".wine/drive_c/users/player/AppData/Local/osu");
  EXPECT_EQ(detect_osu_installations().lazer_path, wine);
  const fs::path native = home.make_lazer(home / "AppData/Roaming/osu");
  EXPECT_EQ(detect_osu_installations().lazer_path, native);
  // The prefix named by $WINEPREFIX comes before everything.
  const fs::path named = home.make_lazer(home / "named/drive_c/users/x/AppData/Roaming/osu");
  ScopedEnv prefix("WINEPREFIX", (home / "named").c_str());
  EXPECT_EQ(detect_osu_installations().lazer_path, named);
}

TEST(Discovery, PrefixUsersAreBoundedSortedAndNotLinks) {
  FakeHome home;
  const fs::path users = home / "prefix/drive_c/users";
  for (int i = 0; i < 130; ++i) {
    char name[8];
    // Zero padding makes byte order equal numeric order, so u127 is the 128th user and u128 the
    // 129th.
    std::snprintf(name, sizeof name, "u%03d", i);
    fs::create_directories(users / name);
  }
  // The 129th user in byte order is past the bound.
  home.make_lazer(users / "u128/AppData/Local/osu");
  // "A-link" sorts before "u000" in byte order, so if links were followed it would take the first
  // place in both lists below.
  fs::create_directory_symlink(users / "u128", users / "A-link");
  std::vector<fs::path> list;
  // 128 users with two candidates each, Roaming before Local, give 256. Most of these folders
  // don't exist: the list holds places to look, and whether a client is there is decided later.
  add_lazer_wine_prefix_candidates(home / "prefix", list);
  ASSERT_EQ(list.size(), 256u);
  EXPECT_EQ(list[0], users / "u000/AppData/Roaming/osu");
  EXPECT_EQ(list[1], users / "u000/AppData/Local/osu");
  EXPECT_EQ(list.back(), users / "u127/AppData/Local/osu");

  // All 130 folders come back, so the limit of 128 users belongs to the candidate search and not
  // to this listing.
  const auto children = child_directories(users);
  EXPECT_EQ(children.size(), 130u);
  EXPECT_EQ(children.front(), users / "u000");
  EXPECT_TRUE(child_directories(home / "missing").empty());
}

TEST(Discovery, CandidatesAreNotRepeated) {
  std::vector<fs::path> list;
  push_candidate(list, "/a/b");
  push_candidate(list, "/c");
  // Paths compare element by element, so the doubled slash makes no difference and the first
  // spelling is kept.
  push_candidate(list, "/a//b");
  EXPECT_EQ(list, (std::vector<fs::path>{"/a/b", "/c"}));
}

TEST(Discovery, InvalidUtf8PathFailsTheReply) {
  OsuClientInstallations found;
  found.lazer_path = fs::path("/home/\xFF/osu");
  // A Linux path may hold any bytes but JSON text must be UTF-8, so one such path fails the whole
  // reply instead of being dropped or altered.
  EXPECT_EQ(to_json(found).error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace quarn::discovery
