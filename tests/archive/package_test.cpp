/*
 * These tests run the packaging, export and validation functions on real files in temporary
 * folders and check the archive or the exact error text that comes back. Folders are packaged by
 * `package_local_folder`; `export_local_content` either does that and validates the result or
 * copies an existing archive. Much of the checking is about what a failed call leaves behind: no
 * temporary file, no half-made output, and an earlier file at the destination unchanged.
 * `entry_names` reads an archive back in its own order, and `leftovers` looks for temporary files.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "oracle.hpp"
#include "quarn/archive/difficulties.hpp"
#include "quarn/archive/files_io.hpp"
#include "quarn/archive/package.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/archive/zip.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "raw_zip.hpp"
#include "test_support.hpp"

namespace quarn::archive {
namespace {
namespace fs = std::filesystem;

const std::string OSU = "osu file format v14\n[Metadata]\nVersion:Hard\n";

// Names come back in archive order, not sorted, so tests can check the order in which files were
// packed.
std::vector<std::string> entry_names(const fs::path& archive) {
  files::Fd fd(::open(archive.c_str(), O_RDONLY));
  auto reader = zip::Reader::open(fd.get(), fs::file_size(archive));
  std::vector<std::string> names;
  // An archive that cannot be opened gives an empty list, so the caller's comparison fails instead
  // of the helper crashing.
  if (!reader) return names;
  for (std::uint64_t i = 0; i < reader->entry_count(); ++i)
    names.push_back(reader->next_entry()->name);
  return names;
}

// Names in a folder that a failed call might have left behind.
std::vector<std::string> leftovers(const fs::path& folder) {
  // The search covers the folder itself and not its subfolders, so the tests write their outputs
  // directly into the temporary folder they pass here.
  std::vector<std::string> out;
  for (const auto& item : fs::directory_iterator(folder)) {
    const auto name = item.path().filename().string();
    if (name.starts_with(".tolvek-")) out.push_back(name);
  }
  return out;
}

// Three files, one of them in a subfolder, which is the entry count the export test expects for a
// whole folder.
void make_beatmap_folder(const fs::path& folder) {
  test::write_file(folder / "Hard.osu", OSU);
  test::write_file(folder / "audio.mp3", std::string(5000, 'a'));
  test::write_file(folder / "sb" / "bg.png", "png");
}

TEST(PackageLocalFolder, WritesEveryFileInWalkOrder) {
  test::TempDir dir;
  make_beatmap_folder(dir / "Set");
  // On this platform a backslash is part of a name; the archive turns it into a separator.
  test::write_file(dir / "Set" / "Sub\\notes.txt", "n");
  ASSERT_EQ(::symlink("/etc/passwd", (dir / "Set" / "link.txt").c_str()), 0);
  // Opening a fifo for reading blocks until a writer appears, so the packager has to recognise it
  // and pass over it; otherwise this test would hang.
  ASSERT_EQ(::mkfifo((dir / "Set" / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "Set" / "emptydir");
  const auto out = dir / "out.osz";
  ASSERT_TRUE(package_local_folder(dir / "Set", out, "osz"));
  // The link, the fifo and the empty folder leave no entry. Capitals come before small letters, so
  // "Sub/notes.txt" stands before "audio.mp3".
  EXPECT_EQ(entry_names(out),
            (std::vector<std::string>{"Hard.osu", "Sub/notes.txt", "audio.mp3", "sb/bg.png"}));
  EXPECT_TRUE(validate_content(out));
  EXPECT_TRUE(test::unzip_accepts(out));
  EXPECT_TRUE(leftovers(dir.path()).empty());

  // Same folder, same bytes.
  const auto again = dir / "again.osz";
  // A different output name and a later call must not show in the bytes, so the archive cannot
  // carry the time of packaging.
  ASSERT_TRUE(package_local_folder(dir / "Set", again, "osz"));
  EXPECT_EQ(test::read_file(out), test::read_file(again));
}

TEST(PackageLocalFolder, Refusals) {
  test::TempDir dir;
  make_beatmap_folder(dir / "Set");
  test::write_file(dir / "Exe" / "a.osu", OSU);
  // The extension is in capitals to show that the check for executables ignores case, while the
  // message keeps the name as it is on disk.
  test::write_file(dir / "Exe" / "Run.EXE", "x");
  test::write_file(dir / "NoOsu" / "audio.mp3", "x");
  // The name ends in "skin.ini" without being it, which separates a test of the ending from a test
  // of the whole name.
  test::write_file(dir / "Skin" / "myskin.ini", "x");
  fs::create_directories(dir / "Empty");
  struct Case {
    fs::path source;
    fs::path output;
    std::string kind;
    std::string expected;
  };
  // The kind is case-sensitive, so "OSZ" is refused. The output that goes through ".." still lies
  // inside the source folder, so the path has to be resolved before it is compared. "pack.osk" has
  // a known extension, but not the one that belongs to the kind.
  for (const auto& c : std::vector<Case>{
           {dir / "Set", dir / "o.osz", "OSZ", "Package type must be osz or osk"},
           {dir / "Missing", dir / "o.osz", "osz", "Selected local content folder is unavailable"},
           {dir / "Set" / "Hard.osu", dir / "o.osz", "osz",
            "Selected local content folder is unavailable"},
           {dir / "Set", dir / "Set" / "o.osz", "osz",
            "Save the package outside the source folder"},
           {dir / "Set", dir / "Set" / ".." / "Set" / "sb" / "o.osz", "osz",
            "Save the package outside the source folder"},
           {dir / "Set", dir / "pack.zip", "osz", "Choose a .osz output file"},
           {dir / "Set", dir / "pack.osk", "osz", "Choose a .osz output file"},
           {dir / "Exe", dir / "o.osz", "osz", "Executable content is not allowed: Run.EXE"},
           {dir / "NoOsu", dir / "o.osz", "osz", "Folder has no .osu beatmap"},
           {dir / "Empty", dir / "o.osk", "osk", "Folder has no skin.ini"},
       }) {
    SCOPED_TRACE(c.expected + " " + c.source.string());
    const auto result = package_local_folder(c.source, c.output, c.kind);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    // Several cases share "o.osz", so a file left by one of them would also be noticed by the
    // next.
    EXPECT_FALSE(fs::exists(c.output));
  }
  // The packager's own marker test takes myskin.ini; the gate later refuses it.
  EXPECT_TRUE(package_local_folder(dir / "Skin", dir / "s.osk", "osk"));
  // Through a link to the folder, an output inside it is still inside.
  ASSERT_EQ(::symlink((dir / "Set").c_str(), (dir / "SetLink").c_str()), 0);
  // The source is named through the link and the output through the real folder, so the two paths
  // share no prefix as text.
  EXPECT_EQ(package_local_folder(dir / "SetLink", dir / "Set" / "o.osz", "osz").error(),
            "Save the package outside the source folder");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(PackageLocalFolder, DepthLimit) {
  test::TempDir dir;
  fs::path deep = dir / "Set";
  test::write_file(deep / "a.osu", OSU);
  // The folder gets deeper on each turn: i = 1 writes d1/f.txt with 2 components, i = 15 a file
  // with 16, and i = 16 one with 17. That leaves a.osu and 15 nested files within the limit.
  for (int i = 1; i <= 16; ++i) {
    deep /= "d" + std::to_string(i);
    // A file with i + 1 components below the folder.
    test::write_file(deep / "f.txt", std::to_string(i));
  }
  // Files below the limit of depth are left out without an error, so the call still succeeds.
  ASSERT_TRUE(package_local_folder(dir / "Set", dir / "o.osz", "osz"));
  const auto names = entry_names(dir / "o.osz");
  ASSERT_EQ(names.size(), 16u);  // a.osu and the files of 16 components; the 17th is left out
  std::size_t deepest = 0;
  for (const auto& name : names) {
    deepest = std::max<std::size_t>(deepest, std::count(name.begin(), name.end(), '/'));
  }
  // A name of 16 components has 15 separators.
  EXPECT_EQ(deepest, 15u);
}

TEST(PackageLocalFolder, SizeLimit) {
  test::TempDir dir;
  test::write_file(dir / "Set" / "a.osu", OSU);
  test::write_file(dir / "Set" / "big.bin", "");
  // `truncate` extends the file without writing data, so the large size costs almost no disk
  // space. Together with a.osu the folder is one byte over the limit, which shows that the limit
  // applies to the sum of the files.
  ASSERT_EQ(::truncate((dir / "Set" / "big.bin").c_str(),
                       static_cast<off_t>(MAX_OSZ_SIZE - OSU.size() + 1)),
            0);
  // An earlier package at the destination has to survive the refusal that follows.
  test::write_file(dir / "o.osz", "before");
  EXPECT_EQ(package_local_folder(dir / "Set", dir / "o.osz", "osz").error(),
            "Selected folder exceeds the 250 MiB package limit");
  EXPECT_EQ(test::read_file(dir / "o.osz"), "before");
  // Exactly at the limit the folder packages (a sparse file of zeros compresses quickly).
  ASSERT_EQ(
      ::truncate((dir / "Set" / "big.bin").c_str(), static_cast<off_t>(MAX_OSZ_SIZE - OSU.size())),
      0);
  // The output still holds "before" at this point, so this also shows that a successful call
  // replaces an existing file.
  EXPECT_TRUE(package_local_folder(dir / "Set", dir / "o.osz", "osz"));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(PackageLocalFolder, FileCountLimit) {
  test::TempDir dir;
  const auto set = dir / "Set";
  test::write_file(set / "a.osu", OSU);
  // Counting from 1 leaves room for a.osu, so the folder holds exactly MAX_PACKAGED_FILES files.
  for (std::size_t i = 1; i < MAX_PACKAGED_FILES; ++i) {
    const auto sub = set / ("d" + std::to_string(i / 1000));
    // Each subfolder is created once, at its first index: d0 at i = 1, since 0 is not used, d1 at
    // i = 1000, d2 at i = 2000.
    if (i % 1000 == 0 || i == 1) fs::create_directories(sub);
    files::Fd fd(::open((sub / std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644));
  }
  ASSERT_TRUE(package_local_folder(set, dir / "o.osz", "osz"));
  EXPECT_EQ(entry_names(dir / "o.osz").size(), MAX_PACKAGED_FILES);
  // One empty file more crosses the limit, so it is the number of files and not their size that is
  // refused.
  test::write_file(set / "one-more", "");
  EXPECT_EQ(package_local_folder(set, dir / "p.osz", "osz").error(),
            "Selected folder contains too many files");
  EXPECT_FALSE(fs::exists(dir / "p.osz"));
}

TEST(ExportLocalContent, PackagesFoldersAndBeatmapFiles) {
  test::TempDir dir;
  make_beatmap_folder(dir / "Set");
  // The marker file lies one folder down, and the export is still expected to accept it.
  test::write_file(dir / "Skin" / "Skins" / "skin.ini", "[General]");
  const auto osz = dir / "set.osz";
  // A .osu file stands for the folder it lies in: naming Hard.osu packs its neighbours too, three
  // entries in all. The value returned is the destination path.
  EXPECT_EQ(export_local_content((dir / "Set" / "Hard.osu").string(), osz.string(), "osz").value(),
            osz.string());
  EXPECT_EQ(entry_names(osz).size(), 3u);
  EXPECT_EQ(export_local_content((dir / "Skin").string(), (dir / "s.osk").string(), "osk").value(),
            (dir / "s.osk").string());
  // A beatmap file stands for its folder under "osz" alone; for a skin the same path is refused.
  EXPECT_EQ(
      export_local_content((dir / "Set" / "Hard.osu").string(), (dir / "x.osk").string(), "osk")
          .error(),
      "Choose a .osk file or a local content folder");
  EXPECT_EQ(export_local_content((dir / "Set").string(), (dir / "x.osz").string(), "OSZ").error(),
            "Unsupported osu! export type");
  EXPECT_EQ(
      export_local_content((dir / "nothing").string(), (dir / "x.osz").string(), "osz").error(),
      "Choose a .osz file or a local content folder");
}

TEST(ExportLocalContent, InvalidPackageLeavesTheDestinationAsItWas) {
  test::TempDir dir;
  // `package_local_folder` accepts this name, as the refusal test shows, so the error has to come
  // from the validation of the finished archive. The destination must therefore not be touched
  // before that validation has passed.
  test::write_file(dir / "Skin" / "myskin.ini", "x");
  test::write_file(dir / "out.osk", "an earlier file");
  EXPECT_EQ(
      export_local_content((dir / "Skin").string(), (dir / "out.osk").string(), "osk").error(),
      "Generated package did not validate: No skin.ini found");
  EXPECT_EQ(test::read_file(dir / "out.osk"), "an earlier file");
  test::write_file(dir / "Skin2" / "myskin.ini", "x");
  // The same failure without an earlier file: the destination must not appear at all.
  EXPECT_FALSE(export_local_content((dir / "Skin2").string(), (dir / "new.osk").string(), "osk"));
  EXPECT_FALSE(fs::exists(dir / "new.osk"));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(ExportLocalContent, CopiesArchivesWithoutEverDestroyingTheSource) {
  test::TempDir dir;
  const std::string archive = test::build_zip({test::file_entry("a.osu", OSU)});
  test::write_file(dir / "src" / "map.osz", archive);
  const auto source = dir / "src" / "map.osz";
  test::write_file(dir / "dest.osz", "old");
  // The destination holds "old" beforehand, so a copy has to replace an existing file.
  EXPECT_EQ(export_local_content(source.string(), (dir / "dest.osz").string(), "osz").value(),
            (dir / "dest.osz").string());
  EXPECT_EQ(test::read_file(dir / "dest.osz"), archive);
  // The copy branch does not look at the destination's extension.
  EXPECT_TRUE(export_local_content(source.string(), (dir / "copy.bin").string(), "osz"));

  // Comparing path texts cannot catch these two: the symbolic link has to be followed, and the
  // hard link has no target to follow and shares just the file's identity with the source.
  ASSERT_EQ(::symlink(source.c_str(), (dir / "sym.osz").c_str()), 0);
  ASSERT_EQ(::link(source.c_str(), (dir / "hard.osz").c_str()), 0);
  for (const auto& same :
       {source, dir / "src" / "." / "map.osz", dir / "src" / ".." / "src" / "map.osz",
        dir / "sym.osz", dir / "hard.osz"}) {
    SCOPED_TRACE(same.string());
    EXPECT_EQ(export_local_content(source.string(), same.string(), "osz").error(),
              "Choose a different output file");
    // Opening the output for writing before noticing that it is the source would empty the
    // archive, so its bytes are checked after each refusal.
    EXPECT_EQ(test::read_file(source), archive);
  }
  // An archive that fails the gate is not copied.
  test::write_file(dir / "bad.osz", test::build_zip({test::file_entry("a.txt", "x")}));
  EXPECT_EQ(
      export_local_content((dir / "bad.osz").string(), (dir / "d2.osz").string(), "osz").error(),
      "No .osu difficulty found");
  EXPECT_FALSE(fs::exists(dir / "d2.osz"));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A temporary archive never takes over a name that is already there: another run's temporary
// file keeps its bytes, a link planted under the name is not written through, and the next
// free name is used instead.
TEST(ReserveNewFile, SkipsTakenNamesWithoutTouchingThem) {
  test::TempDir dir;
  // Attempts are numbered from 0, so .tmp-0 is the first name tried.
  const auto name = [](int attempt) { return ".tmp-" + std::to_string(attempt); };
  test::write_file(dir / ".tmp-0", "another run's package");
  test::write_file(dir / "victim", "keep me");
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / ".tmp-1").c_str()), 0);
  // This link points at nothing. A check that follows links would call the name free, and creating
  // the file through it would make "nowhere", which is looked for further down.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / ".tmp-2").c_str()), 0);

  auto reserved = reserve_new_file(dir.path(), name);
  ASSERT_TRUE(reserved) << reserved.error();
  // Names 0 to 2 are taken by a file, a live link and a dangling link, so the fourth attempt is
  // the first to succeed.
  EXPECT_EQ(reserved->path, dir / ".tmp-3");
  ASSERT_TRUE(files::write_all(reserved->fd.get(), "new"));
  // The descriptor is closed before the file is read back by its path.
  reserved->fd.reset();
  EXPECT_EQ(test::read_file(dir / ".tmp-3"), "new");
  EXPECT_EQ(test::read_file(dir / ".tmp-0"), "another run's package");
  EXPECT_EQ(test::read_file(dir / "victim"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // Every name taken: nothing is created. Any other failure is not retried.
  for (int n = 4; n < RESERVE_ATTEMPTS; ++n) test::write_file(dir / name(n), "");
  // Name 3 was reserved above and the loop has just filled the rest up to RESERVE_ATTEMPTS, so no
  // attempt can succeed. The count of directory entries before and after shows that nothing was
  // added.
  const auto before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  EXPECT_EQ(reserve_new_file(dir.path(), name).error(),
            "Could not reserve a unique temporary archive");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), before);
  int calls = 0;
  // The comma operator counts the call and then returns the name. A missing folder fails the same
  // way for any name, so one attempt must be enough.
  EXPECT_EQ(reserve_new_file(dir / "missing", [&](int n) { return ++calls, name(n); }).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(calls, 1);
}

// The entries hold just "x", so a valid result shows that the names decide and the content is not
// parsed.
TEST(ValidateAndHashOsz, NamesOnly) {
  test::TempDir dir;
  struct Case {
    std::vector<test::RawEntry> entries;
    std::string expected;
  };
  // The .osu ending counts in any case and in a subfolder. A dangerous name is reported in small
  // letters with its folder, so tools/RUN.SH comes back as tools/run.sh. An archive without
  // entries gives the same error as one without a beatmap.
  for (const auto& c : std::vector<Case>{
           {{test::file_entry("Maps/Easy.OSU", "x")}, ""},
           {{test::file_entry("a.osu", "x"), test::file_entry("tools/RUN.SH", "x")},
            "Dangerous file found: tools/run.sh"},
           {{test::file_entry("a.osu", "x"), test::file_entry("setup.msi", "x")}, ""},
           {{test::file_entry("a.mp3", "x")}, "Invalid archive: missing essential content"},
           {{}, "Invalid archive: missing essential content"},
       }) {
    test::write_file(dir / "a.osz", test::build_zip(c.entries));
    const auto result = validate_and_hash_osz(dir / "a.osz");
    if (c.expected.empty()) {
      ASSERT_TRUE(result) << result.error();
      // The hash covers the archive file as it lies on disk, not the content of its entries.
      EXPECT_EQ(result->sha256, digest::sha256_hex(test::read_file(dir / "a.osz")));
      EXPECT_EQ(result->title, "Community Map");
      EXPECT_TRUE(result->valid);
    } else {
      EXPECT_EQ(result.error(), c.expected);
    }
  }
  EXPECT_TRUE(
      validate_and_hash_osz(dir / "missing.osz").error().message().starts_with("IO error: "));
  // This file opens without trouble but is no zip archive, so it must give the ZIP error and not
  // the IO error of the missing file above.
  test::write_file(dir / "junk.osz", "junk");
  EXPECT_TRUE(validate_and_hash_osz(dir / "junk.osz").error().message().starts_with("ZIP error: "));

  // Callers tell the failures apart by their variant, which carries what the text shows.
  const auto missing = validate_and_hash_osz(dir / "missing.osz");
  // ASSERT and not EXPECT, because `std::get` on the next line throws if the variant holds another
  // type.
  ASSERT_TRUE(std::holds_alternative<ArchiveError::Io>(missing.error().variant));
  EXPECT_EQ(std::get<ArchiveError::Io>(missing.error().variant).error,
            "No such file or directory (os error 2)");
  EXPECT_TRUE(std::holds_alternative<ArchiveError::Zip>(
      validate_and_hash_osz(dir / "junk.osz").error().variant));
  test::write_file(dir / "tool.osz", test::build_zip({test::file_entry("a.osu", "x"),
                                                      test::file_entry("Tools/Setup.EXE", "x")}));
  const auto dangerous = validate_and_hash_osz(dir / "tool.osz");
  ASSERT_TRUE(std::holds_alternative<ArchiveError::DangerousFile>(dangerous.error().variant));
  // The variant carries the lowered name, the same form the message shows.
  EXPECT_EQ(std::get<ArchiveError::DangerousFile>(dangerous.error().variant).name,
            "tools/setup.exe");
  // An archive with no entries is still a well-formed zip, so the failure must be the one about
  // content and not the `Zip` variant.
  test::write_file(dir / "empty.osz", test::build_zip({}));
  EXPECT_TRUE(std::holds_alternative<ArchiveError::InvalidArchive>(
      validate_and_hash_osz(dir / "empty.osz").error().variant));
}

}  // namespace
}  // namespace quarn::archive
