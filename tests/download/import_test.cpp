/*
 * Builds small zip archives in memory, writes them to a temporary folder and imports them through
 * the queue manager, then checks the placed files or the exact error text. Most tests follow one
 * path: build the bytes, write the file, hash it with digest_of, import, and compare. The digest
 * has to be taken after the last write, because an import refuses bytes that do not match it.
 * Refused imports are also checked for leftovers, either as an empty target folder or as no
 * dot-names in it. The last test goes through the command table instead of calling the manager
 * directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "../archive/raw_zip.hpp"
#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/sqlite.hpp"
#include "quarn/common/text.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/library/database.hpp"
#include "test_support.hpp"

namespace quarn::queue {
namespace {
namespace fs = std::filesystem;

using test::build_zip;
using test::file_entry;

const std::string OSU = "[Metadata]\nVersion:Hard\n";

// Tests call this anew for each import, so after the first call it reopens the same queue.db, and
// in the concurrent test several threads do so at once. A failed creation is not handled here:
// value() is called on the result unchecked.
QueueManager queue_in(const test::TempDir& dir) {
  return QueueManager::create(dir / "queue.db").value();
}

// Everything in the folder whose name starts with a dot: the temporary names of the imports.
std::vector<std::string> hidden_in(const fs::path& folder) {
  std::vector<std::string> out;
  // A folder that was never created counts as having no temporary names; directory_iterator would
  // throw on it.
  if (!fs::exists(folder)) return out;
  for (const auto& item : fs::directory_iterator(folder)) {
    const auto name = item.path().filename().string();
    if (name.starts_with('.')) out.push_back(name);
  }
  return out;
}

// Hashes the bytes on disk at the moment of the call, so a test that rewrites an archive needs a
// new digest unless it wants the mismatch.
std::string digest_of(const fs::path& path) {
  return digest::sha256_hex(test::read_file(path));
}

TEST(QueueManager, CreatesFolderFileAndTable) {
  test::TempDir dir;
  // Neither "a" nor "b" exists yet, so create has to make the whole chain of parent folders.
  const auto queue = QueueManager::create(dir / "a" / "b" / "queue.db");
  ASSERT_TRUE(queue) << queue.error();
  EXPECT_EQ(queue->db_path(), dir / "a" / "b" / "queue.db");
  // A separate connection inspects the schema, so the checks see what reached the file and not
  // only what the manager believes.
  auto db = sqlite::Database::open(dir / "a" / "b" / "queue.db", std::chrono::seconds(1));
  ASSERT_TRUE(db);
  EXPECT_TRUE(sqlite::has_table(*db, "download_queue").value());
  EXPECT_TRUE(sqlite::has_column(*db, "download_queue", "created_at").value());
  // Opening again keeps the table and its rows.
  ASSERT_TRUE(
      db->exec("INSERT INTO download_queue (title, sha256, download_url, total_bytes, "
               "downloaded_bytes, status, destination_path) VALUES ('t','s','u',1,0,'Queued','')"));
  ASSERT_TRUE(QueueManager::create(dir / "a" / "b" / "queue.db"));
  auto count = db->prepare("SELECT COUNT(*) FROM download_queue");
  ASSERT_TRUE(count && count->step().value());
  EXPECT_EQ(count->column_i64(0), 1);
  // A folder already holds the database's name, so SQLite cannot open it as a file and create has
  // to return an error.
  fs::create_directories(dir / "folder.db");
  EXPECT_FALSE(QueueManager::create(dir / "folder.db"));
}

TEST(SafeFolderStem, Cleaning) {
  struct Case {
    std::string stem;
    std::string expected;
  };
  // The limit is 80 characters, not bytes: 79 letters plus two two-byte characters keep the first
  // of the two, giving 80 characters in 81 bytes. Spaces and dots are trimmed from both ends in
  // any mix, and the wide space U+3000 counts as a space. Characters such as the colon, the tab
  // and U+0085 are dropped from the middle without a replacement.
  for (const auto& c : std::vector<Case>{
           {"My:Skin?", "MySkin"},
           {std::string(100, 'a'), std::string(80, 'a')},
           {std::string(79, 'a') + "\xc3\xa9\xc3\xa9", std::string(79, 'a') + "\xc3\xa9"},
           {" ..x.. ", "x"},
           {"...", ""},
           {"a\"*/:<>?\\|b", "ab"},
           {"tab\there\x7f\xc2\x85", "tabhere"},
           {"\xe3\x80\x80wide\xe3\x80\x80", "wide"},
           // Format characters (bidirectional controls, byte order mark) go; alone they leave
           // the stem empty, for the import's own fallback.
           {"\xe2\x80\xaegpj.exe\xef\xbb\xbf", "gpj.exe"},
           {"\xe2\x81\xa6\xe2\x80\x8b", ""},
       }) {
    EXPECT_EQ(safe_folder_stem(c.stem), c.expected) << c.stem;
  }
}

TEST(ImportVerifiedBeatmap, ExtractsIntoANewFolder) {
  test::TempDir dir;
  const auto source = dir / "Map.osz";
  // The entries mix separators on purpose: a backslash splits folders like a slash, so "sb\bg.png"
  // lands inside sb, and the empty part in "a//x.txt" disappears.
  test::write_file(source,
                   build_zip({test::dir_entry("sb/"), file_entry("Hard.osu", OSU),
                              file_entry("sb\\bg.png", "png"), file_entry("a//x.txt", "x")}));
  const std::string lower = text::ascii_lower(digest_of(source));
  std::string digest = lower;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto songs = dir / "osu" / "Songs";
  const auto imported = queue_in(dir).import_verified_beatmap(source, songs, digest);
  ASSERT_TRUE(imported) << imported.error();
  // The suffix is the first eight digits as the caller passed them, so an upper-case digest gives
  // an upper-case suffix even though the comparison with the file ignores case.
  EXPECT_EQ(imported->path, songs / ("Map-" + digest.substr(0, 8)));
  EXPECT_EQ(test::read_file(imported->path / "Hard.osu"), OSU);
  EXPECT_EQ(test::read_file(imported->path / "sb" / "bg.png"), "png");
  EXPECT_EQ(test::read_file(imported->path / "a" / "x.txt"), "x");
  EXPECT_TRUE(hidden_in(songs).empty());
  // Private while it was filled, the folder is placed with the modes a plain mkdir gives.
  EXPECT_EQ(fs::status(imported->path).permissions(),
            static_cast<fs::perms>(0777 & ~files::creation_mask()));

  // A file added after the import shows that the second attempt neither replaces the folder nor
  // merges into it.
  test::write_file(imported->path / "mine.txt", "kept");
  EXPECT_EQ(queue_in(dir).import_verified_beatmap(source, songs, digest).error(),
            "Beatmap set already installed; refusing overwrite");
  EXPECT_EQ(test::read_file(imported->path / "mine.txt"), "kept");

  // A stem that cleans to nothing leaves the digest alone.
  fs::copy_file(source, dir / "....osz");
  // The name "....osz" splits into the stem "..." and the extension ".osz"; the stem cleans to
  // nothing, so the folder is a hyphen and the eight digits.
  EXPECT_EQ(queue_in(dir).import_verified_beatmap(dir / "....osz", songs, lower)->path,
            songs / ("-" + lower.substr(0, 8)));
}

// A downloaded archive is named "{title}-{id8}" already: its folder does not repeat the id8,
// whatever the digest's case. A stem that only looks alike keeps its own.
TEST(ImportVerifiedBeatmap, ANameThatEndsInTheDigestIsNotGivenItTwice) {
  test::TempDir dir;
  const std::string map = build_zip({file_entry("Hard.osu", OSU)});
  const std::string skin = build_zip({file_entry("skin.ini", "[General]")});
  const std::string map_id8 = digest::sha256_hex(map).substr(0, 8);
  const std::string skin_id8 = digest::sha256_hex(skin).substr(0, 8);
  std::string upper = digest::sha256_hex(map);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto songs = dir / "Songs";
  const auto skins = dir / "Skins";
  struct Case {
    std::string file;
    std::string digest;
    fs::path expected;
  };
  // The first case passes an upper-case digest for a lower-case name: the suffix is recognised and
  // the folder keeps the file's spelling. The second has the eight digits but no hyphen before
  // them, so it gets the suffix added. The third shows that skins follow the same rule.
  for (const auto& c : std::vector<Case>{
           {"Glass Harbor-" + map_id8 + ".osz", upper, songs / ("Glass Harbor-" + map_id8)},
           {"Glass Harbor" + map_id8 + ".osz", digest::sha256_hex(map),
            songs / ("Glass Harbor" + map_id8 + "-" + map_id8)},
           {"Cold Ink-" + skin_id8 + ".osk", digest::sha256_hex(skin),
            skins / ("Cold Ink-" + skin_id8)},
       }) {
    SCOPED_TRACE(c.file);
    const bool is_skin = c.file.ends_with(".osk");
    test::write_file(dir / c.file, is_skin ? skin : map);
    // An .osz given to import_verified_archive would be placed as a file and not unpacked, so the
    // set has to go through import_verified_beatmap to yield a folder.
    const auto imported =
        is_skin ? queue_in(dir).import_verified_archive(dir / c.file, skins, c.file, c.digest)
                : queue_in(dir).import_verified_beatmap(dir / c.file, songs, c.digest);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->path, c.expected);
  }
}

// Whatever the creation mask, an imported set or skin ends up as if made in place: folders
// 0777 and files 0666, less the mask. Before, the folder kept its private staging mode.
TEST(ImportVerifiedBeatmap, PlacedFoldersAndFilesTakeTheCreationMask) {
  test::TempDir dir;
  test::write_file(dir / "Map.osz",
                   build_zip({file_entry("Hard.osu", OSU), file_entry("sb/bg.png", "png")}));
  test::write_file(dir / "blue.osk", build_zip({file_entry("skin.ini", "[General]"),
                                                file_entry("sub/cursor.png", "png")}));
  // umask can only be read by setting it, so this call also fetches the old value that is put back
  // at the end. The mask belongs to the whole process, not to this test.
  const mode_t previous = ::umask(022);
  for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    // The mask changes on each round, so a value remembered from an earlier call would fail here.
    EXPECT_EQ(files::creation_mask(), mask);
    // Each mask gets its own target, since a second import into the same one would be refused as
    // installed. The number is written in decimal, so mask 022 gives "Songs18".
    const fs::path songs = dir / ("Songs" + std::to_string(mask));
    const fs::path skins = dir / ("Skins" + std::to_string(mask));
    const auto set =
        queue_in(dir).import_verified_beatmap(dir / "Map.osz", songs, digest_of(dir / "Map.osz"));
    const auto skin = queue_in(dir).import_verified_archive(dir / "blue.osk", skins, "blue.osk",
                                                            digest_of(dir / "blue.osk"));
    ASSERT_TRUE(set) << set.error();
    ASSERT_TRUE(skin) << skin.error();
    // For mask 022 this gives 0755 for folders and 0644 for files; for 077 it gives 0700 and 0600.
    const auto folder_mode = static_cast<fs::perms>(0777 & ~mask);
    const auto file_mode = static_cast<fs::perms>(0666 & ~mask);
    // The "sb" and "sub" folders have no entries of their own in the archives. They exist only
    // because a file path needs them, and still have to get the full folder mode.
    for (const fs::path& folder : {set->path, set->path / "sb", skin->path, skin->path / "sub"})
      EXPECT_EQ(fs::status(folder).permissions(), folder_mode) << folder;
    for (const fs::path& file : {set->path / "Hard.osu", set->path / "sb" / "bg.png",
                                 skin->path / "skin.ini", skin->path / "sub" / "cursor.png"})
      EXPECT_EQ(fs::status(file).permissions(), file_mode) << file;
  }
  ::umask(previous);
}

// Imports of one archive running at once: one places the set, every other one is told that
// the set is installed, also when it found the name free and lost only at the final rename.
TEST(ImportVerifiedBeatmap, ConcurrentImportsOfOneSetLoseWithTheInstalledMessage) {
  test::TempDir dir;
  std::vector<test::RawEntry> entries;
  // Fifty extra files make each extraction longer, which widens the time in which the imports
  // overlap.
  for (int i = 0; i < 50; ++i)
    entries.push_back(file_entry("f" + std::to_string(i) + ".txt", std::string(2000, 'x')));
  entries.push_back(file_entry("Hard.osu", OSU));
  test::write_file(dir / "Race.osz", build_zip(entries));
  const std::string digest = digest_of(dir / "Race.osz");
  constexpr int IMPORTS = 6;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const fs::path songs = dir / ("Songs" + std::to_string(round));
    fs::create_directories(songs);
    // Results start as failures with a text no import returns, so a thread that stored nothing
    // would fail the message check. The vector has its full size before the threads start, and
    // each thread writes only its own element, so no lock is needed.
    std::vector<Result<ImportResult>> results(IMPORTS, fail("not run"));
    {
      // A jthread joins when it is destroyed, so leaving this block waits for all the imports
      // before the results are read.
      std::vector<std::jthread> threads;
      std::atomic<int> ready = 0;
      for (int i = 0; i < IMPORTS; ++i) {
        threads.emplace_back([&, i] {
          // Each thread counts itself in and spins until all six have arrived, so the imports
          // begin nearly together instead of one after another.
          ++ready;
          while (ready < IMPORTS) std::this_thread::yield();
          results[i] = queue_in(dir).import_verified_beatmap(dir / "Race.osz", songs, digest);
        });
      }
    }
    int placed = 0;
    for (const auto& result : results) {
      if (result) {
        ++placed;
        continue;
      }
      EXPECT_EQ(result.error(), "Beatmap set already installed; refusing overwrite");
    }
    // Exactly one winner is required: zero would mean that the imports blocked each other, two
    // that one had overwritten the other.
    EXPECT_EQ(placed, 1);
    EXPECT_TRUE(hidden_in(songs).empty());
  }
}

TEST(ImportVerifiedBeatmap, Refusals) {
  test::TempDir dir;
  const auto songs = dir / "Songs";
  auto link = file_entry("l.png", "target");
  // The upper 16 bits of a zip entry's external attributes hold the Unix mode, and 0120777 marks a
  // symbolic link. The entry's data would be the link's target.
  link.external = 0120777u << 16;
  auto short_entry = file_entry("s.bin", "abc");
  // The entry declares 10 bytes but holds 3, while the next one declares 2 and holds 6, so both
  // directions of a false size are covered.
  short_entry.declared_size = 10;
  auto long_entry = file_entry("l.bin", "abcdef");
  long_entry.declared_size = 2;
  auto huge = file_entry("h.bin", "");
  // This is 2^31 + 1. The entry carries no data, so the refusal has to come from the declared size
  // and not from counting unpacked bytes.
  huge.declared_size = std::uint64_t{2'147'483'649};
  test::RawZipOptions zip64;
  // The ordinary size field has 32 bits and cannot hold the 64-bit maximum used below, so this
  // archive needs the zip64 form.
  zip64.zip64 = true;
  auto overflow = file_entry("o.bin", "");
  // Together with the one byte of "a.osu" the total would wrap around to 0 and slip under a plain
  // limit check, so the addition itself has to be checked.
  overflow.declared_size = std::numeric_limits<std::uint64_t>::max();
  auto bad_crc = file_entry("c.bin", "abc");
  bad_crc.crc = 1;
  struct Case {
    std::string label;
    std::string bytes;
    std::string expected;
  };
  // Several cases put a good "a.osu" before the bad entry, so a refusal also has to hold when part
  // of the archive was acceptable. The expected texts separate a path that is merely malformed,
  // such as "./x.osu" or "C:x.osu", from one that leaves the target folder.
  std::vector<Case> cases = {
      {"dot part", build_zip({file_entry("./x.osu", OSU)}), "Invalid beatmap path"},
      {"drive without a slash", build_zip({file_entry("C:x.osu", OSU)}), "Invalid beatmap path"},
      {"link", build_zip({file_entry("a.osu", OSU), link}), "Unsafe beatmap archive entry"},
      {"repeated name", build_zip({file_entry("a.osu", OSU), file_entry("a.osu", OSU)}),
       "File exists (os error 17)"},
      {"fewer bytes than declared", build_zip({file_entry("a.osu", OSU), short_entry}),
       "Beatmap entry size mismatch"},
      {"more bytes than declared", build_zip({file_entry("a.osu", OSU), long_entry}),
       "Beatmap entry size mismatch"},
      {"expands", build_zip({file_entry("a.osu", OSU), huge}),
       "Beatmap expands beyond safety limit"},
      {"overflow", build_zip({file_entry("a.osu", "x"), overflow}, zip64), "Beatmap size overflow"},
      {"crc", build_zip({file_entry("a.osu", OSU), bad_crc}), "invalid checksum: CRC-32 mismatch"},
      {"no entries", build_zip({}), "Invalid beatmap archive entry count"},
  };
  // Absolute paths, drive paths and parent steps get the stronger message, and a backslash does
  // not hide a parent step.
  for (const std::string name : {"C:/x.osu", "/x.osu", "a/../x.osu", "a\\..\\x.osu"}) {
    cases.push_back(
        {"unsafe " + name, build_zip({file_entry(name, OSU)}), "Unsafe beatmap archive entry"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::write_file(dir / "set.osz", c.bytes);
    const auto result =
        queue_in(dir).import_verified_beatmap(dir / "set.osz", songs, digest_of(dir / "set.osz"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    // is_empty throws for a missing folder, so this also requires the target itself to remain
    // after a refusal; a forgotten staging folder would make it non-empty.
    EXPECT_TRUE(fs::is_empty(songs));
  }

  test::write_file(dir / "good.osz", build_zip({file_entry("a.osu", OSU)}));
  const auto good = digest_of(dir / "good.osz");
  // A source that does not exist is reported as a digest mismatch, not as a missing file.
  // import_verified_archive has a message of its own for that case.
  EXPECT_EQ(queue_in(dir).import_verified_beatmap(dir / "missing.osz", songs, good).error(),
            "Beatmap archive digest mismatch");
  EXPECT_EQ(
      queue_in(dir).import_verified_beatmap(dir / "good.osz", songs, std::string(64, '0')).error(),
      "Beatmap archive digest mismatch");
  // The digest is correct for zero bytes, so only the size limit can refuse this file.
  test::write_file(dir / "empty.osz", "");
  EXPECT_EQ(queue_in(dir)
                .import_verified_beatmap(dir / "empty.osz", songs, digest_of(dir / "empty.osz"))
                .error(),
            "Beatmap archive size is outside limits");
  EXPECT_TRUE(fs::is_empty(songs));
}

// A fixed seed gives the same bytes on each run, so a failure can be repeated. Random data hardly
// compresses, which keeps the archives about as large as their contents.
std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// A set written on several threads arrives whole, its large and small files byte for byte; an
// entry that fails half-way through leaves neither the set nor its staging folder behind.
TEST(ImportVerifiedBeatmap, ASetOfManyFilesArrivesWholeOrNotAtAll) {
  test::TempDir dir;
  // The large entry has 9,437,505 bytes, an odd length just above 9 MiB, and is stored
  // uncompressed, so both ways of reading an entry occur in one archive.
  auto big = file_entry("audio.mp3", random_bytes((9u << 20) + 321, 1));
  big.method = zip::METHOD_STORED;
  std::vector<test::RawEntry> entries = {big, file_entry("Hard.osu", OSU)};
  // Sizes run from 1 byte to 118,872 bytes, spread over three subfolders that several entries
  // share.
  for (int i = 0; i < 30; ++i) {
    entries.push_back(file_entry("sb/" + std::to_string(i % 3) + "/" + std::to_string(i) + ".png",
                                 random_bytes(static_cast<std::size_t>(i) * 4099 + 1, 10 + i)));
  }
  test::write_file(dir / "Big.osz", build_zip(entries));
  const auto songs = dir / "Songs";
  const auto imported =
      queue_in(dir).import_verified_beatmap(dir / "Big.osz", songs, digest_of(dir / "Big.osz"));
  ASSERT_TRUE(imported) << imported.error();
  // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of the failure message, which
  // EXPECT_EQ would print.
  for (const auto& entry : entries)
    EXPECT_TRUE(test::read_file(imported->path / entry.name) == entry.data) << entry.name;
  EXPECT_TRUE(hidden_in(songs).empty());

  std::vector<test::RawEntry> fillers;
  for (int i = 0; i < 8; ++i)
    fillers.push_back(file_entry("f" + std::to_string(i) + ".jpg", random_bytes(400000, 40 + i)));
  auto bad_crc = file_entry("c.bin", random_bytes(300000, 2));
  bad_crc.crc = 1;
  auto longer = file_entry("l.bin", random_bytes(300000, 3));
  longer.declared_size = 1000;
  struct Case {
    test::RawEntry bad;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {bad_crc, "invalid checksum: CRC-32 mismatch"},
           {longer, "Beatmap entry size mismatch"},
           {file_entry("sb/../x.png", "x"), "Unsafe beatmap archive entry"},
           {file_entry("f1.jpg", "again"), "File exists (os error 17)"},
       }) {
    SCOPED_TRACE(c.expected);
    std::vector<test::RawEntry> failing = fillers;
    // The bad entry goes in the middle, with four fillers before it and four after, so other files
    // surround the failure. It also puts the second "f1.jpg" after the first.
    failing.insert(failing.begin() + 4, c.bad);
    failing.push_back(file_entry("Hard.osu", OSU));
    test::write_file(dir / "Bad.osz", build_zip(failing));
    // The cases share this target, which works only because each refusal leaves it empty.
    const fs::path target = dir / "Failing";
    const auto result =
        queue_in(dir).import_verified_beatmap(dir / "Bad.osz", target, digest_of(dir / "Bad.osz"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_TRUE(fs::is_empty(target));
  }
}

TEST(ImportVerifiedArchive, ArgumentChecks) {
  test::TempDir dir;
  test::write_file(dir / "map.osz", build_zip({file_entry("a.osu", OSU)}));
  const auto digest = digest_of(dir / "map.osz");
  struct Case {
    fs::path source;
    std::string name;
    std::string digest;
    std::string expected;
  };
  const std::string unsafe = "Import name must be a single safe filename";
  std::vector<Case> cases;
  // The string with a zero byte needs its length of 6 spelled out; built from the literal alone it
  // would end after "m". The last name is not valid UTF-8.
  for (const std::string& name :
       std::vector<std::string>{"../map.osz", "sub/map.osz", "sub\\map.osz", "", ".", "..",
                                "map.osz/", "C:map.osz", std::string("m\0.osz", 6), "\xff.osz"}) {
    cases.push_back({dir / "map.osz", name, digest, unsafe});
  }
  cases.push_back({dir / "map.osz", "map.zip", digest, "Only .osz and .osk imports are allowed"});
  cases.push_back({dir / "gone.osz", "map.osz", digest, "Import source file is missing"});
  cases.push_back(
      {dir / "map.osz", "map.osk", digest, "Import filename type does not match the archive"});
  cases.push_back({dir / "map.osz", "map.osz", "xyz", "Invalid verified import digest"});
  // This digest has the right length but is not hexadecimal, while "xyz" above fails on both
  // counts.
  cases.push_back(
      {dir / "map.osz", "map.osz", std::string(64, 'g'), "Invalid verified import digest"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected + " " + c.name);
    const auto result =
        queue_in(dir).import_verified_archive(c.source, dir / "dest", c.name, c.digest);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
  // Bad arguments are refused before the destination is created, unlike bad archive contents,
  // which leave an empty target folder.
  EXPECT_FALSE(fs::exists(dir / "dest"));
}

TEST(ImportVerifiedArchive, BeatmapFilesAreLinkedNeverReplaced) {
  test::TempDir dir;
  const std::string archive = build_zip({file_entry("a.osu", OSU)});
  test::write_file(dir / "map.osz", archive);
  const auto digest = digest_of(dir / "map.osz");
  const auto dest = dir / "dest";
  // Through this method an .osz stays packed: it is placed under the requested name, not the
  // source's, with its bytes unchanged.
  const auto imported =
      queue_in(dir).import_verified_archive(dir / "map.osz", dest, "Set.osz", digest);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->path, dest / "Set.osz");
  EXPECT_FALSE(imported->cleanup_warning);
  EXPECT_EQ(test::read_file(dest / "Set.osz"), archive);

  test::write_file(dest / "Other.osz", "existing");
  EXPECT_EQ(
      queue_in(dir).import_verified_archive(dir / "map.osz", dest, "Other.osz", digest).error(),
      "File exists (os error 17)");
  EXPECT_EQ(test::read_file(dest / "Other.osz"), "existing");
  EXPECT_TRUE(hidden_in(dest).empty());

  // The source was swapped after its validation.
  test::write_file(dir / "map.osz", build_zip({file_entry("b.osu", OSU)}));
  // The digest still describes the earlier bytes, so the import has to notice the change and place
  // nothing under the new name.
  EXPECT_EQ(queue_in(dir).import_verified_archive(dir / "map.osz", dest, "New.osz", digest).error(),
            "Archive changed after validation");
  EXPECT_FALSE(fs::exists(dest / "New.osz"));
}

TEST(ImportVerifiedArchive, Skins) {
  test::TempDir dir;
  const auto skins = dir / "Skins";
  // The skin.ini is found at any depth and in any letter case, and the folders around it are kept
  // on extraction.
  test::write_file(dir / "blue.osk", build_zip({file_entry("Skins/Blue/SKIN.INI", "[General]")}));
  const auto digest = digest_of(dir / "blue.osk");
  // The folder name comes from the filename argument, not from "blue.osk": "My:Skin?" is cleaned
  // to "MySkin" before the digits are added.
  const auto imported =
      queue_in(dir).import_verified_archive(dir / "blue.osk", skins, "My:Skin?.osk", digest);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->path, skins / ("MySkin-" + digest.substr(0, 8)));
  EXPECT_EQ(test::read_file(imported->path / "Skins" / "Blue" / "SKIN.INI"), "[General]");
  EXPECT_EQ(fs::status(imported->path).permissions(),
            static_cast<fs::perms>(0777 & ~files::creation_mask()));
  EXPECT_EQ(queue_in(dir)
                .import_verified_archive(dir / "blue.osk", skins, "My:Skin?.osk", digest)
                .error(),
            "Skin already installed; refusing overwrite");
  // The stem "..." cleans to nothing, and a skin then falls back to "Skin", where a beatmap set
  // keeps an empty stem. The different name is also why the same archive is not refused as
  // installed.
  EXPECT_EQ(queue_in(dir).import_verified_archive(dir / "blue.osk", skins, "....osk", digest)->path,
            skins / ("Skin-" + digest.substr(0, 8)));

  // One entry breaks two rules, a "./" path and too large a size, so the error returned shows
  // which check comes first.
  auto huge = file_entry("./x.png", "");
  huge.declared_size = std::uint64_t{2'147'483'649};
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // The name has to match as a whole file name: "myskin.ini" does not count, and neither does a
  // folder called "skin.ini".
  for (const auto& c : std::vector<Case>{
           {build_zip({file_entry("myskin.ini", "x")}), "Skin archive has no skin.ini"},
           {build_zip({test::dir_entry("skin.ini/"), file_entry("a.png", "x")}),
            "Skin archive has no skin.ini"},
           {build_zip({file_entry("skin.ini", "x"), file_entry("../x.png", "x")}),
            "Unsafe skin archive entry"},
           {build_zip({file_entry("skin.ini", "x"), file_entry("./x.png", "x")}),
            "Invalid skin path"},
           // The size total comes before the path parts for a skin.
           {build_zip({file_entry("skin.ini", "x"), huge}), "Skin expands beyond size limit"},
       }) {
    SCOPED_TRACE(c.expected);
    test::write_file(dir / "s.osk", c.bytes);
    const auto result = queue_in(dir).import_verified_archive(dir / "s.osk", dir / "S2", "s.osk",
                                                              digest_of(dir / "s.osk"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_TRUE(fs::is_empty(dir / "S2"));
  }
  // With the same two faults a beatmap import reports the path first, the reverse of the skin
  // order above.
  test::write_file(dir / "set.osz", build_zip({file_entry("./x.png", "x"), huge}));
  EXPECT_EQ(queue_in(dir)
                .import_verified_beatmap(dir / "set.osz", dir / "Songs", digest_of(dir / "set.osz"))
                .error(),
            "Invalid beatmap path");
}

TEST(ImportArchiveCommand, ValidatesThenImports) {
  test::TempDir dir;
  // Picked in the folder dialog.
  path_scope::grant_pick(dir.path(), path_scope::Pick::folder);
  const auto* spec = app::command_table().find("import_archive");
  ASSERT_NE(spec, nullptr);
  test::write_file(dir / "map.osz", build_zip({file_entry("a.osu", OSU)}));
  const auto done = app::run_command(*spec,
                                     {{"source", (dir / "map.osz").string()},
                                      {"destination", (dir / "d").string()},
                                      {"filename", "x.osz"}},
                                     nullptr);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, (dir / "d" / "x.osz").string());
  // The command keeps its queue in the app data folder and not beside the archive, so it is looked
  // for there.
  EXPECT_TRUE(fs::exists(library::app_data_dir() / "queue.db"));
  // The zip is intact and its entry name is acceptable, so the refusal comes from the missing .osu
  // difficulty.
  test::write_file(dir / "bad.osz", build_zip({file_entry("a.txt", "x")}));
  EXPECT_EQ(app::run_command(*spec,
                             {{"source", (dir / "bad.osz").string()},
                              {"destination", (dir / "d").string()},
                              {"filename", "y.osz"}},
                             nullptr)
                .error(),
            "No .osu difficulty found");
}

}  // namespace
}  // namespace quarn::queue
