/*
 * Runs whole library rescans against temporary stable folders and a scripted lazer companion, then
 * checks the lists in the result, its snapshot, the stored rows and the arguments the companion
 * was called with. A test registers installations with add, queues the companion's replies by verb
 * and call number, and only then calls rescan or scan_generation, because a rescan asks for those
 * replies as it runs. The helpers here build .osu text and lazer pages, or flatten results into
 * strings that compare in one step. The scan lock and the cancellation request are shared by the
 * whole process, so a test that disturbs them has to leave them usable.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_lazer.hpp"
#include "fresh_library.hpp"
#include "lazer_replies.hpp"
#include "odd_trees.hpp"
#include "quarn/common/child_process.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/library/audio_revocation.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/indexer_stable_scan.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/lazer_opt_in.hpp"
#include "quarn/library/scan_generation.hpp"
#include "rescan_fixture.hpp"
#include "test_support.hpp"

namespace quarn::library {
namespace {

namespace fs = std::filesystem;
using test::column_of;
using test::count_of;
using Ids = std::vector<std::int64_t>;

// Every write to the three index tables lands in write_log, whichever connection makes it.
void log_index_writes(sqlite::Database& db) {
  // The table and its triggers are ordinary ones, not TEMP, because SQLite keeps TEMP objects to
  // the connection that made them and the tests never hand this connection to the rescan.
  std::string sql = "CREATE TABLE write_log(tbl TEXT, op TEXT, path TEXT);";
  const char* tables[][2] = {{"library_maps", "osu_file_path"},
                             {"map_scan_cache", "osu_file_path"},
                             {"library_skins", "path"}};
  // For library_skins and DELETE this yields a trigger named log_library_skins_DELETE that records
  // 'library_skins', 'DELETE' and OLD.path.
  for (const auto& [table, column] : tables) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      // SQLite offers no NEW row in a DELETE trigger, so the path has to come from the OLD one
      // there.
      const std::string row = std::string(op) == "DELETE" ? "OLD" : "NEW";
      sql += "CREATE TRIGGER log_" + std::string(table) + "_" + op + " AFTER " + op + " ON " +
             table + " BEGIN INSERT INTO write_log VALUES('" + table + "','" + op + "'," + row +
             "." + column + "); END;";
    }
  }
  // A fatal assertion only returns from this helper, which must therefore be void. The calling
  // test is marked failed but carries on.
  ASSERT_TRUE(db.exec(sql));
}

// There is no ORDER BY: a plain scan reads the table in rowid order, which is the order of the
// writes. UnchangedLibraryRewritesNothing compares that order too.
std::vector<std::string> write_log(sqlite::Database& db) {
  return column_of(db, "SELECT tbl || ' ' || op || ' ' || path FROM write_log");
}

// One installation for each outcome: ids[0] is scanned, ids[1] and ids[4] have lost their folders,
// ids[2] has nothing to read and ids[3] is lazer without the opt-in.
TEST_F(Rescan, SortsEveryInstallationIntoItsList) {
  // broken.osu has a title but no version. It must cost neither its neighbour a.osu nor the
  // installation its place among the scanned ones.
  const auto good = stable("good", {{"1 Set/a.osu", osu("Song", "Easy")},
                                    {"1 Set/broken.osu", "[Metadata]\nTitle:only\n"}});
  const auto gone = stable("gone", {{"1 Set/x.osu", osu("Gone", "X")}});
  const auto empty = lib.make_dir("empty");
  const auto lazer_gone = lib.make_dir("lazer-gone");
  const Ids ids{add(good, "stable", "Good"), add(gone, "stable", "Gone"),
                add(empty, "stable", "Empty"), add(lib.make_dir("lazer"), "lazer", "Lazer"),
                add(lazer_gone, "lazer", "Lazer gone")};
  // The folders go only after registration, so add still sees existing directories and it is the
  // rescan that meets the missing ones.
  fs::remove_all(gone);
  fs::remove_all(lazer_gone);

  const auto result = rescan();
  EXPECT_EQ(result.scanned_installations, (Ids{ids[0]}));
  // Availability is judged before kind and opt-in; a lazer installation with the opt-in off
  // enters no list at all.
  EXPECT_EQ(result.unavailable_installations, (Ids{ids[1], ids[4]}));
  EXPECT_EQ(result.failed_installations, (Ids{ids[2]}));
  EXPECT_EQ(result.unsupported_lazer_installations, Ids{});
  // An unavailable installation is listed without a message. Only the one that was there and could
  // not be read explains itself here.
  EXPECT_EQ(
      result.installation_failures,
      (std::vector<InstallationFailure>{
          {ids[2], "No readable Stable Songs or Skins folder found under " + empty.string()}}));
  // With the opt-in off the companion is not even asked for its health.
  EXPECT_TRUE(companion.calls().empty());

  ASSERT_EQ(result.snapshot.beatmaps.size(), 1u);
  const auto& map = result.snapshot.beatmaps[0];
  EXPECT_EQ(map.title, "Song");
  EXPECT_EQ(map.version, "Easy");
  EXPECT_EQ(map.tags, "t1 t2");
  EXPECT_EQ(map.folder_name, "1 Set");
  EXPECT_EQ(map.osu_file_path, (good / "Songs/1 Set/a.osu").string());
  EXPECT_EQ(map.installation_id, ids[0]);
  EXPECT_EQ(map.md5, digest::md5_hex(osu("Song", "Easy")));
  ASSERT_EQ(result.snapshot.skins.size(), 1u);
  EXPECT_EQ(result.snapshot.skins[0].name, "Blue");
  EXPECT_EQ(result.snapshot.skins[0].installation_id, ids[0]);

  auto db = connection().value();
  // The refused file is seen but gets no fingerprint, so it is read again next time.
  EXPECT_EQ(column_of(db,
                      "SELECT osu_file_path || ' ' || size || ' ' || modified_ns || ' ' || "
                      "parser_version FROM map_scan_cache"),
            (std::vector<std::string>{(good / "Songs/1 Set/a.osu").string() + " " +
                                      std::to_string(osu("Song", "Easy").size()) +
                                      " 1600000000000000000 " + std::to_string(PARSER_VERSION)}));
  // The same file time is kept in two units: whole seconds in the map row, 1600000000, and
  // nanoseconds in the cache row, 1600000000000000000.
  EXPECT_EQ(maps(ids[0]), (std::vector<std::string>{(good / "Songs/1 Set/a.osu").string() +
                                                    "|Easy|" + *map.md5 + "|1600000000"}));
}

// A lock inside one process cannot keep two processes apart, so the database has to. Both children
// must succeed and the index must end with one row per file.
TEST_F(Rescan, TwoProcessesRescanOneLibraryAtOnce) {
  std::vector<std::pair<std::string, std::string>> songs;
  // Integer division puts ten files in each folder: files 0 to 9 go to "0 Set" and file 399 goes
  // to "39 Set".
  for (int i = 0; i < 400; ++i) {
    songs.emplace_back(std::to_string(i / 10) + " Set/" + std::to_string(i) + ".osu",
                       osu("Song " + std::to_string(i), "Hard"));
  }
  const auto dir = stable("s", songs);
  const auto id = add(dir, "stable", "S");
  // Every round changes every file, so both copies find rows to write on the same old index.
  for (long round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    for (const auto& [rel, text] : songs) set_mtime(dir / "Songs" / rel, 1'700'000'000 + round);
    std::vector<child_process::Child> children;
    // Both children are started before either is waited for. Waiting inside this loop would run
    // the rescans one after the other and test nothing.
    for (int i = 0; i < 2; ++i) {
      children.push_back(child_process::Child::spawn({QUARN_RESCAN_CHILD_PATH, {}}).value());
    }
    // value() removes only the layer that reports a failed wait. What is left can still be empty,
    // so it is asserted before status is dereferenced.
    for (auto& child : children) {
      const auto status =
          child.wait_until(child_process::Clock::now() + std::chrono::seconds(60)).value();
      ASSERT_TRUE(status);
      // The child's error output is read only to explain a failed exit status. The buffer is cut
      // to the bytes that arrived, or to nothing when the read fails, so no padding reaches the
      // message.
      std::string err(4096, '\0');
      const auto read = child_process::read_ready(child.err().get(), err.data(), err.size());
      err.resize(read ? read->bytes : 0);
      EXPECT_TRUE(status->success()) << status->describe() << ": " << err;
      child.reap();
    }
  }
  // Rows written twice by the two processes, or deleted by one after the other wrote them, would
  // move this count away from 400.
  EXPECT_EQ(maps(id).size(), 400u);
}

TEST_F(Rescan, NothingRegisteredWritesNothing) {
  auto db = connection().value();
  log_index_writes(db);
  const auto result = rescan();
  EXPECT_EQ(result, ScanGenerationResult{});
  // SQLite triggers fire per row, so this shows that no row changed, not that no statement ran.
  EXPECT_TRUE(write_log(db).empty());
}

TEST_F(Rescan, UnchangedLibraryRewritesNothing) {
  const auto dir = stable("s", {{"1 Set/a.osu", osu("A", "Easy")},
                                {"1 Set/b.osu", osu("A", "Hard")},
                                {"2 Set/c.osu", osu("C", "Normal")}});
  const auto id = add(dir, "stable", "S");
  const auto first = rescan();
  auto db = connection().value();
  // The log starts after the first rescan, so the rows that built the index are not in it.
  log_index_writes(db);

  const auto second = rescan();
  EXPECT_EQ(second.snapshot, first.snapshot);
  EXPECT_EQ(second.scanned_installations, (Ids{id}));
  EXPECT_EQ(write_log(db), std::vector<std::string>{});

  // One touched file: only its own map and cache rows are written again.
  set_mtime(dir / "Songs/1 Set/b.osu", 1'700'000'000);
  // Only the file's time has moved, its text is the same. The time alone is enough to have the
  // file read and its rows replaced.
  rescan();
  const std::string b = (dir / "Songs/1 Set/b.osu").string();
  // The log was not cleared, so these four entries cover both later rescans. A changed file is a
  // delete and an insert in each table, never an UPDATE, with both deletes done before the first
  // insert, and the rows of a.osu and c.osu stay untouched.
  EXPECT_EQ(write_log(db),
            (std::vector<std::string>{"library_maps DELETE " + b, "map_scan_cache DELETE " + b,
                                      "map_scan_cache INSERT " + b, "library_maps INSERT " + b}));
}

// The committed rows must already be in the main database file, not only in the write-ahead log
// beside it, when the rescan returns.
TEST_F(Rescan, ALargeFirstScanIsInTheDatabaseFileWhenTheRescanAnswers) {
  // Enough rows that the commit's log is long enough to be copied into the database.
  std::vector<std::pair<std::string, std::string>> songs;
  // Over 6000 files these tags alone come to 3,000,000 bytes, and they make up much of the log
  // size that is checked below.
  const std::string tags(500, 't');
  for (int i = 0; i < 6000; ++i) {
    songs.emplace_back(std::to_string(i / 4) + " Set/" + std::to_string(i) + ".osu",
                       osu("Title " + std::to_string(i), "V") + "[Metadata]\nTags:" + tags + "\n");
  }
  const auto dir = stable("s", songs, false);
  add(dir, "stable", "S");
  // An open connection keeps the last one to close from copying the log over itself.
  auto keep = lib.raw();
  // SQLite opens its file lazily, so the connection has to run a query before it counts as open.
  // This one also confirms the registration.
  ASSERT_EQ(count_of(keep, "SELECT count(*) FROM installations"), 1);
  const auto result = rescan();
  ASSERT_EQ(result.snapshot.beatmaps.size(), songs.size());
  const fs::path wal = lib.db_file().string() + "-wal";
  // SQLite by default copies the log into the database once it reaches 1000 pages, and pages are
  // 4096 bytes by default. A smaller log would mean the test never reached the case it is about.
  // The log file keeps its length after such a copy, so its size can still be read here.
  ASSERT_GT(fs::file_size(wal), 1000u * 4096u);
  test::TempDir copy;
  // Only the main file is copied, without its -wal companion. Rows that existed only in the log
  // would be missing from the counts below.
  fs::copy_file(lib.db_file(), copy / "library.db");
  auto copied = lib.raw(copy / "library.db");
  EXPECT_EQ(count_of(copied, "SELECT count(*) FROM library_maps"), 6000);
  EXPECT_EQ(count_of(copied, "SELECT count(*) FROM map_scan_cache"), 6000);
}

// Three files cover the three cases: a.osu is deleted, b.osu gets new text and a new time, and
// c.osu is left alone.
TEST_F(Rescan, DeletedAndChangedFilesAreHandled) {
  const auto dir = stable("s", {{"1 Set/a.osu", osu("A", "Easy")},
                                {"1 Set/b.osu", osu("A", "Hard")},
                                {"2 Set/c.osu", osu("C", "Normal")}});
  const auto id = add(dir, "stable", "S");
  rescan();
  const auto before = maps(id);
  ASSERT_EQ(before.size(), 3u);

  fs::remove(dir / "Songs/1 Set/a.osu");
  test::write_file(dir / "Songs/1 Set/b.osu", osu("A", "Harder"));
  // Writing the file gave it the current time. Setting a fixed one afterwards makes the expected
  // row predictable, so the two steps cannot be swapped.
  set_mtime(dir / "Songs/1 Set/b.osu", 1'700'000'123);
  const auto result = rescan();

  const std::string b = (dir / "Songs/1 Set/b.osu").string();
  const std::string c = (dir / "Songs/2 Set/c.osu").string();
  // The deleted file's row is gone, the changed file has exactly one new row (its old version
  // went with it) and the unchanged one is exactly as stored.
  EXPECT_EQ(maps(id),
            (std::vector<std::string>{
                b + "|Harder|" + digest::md5_hex(osu("A", "Harder")) + "|1700000123", before[2]}));
  auto db = connection().value();
  // The cache must follow the index. A leftover entry for a.osu or a second one for b.osu would
  // show up here.
  EXPECT_EQ(column_of(db, "SELECT osu_file_path FROM map_scan_cache ORDER BY osu_file_path"),
            (std::vector<std::string>{b, c}));
  EXPECT_EQ(result.snapshot.beatmaps.size(), 2u);
}

// A missing Songs folder is taken as unknown, not as empty: the difficulties and their cache
// entries stay. Skins is still readable, so the installation counts as scanned and its skins are
// replaced by what is there now.
TEST_F(Rescan, StableWithoutSongsKeepsItsDifficultiesAndReplacesItsSkins) {
  const auto dir = stable("s", {{"1 Set/a.osu", osu("A", "Easy")}});
  const auto id = add(dir, "stable", "S");
  rescan();
  const auto before = maps(id);
  fs::remove_all(dir / "Songs");
  fs::remove_all(dir / "Skins" / "Blue");
  test::write_file(dir / "Skins" / "Red" / "skin.ini", "[General]\nName:Red\n");

  const auto result = rescan();
  EXPECT_EQ(result.scanned_installations, (Ids{id}));
  EXPECT_EQ(maps(id), before);
  auto db = connection().value();
  EXPECT_EQ(count_of(db, "SELECT COUNT(*) FROM map_scan_cache"), 1);
  EXPECT_EQ(column_of(db, "SELECT name FROM library_skins"), (std::vector<std::string>{"Red"}));
}

// Three skin folders are tried: a real one, a link that ends inside the installation and a link
// that ends outside it. Only the last is refused.
TEST_F(Rescan, ASkinFolderThatIsALinkIsIndexedOnlyWhereItLeadsIntoTheInstallation) {
  const auto dir = stable("s", {{"1 Set/a.osu", osu("A", "Easy")}});
  test::write_file(dir / "Kept" / "Inside" / "skin.ini", "[General]\nName:Inside\n");
  const fs::path outside = lib.make_dir("elsewhere") / "Outside";
  test::write_file(outside / "skin.ini", "[General]\nName:Outside\n");
  // A relative link target is resolved from the folder that holds the link, so from Skins this
  // leads to Kept/Inside within the installation.
  fs::create_directory_symlink("../Kept/Inside", dir / "Skins" / "Inside");
  fs::create_directory_symlink(outside, dir / "Skins" / "Outside");
  const auto id = add(dir, "stable", "S");

  const auto result = rescan();
  EXPECT_EQ(result.scanned_installations, (Ids{id}));
  std::vector<std::string> skins;
  // The path is part of the comparison because a linked skin is stored under its place in Skins,
  // not under the folder the link leads to.
  for (const auto& skin : result.snapshot.skins) skins.push_back(skin.name + " " + skin.path);
  std::ranges::sort(skins);
  EXPECT_EQ(skins, (std::vector<std::string>{"Blue " + (dir / "Skins" / "Blue").string(),
                                             "Inside " + (dir / "Skins" / "Inside").string()}));
  // A message does not make the installation a failed one. It was listed as scanned above, and the
  // refused link is only reported beside that.
  EXPECT_EQ(result.installation_failures,
            (std::vector<InstallationFailure>{
                {id, "Skin folder is a link to a place outside the installation: " +
                         (dir / "Skins" / "Outside").string()}}));
}

// Two things make the whole rescan answer with an error instead of failing one installation: an
// available installation of unknown kind, and a scan lock whose last holder failed. The kind is
// matched exactly, so "Stable" is not "stable".
TEST_F(Rescan, WholeRescanFailures) {
  const auto dir = stable("s", {{"1 Set/a.osu", osu("A", "Easy")}});
  add(dir, "stable", "S");
  rescan();
  const auto before = load_snapshot().value();
  auto db = connection().value();
  // The registry refuses such a kind; an older or foreign writer may still have stored it.
  ASSERT_TRUE(db.exec("INSERT INTO installations(name,kind,path) VALUES('odd','Stable','" +
                      lib.make_dir("odd").string() + "')"));
  // This new file gives the refused rescan something to write. Without it an unchanged snapshot
  // would not show that nothing was stored.
  test::write_file(dir / "Songs/1 Set/b.osu", osu("A", "Hard"));

  auto result = scan_generation();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Unsupported registered installation kind: Stable");
  EXPECT_EQ(load_snapshot().value(), before);

  // Unavailable, the odd kind is only listed.
  fs::remove_all(lib.data_home() / "games" / "odd");
  // With the odd folder gone the same rescan succeeds, and it now picks up b.osu, which gives the
  // second beatmap.
  const auto listed = rescan();
  EXPECT_EQ(listed.unavailable_installations.size(), 1u);
  EXPECT_EQ(listed.snapshot.beatmaps.size(), 2u);

  // The exception destroys the guard during unwinding, and that marks the lock as poisoned. It is
  // caught here so the test can see what the next rescan makes of such a lock.
  try {
    auto guard = SCAN_LOCK.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  result = scan_generation();
  // The poison is cleared before the assertions. A failing ASSERT returns at once and would leave
  // the lock poisoned for later tests in the same process.
  SCAN_LOCK.clear_poison();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Library scan lock is unavailable");
}

// A request to cancel counts only while a rescan is running, and a cancelled rescan leaves the
// stored index exactly as it was.
TEST_F(Rescan, CancellationKeepsThePreviousIndexWhole) {
  const auto dir = stable("s", {{"1 Set/a.osu", osu("A", "Easy")}});
  add(dir, "stable", "S");
  add(lib.make_dir("lazer"), "lazer", "L");
  ASSERT_TRUE(set_lazer_opt_in(true));
  // The slow health answer holds the second rescan at a known point, long enough for the
  // cancellation to reach it before it finishes.
  companion.reply(slow_health(400)).reply(empty_scan());

  // A cancellation asked for while no rescan runs is forgotten by the next one.
  cancel_scan();
  const auto first = rescan();
  ASSERT_EQ(first.snapshot.beatmaps.size(), 1u);

  // One file removed and one added, so a cancelled rescan that still wrote something would show as
  // a lost row or as an extra one.
  fs::remove(dir / "Songs/1 Set/a.osu");
  test::write_file(dir / "Songs/2 Set/b.osu", osu("B", "Hard"));
  auto running = std::async(std::launch::async, [] { return scan_generation(); });
  // A rescan asks a healthy lazer installation for its health twice, so calls 1 and 2 belong to
  // the first rescan and call 3 shows that the second is under way. Cancelling earlier could come
  // before its start and be forgotten.
  await_calls(companion, "health", 3);
  cancel_scan();
  const auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Scan cancelled by user");
  EXPECT_EQ(load_snapshot().value(), first.snapshot);
}

// An installation that disappears from the registry while the rescan runs must be left out of the
// answer, without failing the others.
TEST_F(Rescan, InstallationRemovedMeanwhileIsLeftOut) {
  const auto dir = stable("s", {{"1 Set/a.osu", osu("A", "Easy")}});
  const auto kept_dir = stable("kept", {{"1 Set/k.osu", osu("K", "Easy")}});
  const auto removed = add(dir, "stable", "S");
  const auto kept = add(kept_dir, "stable", "K");
  const auto lazer = add(lib.make_dir("lazer"), "lazer", "L");
  ASSERT_TRUE(set_lazer_opt_in(true));
  companion.reply(slow_health(300)).reply(empty_scan());

  auto running = std::async(std::launch::async, [] { return scan_generation(); });
  // A health question shows that the rescan has already picked its installations from the
  // registry, and the slow answer leaves time for the deletion below.
  await_calls(companion, "health", 1);
  // Another running copy of the program removes it; this process's lock does not reach there.
  auto other = lib.raw();
  ASSERT_TRUE(other.exec("DELETE FROM installations WHERE id=" + std::to_string(removed)));
  const auto result = running.get();
  ASSERT_TRUE(result) << result.error();
  // The stable folder of the removed installation is still on disk and readable, so only its
  // missing registry row can keep it off this list.
  EXPECT_EQ(result->scanned_installations, (Ids{kept, lazer}));
  ASSERT_EQ(result->snapshot.beatmaps.size(), 1u);
  EXPECT_EQ(result->snapshot.beatmaps[0].installation_id, kept);
}

constexpr const char* SET_A = "11111111-1111-4111-8111-111111111111";
constexpr const char* SKIN_A = "33333333-3333-4333-8333-333333333333";

// For 7 this gives 00000007-0000-4000-8000-000000000007. Up to 99999999 the text is 36 characters
// long, so it fits the buffer with its terminator, and different numbers give different ids.
std::string uuid_of(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08d-0000-4000-8000-%012d", n, n);
  return text;
}

// Sets numbered from first, one difficulty each.
json sets(int first, int count) {
  json out = json::array();
  // The end is exclusive: sets(100, 50) holds sets 100 to 149, so consecutive pages join without
  // overlap.
  for (int n = first; n < first + count; ++n) {
    // Difficulty ids start at 100000 to keep them apart from the set ids, and hashing the number
    // gives each difficulty its own digest.
    out.push_back(
        test::lazer_set(uuid_of(n), "Set " + std::to_string(n), 1'650'000'000,
                        json::array({test::lazer_difficulty(uuid_of(100000 + n), "Diff", "d.osu",
                                                            digest::md5_hex(std::to_string(n)))})));
  }
  return out;
}

// Reduces the recorded calls to the paging part of each scan, in call order, for example "sets
// --offset 0 --limit 100". Health calls are dropped, so they can be counted separately.
std::vector<std::string> scan_args(const test::FakeCompanion& companion) {
  std::vector<std::string> out;
  for (const auto& call : companion.calls()) {
    if (call.args.empty() || call.args[0] != "scan") continue;
    std::string line = call.args.at(3);  // the entity
    for (std::size_t i = 4; i < call.args.size(); ++i) line += " " + call.args[i];
    out.push_back(line);
  }
  return out;
}

// 250 sets arrive in pages of 100, 100 and 50, followed by one page of skins. Checked are the
// requests made and how set, difficulty and skin entries become rows.
TEST_F(Rescan, LazerListingsArePagedAndConverted) {
  const auto id = add(lib.make_dir("lazer"), "lazer", "L");
  ASSERT_TRUE(set_lazer_opt_in(true));
  json first_page = sets(0, 100);
  // One difficulty without a file name, and a set with two difficulties.
  first_page[0]["difficulties"] =
      json::array({test::lazer_difficulty(uuid_of(900), "Easy", "", std::string(32, 'a')),
                   test::lazer_difficulty(uuid_of(901), "Hard", "Hard.osu", std::string(32, 'b'))});
  first_page[0]["id"] = SET_A;
  first_page[0]["dateAdded"] = 1'700'000'000;
  // The second and third replies are tied to fingerprint fp1, although the second page itself
  // reports fp2. The fingerprint of the first page is the one sent for the rest of the listing.
  companion.reply("health", test::healthy())
      .reply(json{{"verb", "scan"},
                  {"call", 1},
                  {"stdout", test::scan_page(0, first_page, json::array(), 250, 0, "fp1")}})
      .reply(json{{"verb", "scan"},
                  {"call", 2},
                  {"fingerprint", "fp1"},
                  {"stdout", test::scan_page(100, sets(100, 100), json::array(), 250, 0, "fp2")}})
      .reply(json{{"verb", "scan"},
                  {"call", 3},
                  {"fingerprint", "fp1"},
                  {"stdout", test::scan_page(200, sets(200, 50), json::array(), 250, 0)}})
      .reply(json{
          {"verb", "scan"},
          {"call", 4},
          {"stdout", test::scan_page(0, json::array(),
                                     json::array({test::lazer_skin(SKIN_A, "Neon", 12)}), 0, 1)}});

  const auto result = rescan();
  EXPECT_EQ(result.scanned_installations, (Ids{id}));
  EXPECT_EQ(scan_args(companion),
            (std::vector<std::string>{"sets --offset 0 --limit 100",
                                      "sets --offset 100 --limit 100 --snapshot-fingerprint fp1",
                                      "sets --offset 200 --limit 100 --snapshot-fingerprint fp1",
                                      "skins --offset 0 --limit 100"}));
  // Health is asked twice: once to sort the installation, once before it is listed.
  std::size_t health = 0;
  // The comparison yields 0 or 1, so the sum is the number of health calls.
  for (const auto& call : companion.calls()) health += call.args.at(0) == "health";
  EXPECT_EQ(health, 2u);

  // 249 sets with one difficulty each and the first set with two make 251.
  EXPECT_EQ(result.snapshot.beatmaps.size(), 251u);
  const std::string set_id = "lazer:install:" + std::to_string(id) + ":set:" + SET_A;
  // A difficulty without a file name keeps the final colon with nothing after it.
  const std::string easy = set_id + ":diff:" + uuid_of(900) + ":";
  const std::string hard = set_id + ":diff:" + uuid_of(901) + ":Hard.osu";
  auto db = connection().value();
  EXPECT_EQ(column_of(db,
                      "SELECT osu_file_path || '|' || folder_name || '|' || version || '|' || "
                      "md5 || '|' || modified_unix || '|' || source || '|' || title || '|' || "
                      "creator || '|' || tags FROM library_maps WHERE folder_name='" +
                          set_id + "' ORDER BY version"),
            (std::vector<std::string>{easy + "|" + set_id + "|Easy|" + std::string(32, 'a') +
                                          "|1700000000|lazer|Set 0|Lazer Mapper|lazer tags",
                                      hard + "|" + set_id + "|Hard|" + std::string(32, 'b') +
                                          "|1700000000|lazer|Set 0|Lazer Mapper|lazer tags"}));
  // A lazer difficulty has no file of its own to measure. Its size is stored as 0, its time is the
  // set's date in nanoseconds and its digest serves as the file identity.
  EXPECT_EQ(column_of(db,
                      "SELECT size || '|' || modified_ns || '|' || file_identity FROM "
                      "map_scan_cache WHERE osu_file_path='" +
                          hard + "'"),
            (std::vector<std::string>{"0|1700000000000000000|" + std::string(32, 'b')}));
  EXPECT_EQ(column_of(db,
                      "SELECT path || '|' || name || '|' || file_count || '|' || source || "
                      "'|' || modified_unix FROM library_skins"),
            (std::vector<std::string>{"lazer:install:" + std::to_string(id) + ":skin:" + SKIN_A +
                                      "|Neon|12|lazer|0"}));
}

// Five unhealthy replies show which list each one leads to. An unsupported version is recognised
// by the error code or by the compatibility state, and either one is enough.
TEST_F(Rescan, LazerHealthSortsInstallations) {
  const Ids ids{add(lib.make_dir("l1"), "lazer", "Broken"), add(lib.make_dir("l2"), "lazer", "Old"),
                add(lib.make_dir("l3"), "lazer", "Older"), add(lib.make_dir("l4"), "lazer", "Mute"),
                add(lib.make_dir("l5"), "lazer", "Gone")};
  ASSERT_TRUE(set_lazer_opt_in(true));
  // The call numbers follow the order of registration, so reply 1 is for ids[0] and reply 5 for
  // ids[4].
  companion
      .reply(json{{"verb", "health"},
                  {"call", 1},
                  {"stdout", json{{"ok", false}, {"code", "DB_LOCKED"}, {"error", "locked"}}}})
      .reply(json{{"verb", "health"},
                  {"call", 2},
                  {"stdout", json{{"ok", false}, {"code", "UNSUPPORTED_SCHEMA_VERSION"}}}})
      .reply(json{{"verb", "health"},
                  {"call", 3},
                  {"stdout", json{{"ok", false}, {"compatibilityState", "unsupported"}}}})
      .reply(json{{"verb", "health"}, {"call", 4}, {"stdout", json{{"ok", false}}}})
      .reply(json{{"verb", "health"}, {"call", 5}, {"stderr", "boom"}, {"exit", 3}});

  const auto result = rescan();
  EXPECT_EQ(result.scanned_installations, Ids{});
  EXPECT_EQ(result.unsupported_lazer_installations, (Ids{ids[1], ids[2]}));
  EXPECT_EQ(result.failed_installations, (Ids{ids[0], ids[3], ids[4]}));
  // The reason is the companion's error text when it gave one, a fixed text when it gave none, and
  // the exit code with the error output when the process itself failed. Unsupported installations
  // get no message.
  EXPECT_EQ(result.installation_failures,
            (std::vector<InstallationFailure>{
                {ids[0], "Lazer installation Broken failed health check: locked"},
                {ids[3], "Lazer installation Mute failed health check: Health check failed"},
                {ids[4], "RirarEvovorozi failed (exit code: 3): boom"}}));
}

// Without a call number this reply can answer scan after scan, which is how
// DriftRestartsStopAfterTheLimit gets three drifts in a row.
json drift_reply() {
  return json{{"verb", "scan"},
              {"stdout", json{{"ok", false},
                              {"offset", 0},
                              {"limit", 100},
                              {"error", "SNAPSHOT_DRIFT: library changed"}}},
              {"exit", 4}};
}

// The lazer installation is registered first, so this also shows that giving up on it does not
// stop the stable one after it.
TEST_F(Rescan, DriftRestartsStopAfterTheLimit) {
  const auto lazer = add(lib.make_dir("lazer"), "lazer", "L");
  const auto dir = stable("s", {{"1 Set/a.osu", osu("A", "Easy")}});
  const auto stable_id = add(dir, "stable", "S");
  ASSERT_TRUE(set_lazer_opt_in(true));
  companion.reply("health", test::healthy()).reply(drift_reply());

  const auto result = rescan();
  EXPECT_EQ(result.failed_installations, (Ids{lazer}));
  EXPECT_EQ(result.scanned_installations, (Ids{stable_id}));
  EXPECT_EQ(result.snapshot.beatmaps.size(), 1u);
  // Three identical requests are the first attempt and two restarts. Each begins at offset 0
  // without a fingerprint.
  EXPECT_EQ(scan_args(companion), std::vector<std::string>(3, "sets --offset 0 --limit 100"));
  ASSERT_EQ(result.installation_failures.size(), 1u);
  // Only the start is compared, because the companion's raw output follows it.
  EXPECT_TRUE(result.installation_failures[0].message.starts_with(
      "Library snapshot drifted during scan: RirarEvovorozi scan returned ok=false; raw output: "))
      << result.installation_failures[0].message;
}

// The second page drifts after 100 sets have been read. Those are dropped and the listing is read
// afresh, now with 120 sets in total instead of 150.
TEST_F(Rescan, DriftedListingStartsOverWithoutTheOldFingerprint) {
  const auto lazer = add(lib.make_dir("lazer"), "lazer", "L");
  ASSERT_TRUE(set_lazer_opt_in(true));
  companion.reply("health", test::healthy())
      .reply(json{{"verb", "scan"},
                  {"call", 1},
                  {"stdout", test::scan_page(0, sets(0, 100), json::array(), 150, 0, "old")}})
      .reply(json{{"verb", "scan"}, {"call", 2}, {"stdout", drift_reply()["stdout"]}, {"exit", 4}})
      .reply(json{{"verb", "scan"},
                  {"call", 3},
                  {"stdout", test::scan_page(0, sets(0, 100), json::array(), 120, 0, "new")}})
      .reply(json{{"verb", "scan"},
                  {"call", 4},
                  {"stdout", test::scan_page(100, sets(100, 20), json::array(), 120, 0)}})
      .reply(empty_scan());

  const auto result = rescan();
  EXPECT_EQ(result.scanned_installations, (Ids{lazer}));
  EXPECT_EQ(result.snapshot.beatmaps.size(), 120u);
  // The restart carries no fingerprint, and its second page carries "new". Sending "old" again
  // would tie the listing to a library state that has passed.
  EXPECT_EQ(
      scan_args(companion),
      (std::vector<std::string>{
          "sets --offset 0 --limit 100", "sets --offset 100 --limit 100 --snapshot-fingerprint old",
          "sets --offset 0 --limit 100", "sets --offset 100 --limit 100 --snapshot-fingerprint new",
          "skins --offset 0 --limit 100"}));
}

// A page as a companion that reports no totals writes it.
json untotalled(std::uint64_t offset, json sets) {
  // The zero totals are only placeholders and are removed below. A missing total must not be read
  // as zero, or the listing would end after its first page.
  json page = test::scan_page(offset, std::move(sets), json::array(), 0, 0);
  page.erase("totalSets");
  page.erase("totalSkins");
  return page;
}

// Calls are counted per verb and across installations, so the health questions in between do not
// shift the numbers.
json scan_call(int call, json stdout_value) {
  return json{{"verb", "scan"}, {"call", call}, {"stdout", std::move(stdout_value)}};
}

// installation_id is optional, and an empty one never equals a number, so beatmaps without an
// installation are not counted.
std::size_t beatmaps_of(const ScanGenerationResult& result, std::int64_t id) {
  std::size_t n = 0;
  for (const auto& b : result.snapshot.beatmaps) n += b.installation_id == id;
  return n;
}

TEST_F(Rescan, ListingsWithoutTotalsArePagedToTheirShortPage) {
  // 150 sets end with a short page; exactly 100 end with an empty one.
  const auto a = add(lib.make_dir("a"), "lazer", "A");
  const auto b = add(lib.make_dir("b"), "lazer", "B");
  ASSERT_TRUE(set_lazer_opt_in(true));
  // Calls 1 to 3 serve the first installation and calls 4 to 6 the second. An empty page of skins
  // ends that listing straight away.
  companion.reply("health", test::healthy())
      .reply(scan_call(1, untotalled(0, sets(0, 100))))
      .reply(scan_call(2, untotalled(100, sets(100, 50))))
      .reply(scan_call(3, untotalled(0, json::array())))
      .reply(scan_call(4, untotalled(0, sets(0, 100))))
      .reply(scan_call(5, untotalled(100, json::array())))
      .reply(scan_call(6, untotalled(0, json::array())));

  const auto result = rescan();
  EXPECT_EQ(result.scanned_installations, (Ids{a, b}));
  EXPECT_EQ(beatmaps_of(result, a), 150u);
  EXPECT_EQ(beatmaps_of(result, b), 100u);
  const std::string first = "sets --offset 0 --limit 100";
  const std::string second = "sets --offset 100 --limit 100";
  const std::string skins = "skins --offset 0 --limit 100";
  // A full page of 100 leads to another request and a shorter one does not. These pages carry no
  // fingerprint, so the second requests name none.
  EXPECT_EQ(scan_args(companion),
            (std::vector<std::string>{first, second, skins, first, second, skins}));
}

// The totals alone would not reveal this drift: 100 and 50 sets add up to the promised 150, but
// one of them is a repeat and another is missing.
TEST_F(Rescan, ASetListedTwiceRestartsTheListingAsADrift) {
  const auto lazer = add(lib.make_dir("lazer"), "lazer", "L");
  ASSERT_TRUE(set_lazer_opt_in(true));
  // The second page starts one set early, as a library that changed between the pages would.
  companion.reply("health", test::healthy())
      .reply(scan_call(1, test::scan_page(0, sets(0, 100), json::array(), 150, 0, "fp")))
      .reply(scan_call(2, test::scan_page(100, sets(99, 50), json::array(), 150, 0)))
      .reply(scan_call(3, test::scan_page(0, sets(0, 100), json::array(), 150, 0, "fp2")))
      .reply(scan_call(4, test::scan_page(100, sets(100, 50), json::array(), 150, 0)))
      .reply(empty_scan());

  const auto result = rescan();
  EXPECT_EQ(result.scanned_installations, (Ids{lazer}));
  // A drift that a restart has cured is not reported as a failure.
  EXPECT_TRUE(result.installation_failures.empty());
  EXPECT_EQ(beatmaps_of(result, lazer), 150u);
  // Two pages before the restart, two after it and one page of skins.
  EXPECT_EQ(scan_args(companion).size(), 5u);
}

// Repeated sets and repeated skins count as drift and are tried three times. A difficulty named
// twice inside one set fails its installation without another attempt. The stable installation is
// indexed in spite of all three.
TEST_F(Rescan, RepeatsThatPersistFailOnlyTheirInstallation) {
  const auto dir = stable("s", {{"1 Set/a.osu", osu("A", "Easy")}});
  const auto stable_id = add(dir, "stable", "S");
  const auto sets_twice = add(lib.make_dir("l1"), "lazer", "Sets");
  const auto skins_twice = add(lib.make_dir("l2"), "lazer", "Skins");
  const auto difficulty_twice = add(lib.make_dir("l3"), "lazer", "Difficulty");
  ASSERT_TRUE(set_lazer_opt_in(true));
  // The page lists sets 0, 1, 2 and then 1 again. Its total of 4 counts the repeat, so the number
  // of entries agrees and only the repeated id can be noticed.
  json repeated_sets = sets(0, 3);
  repeated_sets.push_back(repeated_sets[1]);
  const json skin = test::lazer_skin(SKIN_A, "Neon", 1);
  const json repeated_skins = test::scan_page(0, json::array(), json::array({skin, skin}), 0, 2);
  // Three attempts at the first installation's sets, then the second one's sets and three
  // attempts at its skins.
  companion.reply("health", test::healthy());
  for (int call = 1; call <= 3; ++call) {
    companion.reply(scan_call(call, test::scan_page(0, repeated_sets, json::array(), 4, 0)));
  }
  // A drift among the skins restarts only the skins: the sets are read once, in call 4, and calls
  // 5 to 7 are all skins.
  companion.reply(scan_call(4, test::scan_page(0, sets(0, 3), json::array(), 3, 0)));
  for (int call = 5; call <= 7; ++call) companion.reply(scan_call(call, repeated_skins));
  // A set that names one difficulty twice is no drift: the listing is what it is.
  json doubled = sets(0, 1);
  doubled[0]["difficulties"].push_back(doubled[0]["difficulties"][0]);
  companion.reply(scan_call(8, test::scan_page(0, doubled, json::array(), 1, 0)))
      .reply(empty_scan());

  const auto result = rescan();
  EXPECT_EQ(result.scanned_installations, (Ids{stable_id}));
  EXPECT_EQ(result.failed_installations, (Ids{sets_twice, skins_twice, difficulty_twice}));
  const std::string difficulty = "lazer:install:" + std::to_string(difficulty_twice) +
                                 ":set:" + uuid_of(0) + ":diff:" + uuid_of(100000) + ":d.osu";
  EXPECT_EQ(result.installation_failures,
            (std::vector<InstallationFailure>{
                {sets_twice, "Library snapshot drifted during scan: Beatmap set " + uuid_of(1) +
                                 " was listed twice"},
                {skins_twice, "Library skins snapshot drifted during scan: Skin " +
                                  std::string(SKIN_A) + " was listed twice"},
                {difficulty_twice, "Lazer library lists difficulty " + difficulty + " twice"}}));
  // The second installation's three sets were read without trouble, yet none of them is kept. An
  // installation that fails in one part adds nothing.
  EXPECT_EQ(result.snapshot.beatmaps.size(), 1u);
  // Three attempts at the first installation, one and three for the second, and sets and skins
  // once each for the third make 9.
  EXPECT_EQ(scan_args(companion).size(), 9u);
}

TEST_F(Rescan, AnOddSkinFolderIsLeftOutAndTheRestOfTheInstallationIndexed) {
  // Deep enough that a long name inside one skin folder cannot be opened.
  const auto root = lib.make_dir("deep");
  const auto [dir, fd] = test::grow_folder(root, 3'850);
  test::DeepTreeRemover remover{root.parent_path(), root.filename().string()};
  ::close(fd);
  test::write_file(dir / "Songs/1 Set/a.osu", osu("A", "Easy"));
  test::write_file(dir / "Skins/Blue/skin.ini", "[General]\nName:Blue\n");
  test::write_file(dir / "Skins/Odd/cursor.png", "png");
  // The long name is created relative to an open folder, because its full path is too long to
  // pass. A base of 3850 bytes, 11 for "/Skins/Odd/" and 250 for the name make 4111, beyond the
  // 4096 that Linux allows.
  const int odd = ::open((dir / "Skins/Odd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::mkdirat(odd, std::string(250, 'x').c_str(), 0755), 0);
  ::close(odd);
  const auto id = add(dir, "stable", "S");

  const auto result = rescan();
  EXPECT_EQ(result.scanned_installations, (Ids{id}));
  EXPECT_TRUE(result.failed_installations.empty());
  EXPECT_EQ(result.snapshot.beatmaps.size(), 1u);
  ASSERT_EQ(result.snapshot.skins.size(), 1u);
  EXPECT_EQ(result.snapshot.skins[0].name, "Blue");
  ASSERT_EQ(result.installation_failures.size(), 1u);
  EXPECT_EQ(result.installation_failures[0].installation_id, id);
  // Only the start is compared: the message goes on with the part of the path inside the odd
  // folder.
  EXPECT_TRUE(result.installation_failures[0].message.starts_with(
      "Could not read skin contents: " + (dir / "Skins/Odd").string() + "/"))
      << result.installation_failures[0].message;
}

// Covers the form of the result that leaves the program: which members it has, in which order, and
// how strictly they are read back.
TEST_F(Rescan, ResultJsonKeepsItsMembersAndReadsBack) {
  const auto dir = stable("s", {{"1 Set/a.osu", osu("A", "Easy")}});
  add(dir, "stable", "S");
  // An installation that fails puts entries into failed_installations and installation_failures,
  // so the round trip covers them as well.
  add(lib.make_dir("empty"), "stable", "E");
  const auto result = rescan();
  const ordered_json written = to_json(result);
  std::vector<std::string> keys;
  // ordered_json keeps members in the order they were added, so this order is part of the check.
  // Plain json would sort them by name.
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"snapshot", "scanned_installations",
                                      "unavailable_installations", "failed_installations",
                                      "unsupported_lazer_installations", "installation_failures"}));
  EXPECT_EQ(read_scan_generation_result(json::parse(written.dump())).value(), result);
  auto with_extra = json::parse(written.dump());
  // An unknown member is refused, not ignored.
  with_extra["extra"] = 1;
  EXPECT_FALSE(read_scan_generation_result(with_extra));
  const auto not_object = read_scan_generation_result(json::array());
  ASSERT_FALSE(not_object);
  EXPECT_NE(not_object.error().message().find("struct ScanGenerationResult"), std::string::npos);
}

// Unlike osu, this lets a test choose the artist, which is half of the sort key in the tests
// below.
std::string osu_by(const std::string& title, const std::string& artist,
                   const std::string& version) {
  return "osu file format v14\r\n\r\n[Metadata]\r\nTitle:" + title + "\r\nArtist:" + artist +
         "\r\nCreator:Mapper\r\nVersion:" + version + "\r\n";
}

// Beatmaps come first, then skins, each in snapshot order. A missing installation id is written as
// -1, and a lazer key contains no slash, so filename() returns it whole.
std::vector<std::string> listed(const indexer::LibrarySnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& map : snapshot.beatmaps) {
    out.push_back(map.title + "|" + map.artist + "|" +
                  fs::path(map.osu_file_path).filename().string() + "|" +
                  std::to_string(map.installation_id.value_or(-1)));
  }
  for (const auto& skin : snapshot.skins) {
    out.push_back(skin.name + "|" + fs::path(skin.path).filename().string() + "|" +
                  std::to_string(skin.installation_id.value_or(-1)));
  }
  return out;
}

// A first scan answers without reading its rows back; its answer is what a read gives: sorted by
// title and artist as bytes, and by name, with rows that tie in the order they were written.
TEST_F(Rescan, AFirstScanAnswersWithItsRowsInTheOrderTheLibraryListsThem) {
  // "B" with "X!" must come before "B!" with "X", because title and artist are compared one after
  // the other and not as one joined text. As bytes "B" is 0x42, "b" is 0x62 and the accented
  // letter starts with 0xc3, which fixes the order of the titles.
  const auto s = stable("s", {{"1 Set/z.osu", osu_by("B", "X", "1")},
                              {"1 Set/a.osu", osu_by("B", "X", "2")},
                              {"0 Set/q.osu", osu_by("B", "W", "3")},
                              {"2 Set/m.osu", osu_by("A", "Y", "4")},
                              {"3 Set/k.osu", osu_by("b", "X", "5")},
                              {"4 Set/u.osu", osu_by("\xc3\x89", "X", "6")},
                              {"5 Set/p.osu", osu_by("B!", "X", "7")},
                              {"6 Set/c.osu", osu_by("B", "X!", "8")}});
  // Together with the folder Blue that stable makes, three skins now share one name. Their order
  // then depends on the order of their folders alone.
  for (const char* folder : {"Zed", "Alpha"}) {
    test::write_file(s / "Skins" / folder / "skin.ini", "[General]\nName:Blue\n");
  }
  // The final false leaves this installation without a skin, so the skins expected below are all
  // from the first one.
  const auto t = stable("t", {{"1 Set/t.osu", osu_by("B", "X", "9")}}, false);
  const auto l = lib.make_dir("lazer");
  const Ids ids{add(s, "stable", "S"), add(t, "stable", "T"), add(l, "lazer", "L")};
  ASSERT_TRUE(set_lazer_opt_in(true));
  json set = test::lazer_set(
      SET_A, "B", 1'650'000'000,
      json::array({test::lazer_difficulty(uuid_of(1), "Easy", "e.osu", ""),
                   test::lazer_difficulty(uuid_of(2), "Hard", "h.osu", std::string(32, 'c'))}));
  // Both artist fields are set, so these difficulties tie with the stable ones titled "B" by "X"
  // whichever field is stored.
  set["artist"] = set["artistUnicode"] = "X";
  companion.reply("health", test::healthy())
      .reply(scan_call(1, test::scan_page(0, json::array({set}), json::array(), 1, 0)))
      .reply(scan_call(2, test::scan_page(0, json::array(), json::array(), 0, 0)));

  const auto result = rescan();
  ASSERT_EQ(result.scanned_installations, ids);
  const std::string S = std::to_string(ids[0]), T = std::to_string(ids[1]),
                    L = std::to_string(ids[2]);
  const std::string diff = "lazer:install:" + L + ":set:" + SET_A + ":diff:";
  // Rows titled "B" by "X" follow the order of writing: first by installation, then by path. That
  // is why a.osu precedes z.osu although z.osu is named first above.
  EXPECT_EQ(
      listed(result.snapshot),
      (std::vector<std::string>{
          "A|Y|m.osu|" + S, "B|W|q.osu|" + S, "B|X|a.osu|" + S, "B|X|z.osu|" + S, "B|X|t.osu|" + T,
          "B|X|" + diff + uuid_of(1) + ":e.osu|" + L, "B|X|" + diff + uuid_of(2) + ":h.osu|" + L,
          "B|X!|c.osu|" + S, "B!|X|p.osu|" + S, "b|X|k.osu|" + S, "\xc3\x89|X|u.osu|" + S,
          "Blue|Alpha|" + S, "Blue|Blue|" + S, "Blue|Zed|" + S}));
  // The lazer difficulty without a digest is stored with an empty one, which reads as none.
  ASSERT_EQ(result.snapshot.beatmaps.size(), 11u);
  // Positions 5 and 6 are the two lazer difficulties, after four rows of the first installation
  // and one of the second.
  EXPECT_EQ(result.snapshot.beatmaps[5].md5, std::nullopt);
  EXPECT_EQ(result.snapshot.beatmaps[6].md5, std::string(32, 'c'));
  EXPECT_EQ(result.snapshot, load_snapshot().value());
}

// Thousands of rows in a handful of title and artist pairs, with long tags: more than a fresh
// connection's sorter holds in memory, so a read sorts them in runs and merges those. The answer
// given without a read must still be the read's, rows that tie included.
TEST_F(Rescan, AFirstScanOfManyRowsThatTieAnswersAsAReadOfThemWould) {
  // 7919 is a prime that does not divide 4000, so multiplying by it and taking the remainder gives
  // every number from 0 to 3999 once. File names are therefore unique but in scrambled order.
  constexpr int COUNT = 4000;
  const std::string tags = "Tags:" + std::string(1000, 't') + "\r\n";
  std::vector<std::pair<std::string, std::string>> songs;
  for (int i = 0; i < COUNT; ++i) {
    // Paths, and so the order the rows are written in, run apart from the titles.
    const std::string path =
        std::to_string(i / 4) + " Set/" + std::to_string((i * 7919) % COUNT) + ".osu";
    // The titles run B, C, A, E, D and repeat, and every third row has artist X. That makes ten
    // pairs for 4000 rows, so hundreds of rows tie in each.
    songs.emplace_back(path, osu_by(std::string(1, "BADCE"[(i * 3) % 5]), i % 3 == 0 ? "X" : "Y",
                                    std::to_string(i)) +
                                 tags);
  }
  add(stable("s", songs), "stable", "S");
  const auto result = rescan();
  ASSERT_EQ(result.snapshot.beatmaps.size(), std::size_t{COUNT});
  const auto read = load_snapshot().value();
  const auto answered = listed(result.snapshot), stored = listed(read);
  // Finding the first difference lets a failure name one row instead of printing thousands.
  const auto apart = std::ranges::mismatch(answered, stored);
  EXPECT_EQ(apart.in1, answered.end()) << "first apart at row " << (apart.in1 - answered.begin());
  // The flattened lines leave out tags, digests and times, so the whole snapshots are compared
  // too. EXPECT_TRUE keeps a failure from printing both of them.
  EXPECT_TRUE(result.snapshot == read);
}

TEST_F(Rescan, AFirstScanWhoseSkinCountCannotBeStoredFailsItsAnswerAsAReadWould) {
  add(lib.make_dir("lazer"), "lazer", "L");
  ASSERT_TRUE(set_lazer_opt_in(true));
  // This is 2 to the power of 63, one more than the largest signed 64-bit integer, which is the
  // widest integer SQLite stores.
  const std::uint64_t beyond = std::uint64_t{1} << 63;
  companion.reply("health", test::healthy())
      .reply(scan_call(1, test::scan_page(0, sets(0, 1), json::array(), 1, 0)))
      .reply(scan_call(
          2, test::scan_page(0, json::array(),
                             json::array({test::lazer_skin(SKIN_A, "Neon", beyond)}), 0, 1)));
  const auto result = scan_generation();
  ASSERT_FALSE(result);
  // The expected text comes from an actual read, so a first scan that answers from memory cannot
  // report success, or another reason, where a read would fail.
  EXPECT_EQ(result.error(), load_snapshot().error());
}

}  // namespace
}  // namespace quarn::library
