/*
 * Checks that a fingerprint read from a file carries its size, its modification time in
 * nanoseconds and a device:inode identity, and that comparing two of them reveals a touched or
 * replaced file. The file tests build their inputs in a temporary folder and pin the compared
 * times with set_mtime, so no result depends on the clock. The last two tests cover the decimal
 * text form of 128-bit integers, from zero over the 64-bit edges to both 128-bit limits.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "quarn/library/indexer_fingerprint.hpp"
#include "test_support.hpp"

namespace quarn::indexer {
namespace {

namespace fs = std::filesystem;

// A failed assertion here returns from this helper alone: the test is marked failed, but its
// caller runs on.
void set_mtime(const fs::path& path, long seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Fingerprint, ReadsSizeTimeAndIdentity) {
  test::TempDir dir;
  test::write_file(dir / "a.osu", "12345");
  set_mtime(dir / "a.osu", 1'700'000'000, 123'456'789);
  const auto fp = FileFingerprint::read(dir / "a.osu");
  ASSERT_TRUE(fp) << fp.error();
  EXPECT_EQ(fp->size, 5u);
  // The seconds are widened before the multiplication; the expected value is 1700000000123456789,
  // so dropping the nanosecond part would fail.
  EXPECT_TRUE(fp->modified_ns ==
              static_cast<__int128>(1'700'000'000) * 1'000'000'000 + 123'456'789);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.osu").c_str(), &st), 0);
  EXPECT_EQ(fp->file_identity, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
}

TEST(Fingerprint, UnchangedTouchedAndReplaced) {
  test::TempDir dir;
  const fs::path file = dir / "a.osu";
  test::write_file(file, "content");
  set_mtime(file, 1'600'000'000, 0);
  const FileFingerprint first = FileFingerprint::read(file).value();
  EXPECT_EQ(FileFingerprint::read(file).value(), first);

  set_mtime(file, 1'600'000'001, 0);
  const FileFingerprint touched = FileFingerprint::read(file).value();
  // One second of difference in the time is enough, while the inode stays because the same file
  // was changed in place.
  EXPECT_NE(touched, first);
  EXPECT_EQ(touched.file_identity, first.file_identity);

  // Same size and time, but a new file under the old name.
  test::write_file(dir / "other", "CONTENT");
  set_mtime(dir / "other", 1'600'000'000, 0);
  const FileFingerprint other = FileFingerprint::read(dir / "other").value();
  // The rename carries the inode of "other" over to the old name. Both texts are 7 bytes long and
  // both times are equal, so the identity alone tells the two files apart.
  fs::rename(dir / "other", file);
  const FileFingerprint replaced = FileFingerprint::read(file).value();
  EXPECT_EQ(replaced.size, first.size);
  EXPECT_TRUE(replaced.modified_ns == first.modified_ns);
  EXPECT_EQ(replaced.file_identity, other.file_identity);
  EXPECT_NE(replaced, first);
}

TEST(Fingerprint, EqualityTreatsAbsentIdentitiesAlike) {
  const FileFingerprint a{5, 10, std::nullopt};
  EXPECT_EQ(a, (FileFingerprint{5, 10, std::nullopt}));
  EXPECT_NE(a, (FileFingerprint{5, 10, "1:2"}));
}

TEST(Fingerprint, RefusesWhatIsNotARegularFile) {
  test::TempDir dir;
  test::write_file(dir / "real.osu", "x");
  // The link's target is a regular file, so the refusal shows that the link itself is judged, not
  // what it points to.
  fs::create_symlink(dir / "real.osu", dir / "link.osu");
  fs::create_directory(dir / "folder.osu");
  // No writer ever opens this pipe, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.osu").c_str(), 0600), 0);
  for (const char* name : {"link.osu", "folder.osu", "pipe.osu"}) {
    const auto fp = FileFingerprint::read(dir / name);
    ASSERT_FALSE(fp) << name;
    EXPECT_EQ(fp.error(), "candidate is not a regular file");
  }
  EXPECT_FALSE(FileFingerprint::read(dir / "missing.osu"));
  set_mtime(dir / "real.osu", -10, 0);
  EXPECT_EQ(FileFingerprint::read(dir / "real.osu").error(),
            "file modification time predates the Unix epoch");
}

TEST(Fingerprint, DecimalTextRoundTrip) {
  // 2^127 fits only the unsigned type, so the shift is done there and 1 subtracted before casting
  // back. The minimum is then reached as -max - 1, since its own magnitude does not fit.
  const __int128 max = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
  const __int128 min = -max - 1;
  for (const __int128 value : {static_cast<__int128>(0), static_cast<__int128>(-42),
                               static_cast<__int128>(1'700'000'000'123'456'789), max, min}) {
    EXPECT_TRUE(parse_i128(format_i128(value)).value() == value) << format_i128(value);
  }
  EXPECT_EQ(format_i128(min), "-170141183460469231731687303715884105728");
  EXPECT_TRUE(parse_i128("+17").value() == 17);
  // The last text is 2^127, one above the maximum; the same digits are valid only with a minus
  // sign.
  for (const char* bad : {"", "-", "1e5", " 1", "170141183460469231731687303715884105728"}) {
    EXPECT_FALSE(parse_i128(bad)) << bad;
  }
}

TEST(Fingerprint, DecimalTextAcrossTheSixtyFourBitEdges) {
  // Holding the limits in 128 bits lets top + 1 and bottom - 1 step past the 64-bit range without
  // overflow.
  const __int128 top = INT64_MAX, bottom = INT64_MIN;
  const __int128 unsigned_top = UINT64_MAX;
  const std::pair<__int128, std::string> cases[] = {
      {top, "9223372036854775807"},
      {top + 1, "9223372036854775808"},
      {bottom, "-9223372036854775808"},
      {bottom - 1, "-9223372036854775809"},
      {unsigned_top, "18446744073709551615"},
      {unsigned_top + 1, "18446744073709551616"},
      {-unsigned_top - 1, "-18446744073709551616"},
      {unsigned_top * 10 + 7, "184467440737095516157"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_i128(value), text);
    I128Digits digits;
    // The overload that takes an I128Digits must agree with the one that does not.
    EXPECT_EQ(format_i128(value, digits), text);
  }
}

}  // namespace
}  // namespace quarn::indexer
