#include <gtest/gtest.h>

#include <sys/stat.h>

#include "quarn/common/files.hpp"
#include "test_support.hpp"

namespace quarn::files {
namespace {

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporary) {
  test::TempDir dir;
  test::write_file(dir / "target", "old");
  ASSERT_TRUE(write_file_atomic(dir / "target", "new"));
  EXPECT_EQ(test::read_file(dir / "target"), "new");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Files, ExclusiveWriteRefusesExisting) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_exclusive(dir / "a", "1"));
  EXPECT_FALSE(write_file_exclusive(dir / "a", "2"));
  EXPECT_EQ(test::read_file(dir / "a"), "1");
}

TEST(Files, PrivateDirIsExclusiveAnd0700) {
  test::TempDir dir;
  ASSERT_TRUE(create_private_dir(dir / "p"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(create_private_dir(dir / "p"));
}

TEST(Files, RenameNoReplaceKeepsExistingTarget) {
  test::TempDir dir;
  test::write_file(dir / "a", "a");
  test::write_file(dir / "b", "b");
  EXPECT_FALSE(rename_no_replace(dir / "a", dir / "b"));
  EXPECT_EQ(test::read_file(dir / "b"), "b");
  EXPECT_TRUE(rename_no_replace(dir / "a", dir / "c"));
}

TEST(Files, ReadFileCapAndIdentity) {
  test::TempDir dir;
  test::write_file(dir / "f", "12345");
  EXPECT_EQ(read_file(dir / "f", 5).value(), "12345");
  EXPECT_FALSE(read_file(dir / "f", 4));
  EXPECT_EQ(read_file(dir / "f", 4).error().kind(), ErrorKind::too_large);
  EXPECT_EQ(read_file(dir / "missing", 4).error().kind(), ErrorKind::failed);
  std::filesystem::create_hard_link(dir / "f", dir / "g");
  EXPECT_EQ(file_identity(dir / "f").value(), file_identity(dir / "g").value());
}

TEST(Files, ReadFileRefusesAnythingButARegularFile) {
  test::TempDir dir;
  test::FifoTrap fifo(dir / "fifo");
  std::filesystem::create_directory(dir / "folder");
  for (const auto& path : {dir / "fifo", dir / "folder"}) {
    const auto read = read_file(path, 100);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error(), "not a regular file") << path;
  }
  EXPECT_FALSE(fifo.sprung());
}

}  // namespace
}  // namespace quarn::files
