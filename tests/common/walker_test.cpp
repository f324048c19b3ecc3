#include <gtest/gtest.h>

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

// Each step as "{relative path}|{depth}|{d,f,l,o}" or "error:{relative path}".
std::vector<std::string> walk_all(const fs::path& start, WalkOptions options = {}) {
  std::vector<std::string> out;
  Walker walker(start, options);
  while (auto step = walker.next()) {
    if (!*step) {
      out.push_back("error:" + step->error().path.lexically_relative(start).string());
      continue;
    }
    const char type = step->value().is_directory() ? 'd'
                      : step->value().is_file()    ? 'f'
                      : step->value().is_symlink() ? 'l'
                                                   : 'o';
    out.push_back(step->value().path.lexically_relative(start).string() + "|" +
                  std::to_string(step->value().depth) + "|" + type);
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
  ASSERT_TRUE(walker.next().value());  // the start folder
  auto a = walker.next();
  ASSERT_TRUE(a && *a);
  ASSERT_EQ(a->value().path, dir / "a");
  // The folder vanishes between being listed and being entered.
  fs::remove_all(dir / "a");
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
  EXPECT_FALSE(walker.next());
  test::write_file(dir / "plain", "");
  EXPECT_EQ(walk_all(dir / "plain"), (std::vector<std::string>{".|0|f"}));
}

}  // namespace
}  // namespace quarn::walker
