/*
 * Checks the names given to temporary entries and the lifetime of the entries themselves. Names
 * are built by make and read back by maker_of, which tells who made them; create_folder and
 * create_file then put entries on disk under such names, and the last test follows files::TempDir
 * and files::TempFile to the end of their scope. The process id and the sequence number tie the
 * parts together: expected names are spelled out from getpid and a chosen seq.
 */
#include "quarn/common/temp_names.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "test_support.hpp"

namespace quarn::temp_names {
namespace {
namespace fs = std::filesystem;

// A new open is needed here: flock locks belong to the open file description, so a second one
// conflicts even inside the same process. LOCK_NB makes a held lock fail at once instead of
// waiting. A path that can't be opened also gives false.
bool lock_is_free(const fs::path& path) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// Every form reads back what it made, and only its own names.
TEST(TempNames, EveryFormRecognisesTheNamesItMakes) {
  // The sequence number is the largest 64-bit value, so adding one to its last digit already
  // leaves the range.
  const Fields fields{.id12 = "ABCDEF123456",
                      .name = "Song.osz",
                      .extension = "osk",
                      .seq = 18446744073709551615u,
                      .ns = 0};
  const std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
  struct Case {
    Form form;
    std::string made;
    bool has_pid;
  } cases[] = {
      {Form::download_archive,
       ".tolvek-ABCDEF123456-" + std::to_string(pid) + "-0-18446744073709551615.osk", true},
      {Form::subset_archive, ".tolvek-subset-ABCDEF123456-18446744073709551615.osz", false},
      {Form::stable_map, ".tolvek-map-" + std::to_string(pid) + "-18446744073709551615", true},
      {Form::import_part, ".Song.osz." + std::to_string(pid) + "-18446744073709551615.tolvek-part",
       true},
      {Form::sibling, ".Song.osz." + std::to_string(pid) + ".18446744073709551615.tmp", true},
      {Form::share_stage, "tolvek-import-" + std::to_string(pid) + "-18446744073709551615-XXXXXX",
       true},
  };
  for (const auto& c : cases) {
    const std::string made = make(c.form, fields);
    EXPECT_EQ(made, c.made);
    std::string named = made;
    // The share_stage name ends in six X characters, as a mkdtemp template does; filling them
    // gives the name as it would stand on disk.
    if (named.ends_with("XXXXXX")) named.replace(named.size() - 6, 6, "Ab12Cd");
    // Zero means the name fits the form but carries no process id; nullopt means it doesn't fit at
    // all.
    EXPECT_EQ(maker_of(named, c.form), c.has_pid ? pid : 0) << named;
    // Nothing of another form, nothing with a number one past its range.
    EXPECT_EQ(maker_of(named, c.form == Form::stable_map ? Form::stable_skin : Form::stable_map),
              std::nullopt)
        << named;
    std::string past = named;
    past.replace(past.find("18446744073709551615"), 20, "18446744073709551616");
    EXPECT_EQ(maker_of(past, c.form), std::nullopt) << past;
  }
}

// A taken name gives way to the next number; the entry made is locked until its descriptor
// closes, and a name that stays taken ends in the given message.
TEST(TempNames, CreationSkipsTakenNamesAndHoldsTheLock) {
  test::TempDir dir;
  const std::string pid = std::to_string(::getpid());
  // A folder takes number 5 and a plain file number 6, so next runs twice and the new folder gets
  // 7.
  fs::create_directory(dir / (".tolvek-map-" + pid + "-5"));
  test::write_file(dir / (".tolvek-map-" + pid + "-6"), "a file");
  const auto next = [](Fields& f) { ++f.seq; };
  auto made = create_folder(dir.path(), Form::stable_map, {.seq = 5}, next);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path, dir / (".tolvek-map-" + pid + "-7"));
  EXPECT_EQ(fs::status(made->path).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(lock_is_free(made->path));
  made->fd.reset();
  EXPECT_TRUE(lock_is_free(made->path));

  auto file = create_file(dir.path(), Form::sibling, {.name = "x", .seq = 1}, next, 0600);
  ASSERT_TRUE(file) << file.error();
  EXPECT_FALSE(lock_is_free(file->path));

  // Starting again at 5 with a limit of 2, both candidates are taken.
  const auto exhausted =
      create_folder(dir.path(), Form::stable_map, {.seq = 5}, next, {2, "No name left"});
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "No name left");
  // A missing parent folder is reported as its own errno text, not as a taken name.
  const auto missing = create_file(dir / "missing", Form::sibling, {.name = "x"}, next);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), files::errno_text(ENOENT));
}

// What a temporary folder or file leaves: nothing, unless it was kept.
TEST(TempNames, TemporaryEntriesGoUnlessKept) {
  test::TempDir dir;
  {
    files::TempDir gone(dir / "gone");
    test::write_file(dir / "gone" / "inside", "x");
    files::TempDir kept(dir / "kept");
    fs::create_directory(dir / "kept");
    kept.keep();
    files::TempFile file(dir / "file");
    test::write_file(dir / "file", "x");
    // After the move only the new object owns the path: remove on the old one succeeds and leaves
    // the file, which goes when the block ends.
    files::TempFile moved = std::move(file);
    EXPECT_TRUE(file.remove());
    EXPECT_TRUE(fs::exists(dir / "file"));
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace quarn::temp_names
