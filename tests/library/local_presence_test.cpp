#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quarn/common/digest.hpp"
#include "quarn/library/local_presence.hpp"
#include "test_support.hpp"

namespace quarn {
namespace {

using library::compute_file_md5_bounded;
using library::PresenceDifficulty;

TEST(BoundedMd5, HashesUpToTheBoundAndRefusesMore) {
  test::TempDir dir;
  const std::string at_bound(library::PRESENCE_MD5_MAX_BYTES, 'x');
  test::write_file(dir / "at.osu", at_bound);
  test::write_file(dir / "over.osu", at_bound + "x");
  test::write_file(dir / "empty.osu", "");
  EXPECT_EQ(compute_file_md5_bounded(dir / "at.osu"), digest::md5_hex(at_bound));
  EXPECT_EQ(compute_file_md5_bounded(dir / "over.osu"), std::nullopt);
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
  if (::geteuid() != 0) {
    EXPECT_EQ(compute_file_md5_bounded(dir / "locked.osu"), std::nullopt);
  }
}

TEST(CanonicalMd5, TrimsLowerCasesAndRefusesMalformedTexts) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {md5, md5},
      {"  0123456789ABCDEF0123456789abcdef\t\n", md5},
      {md5.substr(1), std::nullopt},
      {md5 + "0", std::nullopt},
      {"g" + md5.substr(1), std::nullopt},
      {"0123456789abcdef 0123456789abcdef", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(library::canonical_md5(c.text), c.want) << c.text;
}

TEST(SelectionMatch, PathOrVersionIgnoringCaseOrASuffixAfterASlash) {
  const PresenceDifficulty d{"Artist - Song (Me) [Hard].osu", "Hard", std::nullopt};
  struct Case {
    std::string selection;
    bool want;
  } cases[] = {
      {"Artist - Song (Me) [Hard].osu", true},
      {"  artist - song (me) [HARD].OSU ", true},
      {"hard", true},
      {" Hard\t", true},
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

}  // namespace
}  // namespace quarn
