/*
 * Checks the file helpers against real files in a temporary directory that each test makes for
 * itself, so no test relies on another's leftovers. Ordinary contents are planted and read back
 * through the test support helpers, which keeps the function under test from vouching for itself.
 * Refusals are checked twice where it matters: by the returned error, and by what is still on disk
 * afterwards. The last test leaves the directory for a pipe, where a second thread must drain what
 * the writer puts in.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  // The iterator leaves out "." and "..", so a count of 1 means the target alone is there and no
  // temporary stayed beside it.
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
  // The mask drops the file type bits that st_mode also carries, leaving just the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(create_private_dir(dir / "p"));
}

TEST(Files, RenameNoReplaceKeepsExistingTarget) {
  test::TempDir dir;
  test::write_file(dir / "a", "a");
  test::write_file(dir / "b", "b");
  EXPECT_FALSE(rename_no_replace(dir / "a", dir / "b"));
  EXPECT_EQ(test::read_file(dir / "b"), "b");
  // This also proves that the refused rename left its source in place, since "a" must still exist
  // to be moved to the free name.
  EXPECT_TRUE(rename_no_replace(dir / "a", dir / "c"));
}

TEST(Files, ReadFileCapAndIdentity) {
  test::TempDir dir;
  test::write_file(dir / "f", "12345");
  // The cap is inclusive: five bytes pass a cap of 5 and fail a cap of 4, with a kind that tells
  // too large from a missing file.
  EXPECT_EQ(read_file(dir / "f", 5).value(), "12345");
  EXPECT_FALSE(read_file(dir / "f", 4));
  EXPECT_EQ(read_file(dir / "f", 4).error().kind(), ErrorKind::too_large);
  EXPECT_EQ(read_file(dir / "missing", 4).error().kind(), ErrorKind::failed);
  // A hard link is a second name for the same inode, so identity has to follow the file and not
  // its path.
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
  // Opening a FIFO can block or disturb its other end, so the right error text is not enough and
  // the trap must be untouched as well.
  EXPECT_FALSE(fifo.sprung());
}

TEST(Files, SortedEntriesAreInNameByteOrderWithTheirTypes) {
  test::TempDir dir;
  for (const char* name : {"b", "B", "a", "\xc3\xa9", "10", "9"}) test::write_file(dir / name, "x");
  std::filesystem::create_directory(dir / "sub");
  const auto entries = sorted_entries(dir.path());
  ASSERT_TRUE(entries) << entries.error();
  std::vector<std::string> names;
  for (const auto& entry : *entries) names.push_back(entry.name);
  // Bytes compare as unsigned values: "10" comes before "9" because '1' is below '9', capitals
  // precede small letters, and the lead byte 0xC3 sorts after all ASCII.
  EXPECT_EQ(names, (std::vector<std::string>{"10", "9", "B", "a", "b", "sub", "\xc3\xa9"}));
  const unsigned char sub_type = entries->at(5).type;
  // Some file systems do not report a type with the directory entry, so DT_UNKNOWN has to be
  // accepted too.
  EXPECT_TRUE(sub_type == DT_DIR || sub_type == DT_UNKNOWN);

  EXPECT_EQ(sorted_entries(dir / "gone").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(sorted_entries(dir / "a").error(), "Not a directory (os error 20)");
}

#ifdef QUARN_TEST_BUILD
// The caller chooses whether an entry that cannot be read fails the listing or is left out,
// and how many such entries in a row end it.
TEST(Files, SortedEntriesFailOrSkipUnreadableEntries) {
  test::TempDir dir;
  constexpr int COUNT = 6;
  for (int i = 0; i < COUNT; ++i) test::write_file(dir / std::to_string(i), "x");
  struct Case {
    int ends_after;
    int unreadable;
    std::optional<std::size_t> listed;  // nullopt: the listing fails
  };
  // With a limit of 0 one unreadable entry fails the listing. With 3, two in a row are skipped and
  // 6 - 2 = 4 remain; with 2, the second one reaches the limit and ends the listing while it is
  // still empty, yet without an error.
  for (const Case& c : std::vector<Case>{{0, 0, COUNT},
                                         {0, 1, std::nullopt},
                                         {16, 3, COUNT - 3},
                                         {3, 2, COUNT - 2},
                                         {2, 2, 0},
                                         {1, 1, 0},
                                         {16, COUNT, 0}}) {
    std::atomic<int> unreadable{c.unreadable};
    ListingOptions options;
    options.unreadable_ends_after = c.ends_after;
    options.unreadable_entries_for_tests = &unreadable;
    const auto entries = sorted_entries(dir.path(), options);
    if (!c.listed) {
      EXPECT_EQ(entries.error(), "Input/output error (os error 5)") << c.ends_after;
    } else {
      ASSERT_TRUE(entries) << entries.error();
      EXPECT_EQ(entries->size(), *c.listed) << c.ends_after << " " << c.unreadable;
    }
  }
}
#endif

TEST(Files, WriteAllGoesOnAfterShortWritesAndGivesTheSystemsText) {
  // A pipe takes far less than this per write, so the writer sees short writes.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  files::Fd read_end(ends[0]);
  files::Fd write_end(ends[1]);
  const std::string bytes(1 << 20, 'q');
  std::string received;
  // The reader must run alongside the writer: with nobody draining it, the pipe would fill and a
  // blocking write would never return.
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const Status written = files::write_all(write_end.get(), bytes);
  // Close before joining, because read returns 0 only once the write end is closed. The assertion
  // on the result waits until after the join, since returning early with a joinable thread would
  // terminate the program.
  write_end.reset();
  reader.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_EQ(received, bytes);

  test::TempDir dir;
  test::write_file(dir / "read-only", "");
  // Writing to a descriptor opened only for reading fails with EBADF, which gives a predictable
  // system error to compare.
  files::Fd read_only(::open((dir / "read-only").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only);
  const Status refused = files::write_all(read_only.get(), "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), files::errno_text(EBADF));
}

}  // namespace

}  // namespace quarn::files
