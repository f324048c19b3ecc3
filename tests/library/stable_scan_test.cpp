#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fresh_library.hpp"
#include "odd_trees.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/indexer.hpp"
#include "quarn/library/indexer_stable_scan.hpp"
#include "test_support.hpp"

namespace quarn::indexer {
namespace {

namespace fs = std::filesystem;

std::string osu(const std::string& title, const std::string& version) {
  return "osu file format v14\r\n\r\n[Metadata]\r\nTitle:" + title +
         "\r\nArtist:A\r\nVersion:" + version + "\r\n";
}

void set_mtime(const fs::path& path, long seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::vector<std::string> titles(const SongsScan& scan) {
  std::vector<std::string> out;
  for (const auto& record : scan.records) out.push_back(record.title + "/" + record.version);
  return out;
}

// A small Songs folder: two readable difficulties, one refused file and things that are not
// difficulties at all.
struct Library {
  test::TempDir dir;
  fs::path songs = dir / "Songs";
  Library() {
    test::write_file(songs / "1 Set/a.osu", osu("One", "Easy"));
    test::write_file(songs / "1 Set/b.OSU", osu("One", "Hard"));
    test::write_file(songs / "1 Set/audio.mp3", "mp3");
    test::write_file(songs / "1 Set/a.osu.bak", osu("Backup", "X"));
    test::write_file(songs / "2 Broken/c.osu", "[Metadata]\nTitle:NoArtist\n");
    fs::create_directories(songs / "3 Folder.osu");
    test::write_file(dir / "outside.osu", osu("Outside", "X"));
    fs::create_symlink(dir / "outside.osu", songs / "1 Set/link.osu");
    for (const auto& entry : fs::recursive_directory_iterator(songs)) {
      if (entry.is_regular_file()) set_mtime(entry.path(), 1'600'000'000);
    }
  }
};

TEST(SongsWalk, FirstWalkReadsEveryDifficulty) {
  Library lib;
  const auto scan = scan_local_songs_incremental(lib.songs, {});
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(titles(*scan), (std::vector<std::string>{"One/Easy", "One/Hard"}));
  EXPECT_EQ(scan->records[0].osu_file_path, (lib.songs / "1 Set/a.osu").string());
  EXPECT_EQ(scan->records[0].folder_name, "1 Set");
  const PathSet seen = {lib.songs / "1 Set/a.osu", lib.songs / "1 Set/b.OSU",
                        lib.songs / "2 Broken/c.osu"};
  EXPECT_EQ(scan->seen_paths, seen);
  EXPECT_EQ(scan->fingerprints.size(), 2u);
  EXPECT_EQ(scan->fingerprints.at(lib.songs / "1 Set/a.osu"),
            FileFingerprint::read(lib.songs / "1 Set/a.osu").value());
  const auto full = scan_local_songs_checked(lib.songs);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 2u);
}

TEST(SongsWalk, SecondWalkReadsNothing) {
  Library lib;
  const SongsScan first = scan_local_songs_incremental(lib.songs, {}).value();
  // Any read of a file in the set folder shows up as an access event.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (lib.songs / "1 Set").c_str(), IN_ACCESS), 0);
  const auto second = scan_local_songs_incremental(lib.songs, first.fingerprints);
  // Listing the folder counts as an access to the folder itself; only named events are files.
  std::vector<std::string> read_files;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0) read_files.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->records.empty());
  EXPECT_EQ(second->fingerprints, first.fingerprints);
  EXPECT_EQ(second->seen_paths, first.seen_paths);
  EXPECT_EQ(read_files, std::vector<std::string>{});
}

TEST(SongsWalk, ChangedFilesAreReadAgain) {
  Library lib;
  const SongsScan first = scan_local_songs_incremental(lib.songs, {}).value();
  // Touched: same content, new time.
  set_mtime(lib.songs / "1 Set/a.osu", 1'600'000'100);
  // Replaced: same size and time, new inode.
  const fs::path b = lib.songs / "1 Set/b.OSU";
  test::write_file(lib.dir / "new.osu", osu("Two", "Hard"));
  set_mtime(lib.dir / "new.osu", 1'600'000'000);
  fs::rename(lib.dir / "new.osu", b);
  ASSERT_EQ(FileFingerprint::read(b)->size, first.fingerprints.at(b).size);
  const auto second = scan_local_songs_incremental(lib.songs, first.fingerprints);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(titles(*second), (std::vector<std::string>{"One/Easy", "Two/Hard"}));
  // The refused file stays seen only, on every walk.
  EXPECT_TRUE(second->seen_paths.contains((lib.songs / "2 Broken/c.osu").string()));
  EXPECT_FALSE(second->fingerprints.contains((lib.songs / "2 Broken/c.osu").string()));
  // A deleted file is no longer seen, so its stored record goes.
  fs::remove(lib.songs / "1 Set/a.osu");
  const auto third = scan_local_songs_incremental(lib.songs, second->fingerprints);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->seen_paths.contains((lib.songs / "1 Set/a.osu").string()));
  EXPECT_TRUE(third->records.empty());
}

TEST(SongsWalk, PreviousFingerprintWithoutIdentityIsNotTrusted) {
  Library lib;
  SongsScan first = scan_local_songs_incremental(lib.songs, {}).value();
  for (auto& [path, fingerprint] : first.fingerprints) fingerprint.file_identity.reset();
  const auto second = scan_local_songs_incremental(lib.songs, first.fingerprints);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->records.size(), 2u);
}

TEST(SongsWalk, EntryLimit) {
  Library lib;
  // The folder itself, three set folders and six files (the link included).
  const SongsScanLimits exact{.max_entries = 10};
  EXPECT_TRUE(scan_local_songs_incremental(lib.songs, {}, exact));
  test::write_file(lib.songs / "4 More/x.txt", "");
  EXPECT_EQ(scan_local_songs_incremental(lib.songs, {}, {.max_entries = 11}).error(),
            "Beatmap scan exceeded the 11 entry safety limit");
  EXPECT_EQ(scan_local_songs_checked(lib.songs, {.max_entries = 11}).error(),
            "Beatmap scan exceeded the 11 entry safety limit");
}

TEST(SongsWalk, ManySetFoldersKeepTheWalkOrderAndTheLimit) {
  // Enough set folders that they are walked several at a time, with files at the top level
  // between them and a nested folder in one.
  test::TempDir dir;
  const fs::path songs = dir / "Songs";
  std::vector<std::string> expected;
  for (int set = 0; set < 300; ++set) {
    char name[8];
    std::snprintf(name, sizeof name, "%03d", set);
    test::write_file(songs / name / "b.osu", osu(name, "B"));
    test::write_file(songs / name / "a.osu", osu(name, "A"));
    expected.push_back(std::string(name) + "/A");
    expected.push_back(std::string(name) + "/B");
    if (set == 7) {
      test::write_file(songs / name / "sub/c.osu", osu(name, "C"));
      expected.push_back(std::string(name) + "/C");
    }
    if (set % 100 == 50) {
      test::write_file(songs / (std::string(name) + "x.osu"), osu(name, "Top"));
      expected.push_back(std::string(name) + "/Top");
    }
  }
  const auto scan = scan_local_songs_incremental(songs, {});
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(titles(*scan), expected);
  const auto checked = scan_local_songs_checked(songs);
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*checked)[i].osu_file_path, scan->records[i].osu_file_path);
  }

  // The folder, 300 set folders with two files each, one nested folder with its file and three
  // files at the top level.
  const std::size_t entries = 1 + 300 * 3 + 2 + 3;
  EXPECT_TRUE(scan_local_songs_incremental(songs, {}, {.max_entries = entries}));
  EXPECT_EQ(scan_local_songs_incremental(songs, {}, {.max_entries = entries - 1}).error(),
            "Beatmap scan exceeded the " + std::to_string(entries - 1) + " entry safety limit");
  EXPECT_EQ(scan_local_songs_incremental(songs, {}, {.max_entries = 50}).error(),
            "Beatmap scan exceeded the 50 entry safety limit");
}

TEST(SongsWalk, FilesReadTogetherGiveWhatEachGivesAlone) {
  // Enough files of mixed sizes that they are read in more batches than there are workers, so
  // that a worker's buffer goes on to another batch, among them files that the reader refuses
  // or that hold odd text.
  test::TempDir dir;
  const fs::path songs = dir / "Songs";
  const std::string big_hit_objects = [] {
    std::string lines = "[HitObjects]\r\n";
    while (lines.size() < 1'500'000) lines += "256,192,1000,1,0,0:0:0:0:\r\n";
    return lines;
  }();
  const std::string odd[] = {
      "",
      osu("Crlf", "Normal"),
      "\xEF\xBB\xBF[Metadata]\nTitle:Bom\nArtist:A\nVersion:V",
      "[Metadata]\nTitle:Broken\nArtist\n:::\nVersion:V\n[Events]\n\xFF\xFE broken\n",
      "[Metadata]\nTitle:\xFF\nArtist:A\nVersion:V\n",
      "[Metadata]\nTitle:\xE6\x98\x9F\nArtist:\xE3\x81\x82\nVersion:\xE9\xAC\xBC\n",
      "[Metadata]\nTitle:NoVersion\nArtist:A\n",
  };
  std::vector<fs::path> files;
  for (int set = 0; set < 200; ++set) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%03d", set);
    const std::string folder =
        std::string(prefix) + (set % 3 == 0   ? " Mr. Smith - Song"
                               : set % 3 == 1 ? " \xE6\x98\x9F - \xE6\xAD\x8C"
                                              : " plain");
    for (int d = 0; d < 3; ++d) {
      const fs::path file = songs / folder / (std::string(1, static_cast<char>('a' + d)) + ".osu");
      const std::size_t kind = static_cast<std::size_t>(set * 3 + d) % 10;
      if (set % 25 == 0 && d == 2) {
        test::write_file(file, osu(prefix, "Long") + big_hit_objects);
      } else if (kind < std::size(odd)) {
        test::write_file(file, odd[kind]);
      } else {
        test::write_file(file, osu(std::string(prefix) + " " + folder, std::to_string(d)));
      }
      files.push_back(file);
    }
  }
  std::vector<LocalBeatmapMeta> alone;
  for (const auto& file : files) {
    if (auto meta = parse_osu_metadata(file)) alone.push_back(std::move(*meta));
  }
  ASSERT_GT(alone.size(), 200u);
  const auto scan = scan_local_songs_incremental(songs, {});
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(scan->seen_paths.size(), files.size());
  ASSERT_EQ(scan->records.size(), alone.size());
  for (std::size_t i = 0; i < alone.size(); ++i) {
    EXPECT_EQ(scan->records[i], alone[i]) << alone[i].osu_file_path;
    EXPECT_EQ(scan->records[i].md5, digest::md5_hex(test::read_file(alone[i].osu_file_path)));
  }
  const auto checked = scan_local_songs_checked(songs);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, alone);
}

TEST(SongsWalk, MetadataAcrossTheReadChunksIsReadWhole) {
  // The scan reads each file in 16 KiB pieces: the [Metadata] header and its lines are put
  // across the first piece's end at every offset, with line feeds or carriage returns, and in
  // some a value that is not UTF-8 comes after it.
  constexpr std::size_t PIECE = 16 * 1024;
  test::TempDir dir;
  const fs::path songs = dir / "Songs";
  std::vector<std::string> expected;
  std::vector<fs::path> files;
  for (std::size_t shift = 0; shift < 90; ++shift) {
    const std::string eol = shift % 2 == 0 ? "\n" : "\r\n";
    std::string bytes = "[General]" + eol;
    while (bytes.size() + 200 < PIECE - shift) bytes += "AudioLeadIn: 0" + eol;
    bytes += "//" + std::string(PIECE - shift - bytes.size() - 3, 'x') + "\n";
    const std::string title = "T" + std::to_string(shift);
    bytes += "[Metadata]" + eol + "Title:" + title + eol + "Artist: A " + eol + "Creator:C" + eol;
    bytes += shift % 15 == 7 ? "Version:\xFF" + eol : "Version:V" + eol;
    bytes += "[HitObjects]" + eol + "256,192,1000,1,0,0:0:0:0:";
    char folder[8];
    std::snprintf(folder, sizeof folder, "%03zu", shift);
    files.push_back(songs / folder / "a.osu");
    test::write_file(files.back(), bytes);
    if (shift % 15 != 7) expected.push_back(title);
  }
  const auto scan = scan_local_songs_incremental(songs, {});
  ASSERT_TRUE(scan) << scan.error();
  std::vector<std::string> read;
  for (const auto& record : scan->records) read.push_back(record.title);
  EXPECT_EQ(read, expected);
  std::size_t at = 0;
  for (const auto& file : files) {
    const auto alone = parse_osu_metadata(file);
    if (!alone) continue;
    ASSERT_LT(at, scan->records.size());
    EXPECT_EQ(scan->records[at], *alone);
    EXPECT_EQ(scan->records[at].md5, digest::md5_hex(test::read_file(file)));
    ++at;
  }
  EXPECT_EQ(at, expected.size());
}

TEST(SongsWalk, ThirtyThousandSetsFitTheDefaultLimit) {
  test::TempDir dir;
  const fs::path songs = dir / "Songs";
  fs::create_directories(songs);
  const int root = ::open(songs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  // Audio, background, hit sounds: over 250,000 entries in all, like a real library.
  for (int set = 0; set < 30'000; ++set) {
    const std::string name = std::to_string(set);
    ASSERT_EQ(::mkdirat(root, name.c_str(), 0755), 0);
    const int folder = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const char* file :
         {"audio.mp3", "bg.jpg", "s1.wav", "s2.wav", "s3.wav", "s4.wav", "s5.wav", "s6.wav"}) {
      ::close(::openat(folder, file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    ::close(folder);
  }
  ::close(root);
  test::write_file(songs / "29999/map.osu", osu("Last", "Hard"));
  const auto scan = scan_local_songs_incremental(songs, {});
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(titles(*scan), (std::vector<std::string>{"Last/Hard"}));
}

TEST(SongsWalk, UnreadablePartsAffectOnlyThemselves) {
  Library lib;
  // Paths longer than the system allows cannot be opened or queried, which stands in for any
  // folder or file the walk cannot read.
  fs::create_directories(lib.songs / "9 Deep");
  // Grows the folder to exactly 3,950 bytes of path, short enough to open, while a long name
  // inside it passes the 4,095-byte limit.
  const auto [deep, fd] = test::grow_folder(lib.songs / "9 Deep", 3'950);
  const std::string long_name = std::string(246, 'f') + ".osu";
  const std::string segment(200, 'd');
  const std::string content = osu("Deep", "X");
  const int file = ::openat(fd, long_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(file);
  ASSERT_EQ(::mkdirat(fd, segment.c_str(), 0755), 0);
  ::close(fd);
  test::DeepTreeRemover remover{lib.songs, "9 Deep"};
  const fs::path unreadable_file = deep / long_name;
  const fs::path unreadable_folder = deep / segment;

  FingerprintMap previous = scan_local_songs_incremental(lib.songs, {}).value().fingerprints;
  previous[unreadable_folder / "x.osu"] = {1, 1, "1:1"};
  previous[lib.songs / "9 Deeper/y.osu"] = {1, 1, "1:1"};
  const auto scan = scan_local_songs_incremental(lib.songs, previous);
  ASSERT_TRUE(scan) << scan.error();
  // The rest of the library is indexed as before.
  EXPECT_EQ(scan->fingerprints.size(), 2u);
  // The file that is there but unreadable and the records below the unreadable folder keep
  // their stored rows; a path that merely shares a prefix does not.
  EXPECT_TRUE(scan->seen_paths.contains((unreadable_file).string()));
  EXPECT_TRUE(scan->seen_paths.contains((unreadable_folder / "x.osu").string()));
  EXPECT_FALSE(scan->seen_paths.contains((lib.songs / "9 Deeper/y.osu").string()));
  EXPECT_FALSE(scan->fingerprints.contains((unreadable_file).string()));
}

TEST(SongsWalk, HiddenEntriesOfTheSongsFolderAreNoSets) {
  test::TempDir dir;
  const fs::path songs = dir / "Songs";
  test::write_file(songs / "1 Set/a.osu", osu("Whole", "X"));
  // A set being imported is extracted under a hidden temporary name until it is whole.
  const fs::path half = songs / ".tolvek-map-41-7/a.osu";
  test::write_file(half, osu("Half", "X"));
  test::write_file(songs / ".loose.osu", osu("Loose", "X"));
  // An earlier scan indexed the half set; now its stored row goes.
  FingerprintMap previous;
  previous[half.string()] = {1, 1, "1:1"};
  const auto scan = scan_local_songs_incremental(songs, previous);
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(titles(*scan), (std::vector<std::string>{"Whole/X"}));
  EXPECT_EQ(scan->seen_paths, (PathSet{(songs / "1 Set/a.osu").string()}));
  EXPECT_EQ(scan_local_songs_checked(songs).value().size(), 1u);
}

TEST(SongsWalk, MissingSongsFolder) {
  test::TempDir dir;
  test::write_file(dir / "file", "");
  for (const fs::path& path : {dir / "missing", dir / "file"}) {
    EXPECT_EQ(scan_local_songs_incremental(path, {}).error(),
              "Beatmap folder is unavailable: " + path.string());
    EXPECT_TRUE(scan_local_songs_directory(path).empty());
  }
}

// Stores fingerprints as the rescan does, for installation 1.
void store_cache(sqlite::Database& db, const FingerprintMap& fingerprints, int parser_version) {
  for (const auto& [path, fingerprint] : fingerprints) {
    auto insert = db.prepare(
                        "INSERT INTO map_scan_cache(installation_id,osu_file_path,parser_version,"
                        "size,modified_ns,file_identity) VALUES(1,?1,?2,?3,?4,?5)")
                      .value();
    insert.bind(1, path)
        .bind(2, parser_version)
        .bind(3, static_cast<std::int64_t>(fingerprint.size))
        .bind(4, format_i128(fingerprint.modified_ns))
        .bind(5, fingerprint.file_identity);
    ASSERT_TRUE(insert.run());
  }
}

TEST(StableScan, CachedFingerprintsDriveTheWalk) {
  test::FreshLibrary fresh;
  Library lib;
  test::write_file(lib.dir / "Skins/Mine/skin.ini", "[General]\nName:Mine\n");
  auto db = library::connection().value();
  ASSERT_TRUE(db.exec("INSERT INTO installations(id,name,kind,path) VALUES(1,'osu','stable','x')"));

  const auto first = library::scan_stable_incremental(1, lib.dir.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->difficulties_scanned);
  ASSERT_EQ(first->difficulties.size(), 2u);
  EXPECT_EQ(first->difficulties[0].installation_id, 1);
  ASSERT_EQ(first->skins.size(), 1u);
  EXPECT_EQ(first->skins[0].installation_id, 1);

  // Rows of another parser version are ignored.
  store_cache(db, first->fingerprints, static_cast<int>(library::PARSER_VERSION) + 1);
  EXPECT_EQ(library::scan_stable_incremental(1, lib.dir.path())->difficulties.size(), 2u);
  ASSERT_TRUE(db.exec("DELETE FROM map_scan_cache"));
  store_cache(db, first->fingerprints, static_cast<int>(library::PARSER_VERSION));
  EXPECT_EQ(library::load_cached_fingerprints(db, 1).value(), first->fingerprints);
  const auto second = library::scan_stable_incremental(1, lib.dir.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->difficulties.empty());
  EXPECT_EQ(second->fingerprints, first->fingerprints);
  EXPECT_EQ(second->seen_paths, first->seen_paths);

  ASSERT_TRUE(db.exec("UPDATE map_scan_cache SET modified_ns='12x'"));
  EXPECT_FALSE(library::scan_stable_incremental(1, lib.dir.path()));
}

TEST(StableScan, MissingFolders) {
  test::FreshLibrary fresh;
  test::TempDir dir;
  fs::create_directories(dir / "Skins/Only/x");
  test::write_file(dir / "Skins/Only/x/a.png", "");
  const auto skins_only = library::scan_stable_incremental(1, dir.path());
  ASSERT_TRUE(skins_only) << skins_only.error();
  EXPECT_FALSE(skins_only->difficulties_scanned);
  EXPECT_EQ(skins_only->skins.size(), 1u);
  test::TempDir empty;
  EXPECT_EQ(library::scan_stable_incremental(1, empty.path()).error(),
            "No readable Stable Songs or Skins folder found under " + empty.path().string());
}

}  // namespace
}  // namespace quarn::indexer
