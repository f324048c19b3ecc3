/*
 * Walks small folder trees and compares each step with an expected list, covering order, depth
 * limits, symbolic links, errors and the status read for each entry. Two helpers turn a whole walk
 * into strings: walk_all includes the start and carries on after errors, while walk_below leaves
 * the start out, checks each entry against lstat and stops at the first error. Tests that change
 * the tree during a walk call next by hand, because the change must fall between a folder being
 * listed and being entered.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "quarn/common/files.hpp"
#include "quarn/common/walker.hpp"
#include "test_support.hpp"

namespace quarn::walker {
namespace {

namespace fs = std::filesystem;

// Anything that is neither folder, file nor link becomes 'o', such as the fifo made in a later
// test.
char type_letter(const Entry& e) {
  return e.is_directory() ? 'd' : e.is_file() ? 'f' : e.is_symlink() ? 'l' : 'o';
}

// Each step as "{relative path}|{depth}|{d,f,l,o}" or "error:{relative path}".
std::vector<std::string> walk_all(const fs::path& start, WalkOptions options = {}) {
  std::vector<std::string> out;
  Walker walker(start, options);
  // Two layers are tested: an empty optional ends the walk, while a filled one holds either an
  // entry or an error. An error alone doesn't end the loop.
  while (auto step = walker.next()) {
    if (!*step) {
      out.push_back("error:" + step->error().path.lexically_relative(start).string());
      continue;
    }
    out.push_back(step->value().path.lexically_relative(start).string() + "|" +
                  std::to_string(step->value().depth) + "|" + type_letter(step->value()));
  }
  return out;
}

TEST(Walker, StartFirstDepthFirstAndByteOrder) {
  test::TempDir dir;
  test::write_file(dir / "b/z.txt", "");
  test::write_file(dir / "b/a/deep.osu", "");
  test::write_file(dir / "B.txt", "");
  test::write_file(dir / "a", "");
  test::write_file(dir / "\xC3\xA9.txt", "");
  fs::create_directory(dir / "empty");
  // Names sort by byte value: B (0x42) comes before a (0x61), and the accented name starting with
  // 0xC3 comes last. What a folder holds follows it directly, so b/z.txt comes before empty.
  const std::vector<std::string> expected = {
      ".|0|d",       "B.txt|1|f", "a|1|f",
      "b|1|d",       "b/a|2|d",   "b/a/deep.osu|3|f",
      "b/z.txt|2|f", "empty|1|d", "\xC3\xA9.txt|1|f",
  };
  EXPECT_EQ(walk_all(dir.path()), expected);
}

TEST(Walker, DepthLimitStopsBelowTheLimit) {
  test::TempDir dir;
  test::write_file(dir / "1/2/3/file", "");
  test::write_file(dir / "1/top", "");
  // With a limit of 2 the folder 1/2 is still listed, but 1/2/3 would be at depth 3 and is left
  // out. A limit of 0 leaves the start alone.
  EXPECT_EQ(walk_all(dir.path(), {.max_depth = 2}),
            (std::vector<std::string>{".|0|d", "1|1|d", "1/2|2|d", "1/top|2|f"}));
  EXPECT_EQ(walk_all(dir.path(), {.max_depth = 0}), (std::vector<std::string>{".|0|d"}));
}

TEST(Walker, LinksBelowTheStartAreReportedNotFollowed) {
  test::TempDir dir;
  test::write_file(dir / "real/inner", "");
  fs::create_directory(dir / "walk");
  fs::create_directory_symlink(dir / "real", dir / "walk/linked");
  fs::create_symlink(dir / "real/inner", dir / "walk/file-link");
  EXPECT_EQ(walk_all(dir / "walk"),
            (std::vector<std::string>{".|0|d", "file-link|1|l", "linked|1|l"}));
  // The start folder itself is entered through its link, unless the options forbid it.
  EXPECT_EQ(walk_all(dir / "walk/linked"), (std::vector<std::string>{".|0|d", "inner|1|f"}));
  // With follow_start off, a start that is a link is reported as a link at depth 0 and the walk
  // ends there. A real folder is entered either way.
  EXPECT_EQ(walk_all(dir / "walk/linked", {.max_depth = std::nullopt, .follow_start = false}),
            (std::vector<std::string>{".|0|l"}));
  EXPECT_EQ(walk_all(dir / "real", {.max_depth = std::nullopt, .follow_start = false}),
            (std::vector<std::string>{".|0|d", "inner|1|f"}));
}

TEST(Walker, UnreadableFolderIsReportedAndSiblingsGoOn) {
  test::TempDir dir;
  test::write_file(dir / "a/inside", "");
  test::write_file(dir / "b/kept", "");
  Walker walker(dir.path());
  // The value call unwraps the optional, so the assertion tests whether the step holds an entry
  // rather than an error.
  ASSERT_TRUE(walker.next().value());  // the start folder
  auto a = walker.next();
  ASSERT_TRUE(a && *a);
  ASSERT_EQ(a->value().path, dir / "a");
  // The folder vanishes between being listed and being entered.
  fs::remove_all(dir / "a");
  // The failed entry comes as a second step for the same path: a was already given as a folder,
  // and now its opening fails. The walk then goes on with b.
  auto error = walker.next();
  ASSERT_TRUE(error && !*error);
  EXPECT_EQ(error->error().path, dir / "a");
  EXPECT_EQ(error->error().describe(), (dir / "a").string() + ": " + files::errno_text(ENOENT));
  std::vector<fs::path> rest;
  while (auto step = walker.next()) rest.push_back(step->value().path);
  EXPECT_EQ(rest, (std::vector<fs::path>{dir / "b", dir / "b/kept"}));
}

TEST(Walker, MissingStartIsOneError) {
  test::TempDir dir;
  Walker walker(dir / "missing");
  auto step = walker.next();
  ASSERT_TRUE(step && !*step);
  EXPECT_EQ(step->error().path, dir / "missing");
  // After the error for a missing start there is nothing left to give.
  EXPECT_FALSE(walker.next());
  // A start that is a plain file is no error when the start itself is yielded: it is the single
  // entry.
  test::write_file(dir / "plain", "");
  EXPECT_EQ(walk_all(dir / "plain"), (std::vector<std::string>{".|0|f"}));
}

// Each entry below the start as "{relative}|{depth}|{type}|{size}", its status checked against
// lstat; the first error ends the list as "error:{relative}:{errno text}".
std::vector<std::string> walk_below(const fs::path& start, std::optional<std::size_t> max_depth) {
  std::vector<std::string> out;
  Walker walker(
      start,
      {.max_depth = max_depth, .follow_start = true, .yield_start = false, .read_status = true});
  while (auto step = walker.next()) {
    if (!*step) {
      out.push_back("error:" + step->error().path.lexically_relative(start).string() + ":" +
                    step->error().message);
      // Stopping here keeps the result short: an expected error list has one element.
      break;
    }
    const Entry& e = step->value();
    struct stat st {};
    // The lstat call looks at a link itself, so for links the device, inode and time must be those
    // of the link, not of its target.
    EXPECT_EQ(::lstat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_EQ(e.device, st.st_dev) << e.path;
    EXPECT_EQ(e.inode, st.st_ino) << e.path;
    // Seconds are widened to 64 bits before the multiplication, then the nanoseconds are added: 2
    // s and 5 ns give 2000000005.
    EXPECT_EQ(e.modified_ns,
              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec)
        << e.path;
    EXPECT_EQ(e.path, start / e.relative);
    // Sizes are compared only for plain files, because the size of a folder or link depends on the
    // file system.
    out.push_back(e.relative.string() + "|" + std::to_string(e.depth) + "|" + type_letter(e) + "|" +
                  (e.is_file() ? std::to_string(e.size) : "-"));
  }
  return out;
}

TEST(Walker, BelowTheStartWithStatus) {
  test::TempDir dir;
  test::write_file(dir / "set/b.osu", "12345");
  test::write_file(dir / "set/a/deep/too-deep.png", "x");
  test::write_file(dir / "set/a/bg.png", "123");
  ASSERT_EQ(::mkfifo((dir / "set/pipe").c_str(), 0600), 0);
  fs::create_symlink(dir / "set/b.osu", dir / "set/link.osu");
  fs::create_directory_symlink(dir / "set", dir / "via-link");
  // The folder a/deep sits at the limit of 2 and is listed, while too-deep.png at depth 3 isn't.
  const std::vector<std::string> expected = {"a|1|d|-",     "a/bg.png|2|f|3", "a/deep|2|d|-",
                                             "b.osu|1|f|5", "link.osu|1|l|-", "pipe|1|o|-"};
  EXPECT_EQ(walk_below(dir / "set", 2), expected);
  // The start is entered through its link; what lies below never is.
  EXPECT_EQ(walk_below(dir / "via-link", 2), expected);
  // A limit of 0 allows only the start, which this walk doesn't yield, so nothing comes out.
  EXPECT_EQ(walk_below(dir / "set", 0), std::vector<std::string>{});
}

TEST(Walker, BelowAStartThatIsNoFolderIsOneError) {
  test::TempDir dir;
  test::write_file(dir / "plain", "");
  // Since the start isn't yielded, a plain file can't be the result as it is in walk_all, and
  // ENOTDIR is reported. The dot is the start's path relative to itself.
  EXPECT_EQ(walk_below(dir / "plain", std::nullopt),
            std::vector<std::string>{"error:.:" + files::errno_text(ENOTDIR)});
  EXPECT_EQ(walk_below(dir / "missing", std::nullopt),
            std::vector<std::string>{"error:.:" + files::errno_text(ENOENT)});
}

TEST(Walker, StatusWalkDoesNotEnterAFolderSwappedForALink) {
  test::TempDir dir;
  test::write_file(dir / "set/a/inside", "");
  test::write_file(dir / "elsewhere/secret", "");
  Walker walker(
      dir / "set",
      {.max_depth = std::nullopt, .follow_start = true, .yield_start = false, .read_status = true});
  auto a = walker.next();
  ASSERT_TRUE(a && *a);
  ASSERT_EQ(a->value().relative, "a");
  // The entry a was given as a real folder. Replacing it with a link now shows that the walker
  // doesn't rely on the type it saw earlier: the step fails, and the file secret is never reached.
  fs::remove_all(dir / "set/a");
  fs::create_directory_symlink(dir / "elsewhere", dir / "set/a");
  auto refused = walker.next();
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().path, dir / "set/a");
  EXPECT_FALSE(walker.next());
}

}  // namespace
}  // namespace quarn::walker
