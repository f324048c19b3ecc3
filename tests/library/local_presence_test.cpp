/*
 * Checks whether the beatmap difficulties someone asks for are already on this machine, judged by
 * MD5. The first tests cover the parts: hashing a file up to a size bound, normalising MD5 texts
 * and matching a selection to a difficulty. The Presence tests then join them: an indexed row only
 * suggests a file, and the file itself must still hash to the wanted MD5. For lazer rows the file
 * is found by asking a fake companion, and only while the integration is switched on.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>

#include "fake_lazer.hpp"
#include "fresh_library.hpp"
#include "lazer_replies.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/lazer_opt_in.hpp"
#include "quarn/library/local_presence.hpp"
#include "test_support.hpp"

namespace quarn {
namespace {

using library::compute_file_md5_bounded;
using library::ShareDifficulty;

TEST(BoundedMd5, HashesUpToTheBoundAndRefusesMore) {
  test::TempDir dir;
  // Exactly the bound is still hashed; one byte more gives nothing instead of a hash of the first
  // part.
  const std::string at_bound(library::PRESENCE_MD5_MAX_BYTES, 'x');
  test::write_file(dir / "at.osu", at_bound);
  test::write_file(dir / "over.osu", at_bound + "x");
  test::write_file(dir / "empty.osu", "");
  EXPECT_EQ(compute_file_md5_bounded(dir / "at.osu"), digest::md5_hex(at_bound));
  EXPECT_EQ(compute_file_md5_bounded(dir / "over.osu"), std::nullopt);
  // This is the MD5 of zero bytes, so an empty file has a hash and is not treated as unreadable.
  EXPECT_EQ(compute_file_md5_bounded(dir / "empty.osu"), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(BoundedMd5, GivesNothingForWhatIsNoReadableRegularFile) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  test::write_file(dir / "locked.osu", "abc");
  std::filesystem::permissions(dir / "locked.osu", std::filesystem::perms::none);
  EXPECT_EQ(compute_file_md5_bounded(dir / "missing.osu"), std::nullopt);
  EXPECT_EQ(compute_file_md5_bounded(dir / "folder"), std::nullopt);
  // A FIFO would block a plain open forever.
  EXPECT_EQ(compute_file_md5_bounded(dir / "fifo"), std::nullopt);
  // Root may read a file whatever its permission bits say, so the check holds for ordinary users
  // only.
  if (::geteuid() != 0) {
    EXPECT_EQ(compute_file_md5_bounded(dir / "locked.osu"), std::nullopt);
  }
}

// A usable text has exactly 32 hex digits once the outer white space is gone. Space inside it is
// not removed, so two halves with a gap are refused.
TEST(CanonicalMd5, TrimsLowerCasesAndRefusesMalformedTexts) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {md5, md5},
      {"  0123456789ABCDEF0123456789abcdef\t\n", md5},
      {"\xE3\x80\x80" + md5 + "\xC2\xA0", md5},  // Unicode white space is trimmed too
      {md5.substr(1), std::nullopt},
      {md5 + "0", std::nullopt},
      {"g" + md5.substr(1), std::nullopt},
      {"0123456789abcdef 0123456789abcdef", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(library::canonical_md5(c.text), c.want) << c.text;
}

// The whole selection is trimmed and compared with path and version, ignoring case. Failing that,
// it may end in a slash followed by the path, so "Songs/123 Set/" before the file name matches,
// but "Songs" glued to it does not.
TEST(SelectionMatch, PathOrVersionIgnoringCaseOrASuffixAfterASlash) {
  const ShareDifficulty d{"Artist - Song (Me) [Hard].osu", "Hard", std::nullopt};
  struct Case {
    std::string selection;
    bool want;
  } cases[] = {
      {"Artist - Song (Me) [Hard].osu", true},
      {"  artist - song (me) [HARD].OSU ", true},
      {"hard", true},
      {" Hard\t", true},
      {"\xE2\x80\x83Hard\xE3\x80\x80", true},
      {"Insane", false},
      {"Songs/123 Set/Artist - Song (Me) [Hard].osu", true},
      {"/Artist - Song (Me) [Hard].osu", true},
      // The part after the slash is compared byte for byte.
      {"Songs/artist - song (me) [hard].osu", false},
      {"SongsArtist - Song (Me) [Hard].osu", false},
      {"Song (Me) [Hard].osu", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(library::selection_matches(c.selection, d), c.want) << c.selection;
  }
}

namespace fs = std::filesystem;

// The same two ids go into the indexed identifier and the companion's reply, which is how a row is
// tied to its set and difficulty.
constexpr const char* SET_ID = "6a3f0c62-1b7e-4d55-9a39-3c8a4b1f0e21";
constexpr const char* DIFF_ID = "0b8a9f3e-5c21-4e0f-8d6b-1f2a3c4d5e6f";

// One stable installation with two indexed difficulties and one lazer installation whose only
// difficulty lives in its file store; rows are written as a rescan would write them.
class Presence : public ::testing::Test {
 protected:
  // The order matters: the files must exist before their hashes mean anything, the installations
  // must be registered to get the ids the rows refer to, and the lazer identifier contains
  // lazer_id.
  void SetUp() override {
    stable_dir = lib.make_dir("stable");
    hard = stable_dir / "Songs" / "1 Set" / "Artist - Song (Me) [Hard].osu";
    insane = stable_dir / "Songs" / "1 Set" / "Artist - Song (Me) [Insane].osu";
    test::write_file(hard, "hard difficulty");
    test::write_file(insane, "insane difficulty");
    hard_md5 = digest::md5_hex("hard difficulty");
    insane_md5 = digest::md5_hex("insane difficulty");
    stable_id = library::register_installation(stable_dir.string(), "stable", "S").value().id;
    lazer_id = library::register_installation(lazer.root().string(), "lazer", "L").value().id;
    // The hash returned here names the file in the store and is kept apart from the MD5 that the
    // row and the wanted difficulty carry.
    lazer_hash = lazer.store("lazer difficulty");
    lazer_md5 = digest::md5_hex("lazer difficulty");
    add_row(stable_id, hard.string(), "Hard", hard_md5, "stable");
    add_row(stable_id, insane.string(), "Insane", insane_md5, "stable");
    add_row(lazer_id, lazer_identifier(), "Lazer", lazer_md5, "lazer");
  }

  // Lazer rows hold this composed text in place of a file path, so the installation, set and
  // difficulty can be read back from it.
  std::string lazer_identifier() const {
    return "lazer:install:" + std::to_string(lazer_id) + ":set:" + SET_ID + ":diff:" + DIFF_ID +
           ":lazer.osu";
  }

  // Inserts directly, without a scan, so a test can pair any path with any MD5, even one the file
  // no longer has.
  void add_row(std::int64_t id, const std::string& path, const std::string& version,
               const std::string& md5, const std::string& source) {
    auto db = library::connection().value();
    auto stmt =
        db.prepare(
              "INSERT INTO library_maps(installation_id,title,artist,creator,version,"
              "folder_name,osu_file_path,source,md5) VALUES(?1,'T','A','C',?2,'f',?3,?4,?5)")
            .value();
    stmt.bind(1, id).bind(2, version).bind(3, path).bind(4, source).bind(5, md5);
    ASSERT_TRUE(stmt.run());
  }

  json set_info(const std::string& md5) const {
    // The file list spells the name in capitals while the difficulty says "lazer.osu", so pairing
    // them has to ignore case. The storage path is a dummy: the content is found through its hash.
    return json{
        {"ok", true},
        {"beatmapSet",
         test::lazer_set(
             SET_ID, "T", 1,
             json::array({test::lazer_difficulty(DIFF_ID, "Lazer", "lazer.osu", md5)}),
             json::array(
                 {json{{"filename", "LAZER.OSU"}, {"hash", lazer_hash}, {"storagePath", "x"}}}))}};
  }

  // The title passed on is unlike the "T" of the rows, so a positive answer cannot come from the
  // title. An error yields false but also fails the test, so it cannot pass for a plain "not
  // present".
  bool check(const std::vector<ShareDifficulty>& wanted,
             const std::optional<std::vector<std::string>>& selection = std::nullopt) {
    auto result = library::is_beatmap_in_local_library("title", wanted, selection);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(false);
  }

  // Has to stay the first member: it redirects the data folder, supplies the folder that "lazer"
  // is built from, and is destroyed last.
  test::FreshLibrary lib;
  test::FakeCompanion companion;
  test::FakeLazerFolder lazer{lib.make_dir("lazer")};
  fs::path stable_dir, hard, insane;
  std::string hard_md5, insane_md5, lazer_hash, lazer_md5;
  std::int64_t stable_id = 0, lazer_id = 0;
};

std::string upper(std::string text) {
  // The cast is needed because toupper is undefined for negative char values other than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(Presence, StableTable) {
  const ShareDifficulty h{"Artist - Song (Me) [Hard].osu", "Hard", hard_md5};
  const ShareDifficulty i{"Artist - Song (Me) [Insane].osu", "Insane", insane_md5};
  const ShareDifficulty h_upper{h.path, h.version, "  " + upper(hard_md5) + "\n"};
  // Shares the version "Hard" with the present difficulty but has an MD5 no row carries. Selecting
  // "Hard" therefore picks both and fails, while selecting by path picks the present one alone and
  // succeeds.
  const ShareDifficulty unknown{"x.osu", "Hard", std::string(32, 'a')};
  const ShareDifficulty no_md5{"y.osu", "Easy", std::nullopt};
  const ShareDifficulty short_md5{"z.osu", "Normal", hard_md5.substr(1)};
  using Sel = std::optional<std::vector<std::string>>;
  // Every selected difficulty must be proven, or all of them when there is no selection. Choosing
  // none, whether from an empty list, an empty selection or one that matches nothing, counts as
  // not present.
  struct Case {
    const char* name;
    std::vector<ShareDifficulty> difficulties;
    Sel selection;
    bool want;
  } cases[] = {
      {"every difficulty present", {h, i}, std::nullopt, true},
      {"no difficulties", {}, std::nullopt, false},
      {"no difficulties, with a selection", {}, Sel({"Hard"}), false},
      {"one unknown MD5 among them", {h, unknown}, std::nullopt, false},
      {"a difficulty without MD5", {h, no_md5}, std::nullopt, false},
      {"an MD5 one digit short", {short_md5}, std::nullopt, false},
      {"MD5 in capitals with white space", {h_upper}, std::nullopt, true},
      {"selection picks the present one", {h, unknown}, Sel({h.path}), true},
      {"selection by version, ignoring case", {i, no_md5}, Sel({"insane"}), true},
      {"selection by folder and path", {i, unknown}, Sel({"Songs/1 Set/" + i.path}), true},
      {"selection names a version two difficulties share", {h, unknown}, Sel({"Hard"}), false},
      {"selection names nothing", {h}, Sel({"Expert"}), false},
      {"empty selection", {h}, Sel(std::vector<std::string>{}), false},
      {"blank selection text", {h}, Sel({"  "}), false},
      {"one difficulty chosen by path and by version", {h, i}, Sel({h.path, "hard "}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.difficulties, c.selection), c.want) << c.name;
  // Questions that stable rows can settle must not start the companion.
  EXPECT_TRUE(companion.calls().empty());
}

TEST_F(Presence, StableFileMustStillHashToTheWantedMd5) {
  const ShareDifficulty h{"Artist - Song (Me) [Hard].osu", "Hard", hard_md5};
  ASSERT_TRUE(check({h}));
  // The row still carries the old MD5, so the negative answer can only come from hashing the file
  // again.
  test::write_file(hard, "edited after the rescan");
  EXPECT_FALSE(check({h}));
  fs::remove(hard);
  EXPECT_FALSE(check({h}));
  // A second row with the same MD5 may still prove it.
  const auto copy = stable_dir / "Songs" / "2 Copy" / "copy.osu";
  test::write_file(copy, "hard difficulty");
  // The first row's file is missing by now, so the search must go on to the next row with the same
  // MD5.
  add_row(stable_id, copy.string(), "Hard copy", hard_md5, "stable");
  EXPECT_TRUE(check({h}));
  // Rows of an installation whose folder vanished are skipped by the live check.
  fs::remove_all(stable_dir);
  EXPECT_FALSE(check({h}));
}

TEST_F(Presence, LazerDifficultyIsHashedInTheFileStore) {
  const ShareDifficulty l{"lazer.osu", "Lazer", lazer_md5};
  // The reply names the same MD5 as the row, but the answer still depends on the bytes in the
  // store, as the damaged file below shows.
  companion.reply("set-info", set_info(lazer_md5));
  ASSERT_TRUE(library::set_lazer_opt_in(true));
  EXPECT_TRUE(check({l}));
  const auto calls = companion.calls();
  // One wanted difficulty costs one companion call, and the set id in it was taken from the stored
  // identifier.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.at(0), "set-info");
  EXPECT_EQ(calls[0].args.back(), SET_ID);

  // A stored file that no longer hashes to the MD5 proves nothing.
  test::write_file(lazer.stored_path(lazer_hash), "damaged");
  EXPECT_FALSE(check({l}));
}

TEST_F(Presence, LazerIsNotReadWhileIntegrationIsOff) {
  const ShareDifficulty l{"lazer.osu", "Lazer", lazer_md5};
  // A good reply is ready, so the negative answer is due to the switch, and the empty call list
  // shows that the companion was not even asked.
  companion.reply("set-info", set_info(lazer_md5));
  ASSERT_TRUE(library::set_lazer_opt_in(false));
  EXPECT_FALSE(check({l}));
  EXPECT_TRUE(companion.calls().empty());
}

TEST_F(Presence, LazerRowTheCompanionCannotFindIsSkipped) {
  const ShareDifficulty l{"lazer.osu", "Lazer", lazer_md5};
  // A successful reply without a set means the companion does not know it; the check reports "not
  // present" rather than an error.
  companion.reply("set-info", json{{"ok", true}, {"beatmapSet", nullptr}});
  ASSERT_TRUE(library::set_lazer_opt_in(true));
  EXPECT_FALSE(check({l}));
  const auto copy = stable_dir / "Songs" / "3 Export" / "lazer.osu";
  test::write_file(copy, "lazer difficulty");
  // The lazer row still comes up empty, so this shows that skipping it does not end the search: a
  // stable copy with the same MD5 is proof enough.
  add_row(stable_id, copy.string(), "Lazer", lazer_md5, "stable");
  EXPECT_TRUE(check({l}));
}

}  // namespace
}  // namespace quarn
