/*
 * Exercises registering, listing, choosing a default and removing installations against a real
 * database in a fresh data folder. Registration keys on the exact path text and hands the default
 * to the new entry when there is none; listing tests again whether each folder exists. Changes go
 * through the process-wide SCAN_LOCK and are refused while it is held or poisoned, whereas reads
 * ignore it. Tests that disturb the lock must put it back in order before they end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "fresh_library.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/installations.hpp"

namespace quarn::library {
namespace {

namespace fs = std::filesystem;
using test::count_of;
using test::FreshLibrary;

// Leaves the lock poisoned by letting an exception unwind through a live guard. The lock outlives
// the test, so the caller has to call clear_poison before other tests try to change anything.
void poison_scan_lock() {
  try {
    auto guard = SCAN_LOCK.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(SCAN_LOCK.is_poisoned());
}

TEST(Installations, RegistrationChecksInOrder) {
  FreshLibrary lib;
  const auto dir = lib.make_dir("osu").string();
  const auto file = lib.data_home() / "a-file";
  test::write_file(file, "x");
  struct Case {
    const char* name;
    std::string path;
    std::string kind;
    const char* error;
  };
  // The first case is wrong in both path and kind, so its error text shows which check comes
  // first. The later kind cases use an existing folder to get past the path check.
  const Case cases[] = {
      {"a file, with a bad kind: the path is tested first", file.string(), "Stable",
       "Installation directory does not exist"},
      {"a missing folder", dir + "/missing", "stable", "Installation directory does not exist"},
      {"an empty path", "", "stable", "Installation directory does not exist"},
      {"kind with a capital", dir, "Stable", "Unsupported installation type"},
      {"unknown kind", dir, "cutting-edge", "Unsupported installation type"},
  };
  for (const auto& c : cases) {
    auto record = register_installation(c.path, c.kind, "name");
    ASSERT_FALSE(record) << c.name;
    EXPECT_EQ(record.error(), c.error) << c.name;
  }
  // A refused registration must not leave a row behind.
  EXPECT_TRUE(list().value().empty());

  for (const char* kind : {"stable", "lazer"}) {
    const auto path = lib.make_dir(kind).string();
    auto record = register_installation(path, kind, "").value();
    EXPECT_EQ(record.kind, kind);
    EXPECT_EQ(record.path, path);
    EXPECT_EQ(record.name, "");
    // "stable" is registered first into an empty library and so becomes the default; "lazer" finds
    // one already there. The kind itself plays no part.
    EXPECT_EQ(record.is_default, std::string_view(kind) == "stable");
    EXPECT_TRUE(record.available);
  }
}

// Paths are compared as text, without normalising them, so "/osu" and "/osu/" are two
// installations although they name one folder.
TEST(Installations, SamePathTextIsOneInstallationAnotherSpellingIsTwo) {
  FreshLibrary lib;
  const auto dir = lib.make_dir("osu").string();
  const auto first = register_installation(dir, "stable", "First").value();
  ASSERT_TRUE(set_default(first.id));
  const auto again = register_installation(dir, "lazer", "Second").value();
  // Registering a known path updates name and kind in place. The id and the default flag survive,
  // so rows that refer to the id stay valid.
  EXPECT_EQ(again, (InstallationRecord{first.id, "Second", "lazer", dir, true, true}));

  const auto slash = register_installation(dir + "/", "stable", "Slash").value();
  EXPECT_NE(slash.id, first.id);
  const auto all = list().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, first.id);
  EXPECT_EQ(all[1].path, dir + "/");
}

TEST(Installations, ListRecomputesAvailability) {
  FreshLibrary lib;
  const auto kept = lib.make_dir("kept");
  const auto gone = lib.make_dir("gone");
  register_installation(kept.string(), "stable", "k").value();
  register_installation(gone.string(), "stable", "g").value();
  // The folder goes away after its row was stored as available, which makes the stored value and
  // the real state differ.
  fs::remove(gone);
  const auto all = list().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].available);
  EXPECT_FALSE(all[1].available);
  auto db = connection().value();
  // Both rows still say available=1, so listing worked out the answer for its result and did not
  // write it back.
  EXPECT_EQ(count_of(db, "SELECT count(*) FROM installations WHERE available=1"), 2);
}

TEST(Installations, LookupByIdGivesTheListedRecordOrNothing) {
  FreshLibrary lib;
  const auto kept = lib.make_dir("kept");
  const auto gone = lib.make_dir("gone");
  register_installation(kept.string(), "stable", "k").value();
  const auto g = register_installation(gone.string(), "lazer", "g").value();
  fs::remove(gone);
  const auto all = list().value();
  for (const auto& record : all) EXPECT_EQ(find_installation(record.id).value(), record);
  // The lookup tests the folder again just as the listing does; the row itself was stored while
  // the folder existed.
  EXPECT_FALSE(find_installation(g.id).value()->available);
  // An unknown id is a successful lookup with an empty result, not an error; value() would fail on
  // an error.
  EXPECT_EQ(find_installation(g.id + 1).value(), std::nullopt);
  EXPECT_EQ(find_installation(0).value(), std::nullopt);
}

TEST(Installations, DefaultIsTheFirstRegisteredOrTheChosenOneAndSurvivesFailures) {
  FreshLibrary lib;
  const auto a = register_installation(lib.make_dir("a").string(), "stable", "a").value();
  const auto gone_dir = lib.make_dir("b");
  const auto b = register_installation(gone_dir.string(), "stable", "b").value();
  // Collects every default rather than the first one found, so two rows flagged at once would show
  // up as a wrong list.
  auto defaults = [] {
    std::vector<std::int64_t> ids;
    const auto all = list().value();
    for (const auto& r : all) {
      if (r.is_default) ids.push_back(r.id);
    }
    return ids;
  };
  EXPECT_EQ(defaults(), std::vector<std::int64_t>{a.id});

  // Moving the default to b and back to a proves that setting one clears the other.
  ASSERT_TRUE(set_default(b.id));
  ASSERT_TRUE(set_default(a.id));
  EXPECT_EQ(defaults(), std::vector<std::int64_t>{a.id});

  // The row of b stays while its folder is gone, which separates "unavailable" from "does not
  // exist" for id 999. After either failure a must still be the default, so the old flag may not
  // be cleared before the checks pass.
  fs::remove(gone_dir);
  struct Case {
    std::int64_t id;
    const char* error;
  };
  for (const auto& c : {Case{b.id, "Installation directory is unavailable"},
                        Case{999, "Installation does not exist"}}) {
    auto status = set_default(c.id);
    ASSERT_FALSE(status) << c.id;
    EXPECT_EQ(status.error(), c.error);
    EXPECT_EQ(defaults(), std::vector<std::int64_t>{a.id});
  }
}

// Without a default, the installation being registered becomes it; with one, nothing changes,
// registering the same path again included.
TEST(Installations, ALibraryWithoutADefaultTakesTheNextRegisteredOne) {
  FreshLibrary lib;
  const auto first = register_installation(lib.make_dir("a").string(), "lazer", "a").value();
  EXPECT_TRUE(first.is_default);
  const auto second = register_installation(lib.make_dir("b").string(), "stable", "b").value();
  EXPECT_FALSE(second.is_default);
  ASSERT_TRUE(set_default(second.id));
  // The first entry lost the default to the second, and registering its path again does not win it
  // back.
  EXPECT_FALSE(register_installation(first.path, "lazer", "again").value().is_default);

  ASSERT_TRUE(unregister(second.id));
  // The rule is applied when registering: the one left is not promoted by the removal.
  EXPECT_FALSE(list().value().at(0).is_default);
  // Now no default exists, so even an update of a known path takes it. The third registration then
  // finds one and stays ordinary.
  EXPECT_TRUE(register_installation(first.path, "lazer", "a").value().is_default);
  const auto third = register_installation(lib.make_dir("c").string(), "stable", "c").value();
  EXPECT_FALSE(third.is_default);
}

TEST(Installations, RemovalCascadesToTheIndexedRows) {
  FreshLibrary lib;
  const auto gone = register_installation(lib.make_dir("a").string(), "stable", "a").value();
  const auto kept = register_installation(lib.make_dir("b").string(), "lazer", "b").value();
  // The entry to be removed is made the default, so that its removal also shows the flag is not
  // handed on to the other one.
  ASSERT_TRUE(set_default(gone.id));
  {
    auto db = connection().value();
    const char* rows[] = {
        "INSERT INTO library_maps(installation_id,title,artist,creator,version,folder_name,"
        "osu_file_path,source) VALUES (?1,'t','a','c','v','f','p','s')",
        "INSERT INTO map_scan_cache(installation_id,osu_file_path,parser_version,size,"
        "modified_ns) VALUES (?1,'p',1,0,'0')",
        "INSERT INTO library_skins(installation_id,name,creator,path,file_count,source) VALUES "
        "(?1,'n','c','p',1,'s')",
    };
    // Both installations get one row in each table, so a removal that deletes too much is noticed
    // as well as one that deletes too little.
    for (const auto id : {gone.id, kept.id}) {
      for (const char* sql : rows) {
        auto insert = db.prepare(sql).value();
        insert.bind(1, id);
        ASSERT_TRUE(insert.run()) << sql;
      }
    }
  }
  ASSERT_TRUE(unregister(gone.id));
  ASSERT_TRUE(unregister(12345));  // not registered: still a success

  const auto all = list().value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, kept.id);
  EXPECT_FALSE(all[0].is_default);
  auto db = connection().value();
  for (const char* table : {"library_maps", "map_scan_cache", "library_skins"}) {
    // Nothing may be left for the removed id, and the single row left in the table is then the one
    // of the kept installation.
    EXPECT_EQ(count_of(db, std::string("SELECT count(*) FROM ") + table +
                               " WHERE installation_id=" + std::to_string(gone.id)),
              0)
        << table;
    EXPECT_EQ(count_of(db, std::string("SELECT count(*) FROM ") + table), 1) << table;
  }
}

TEST(Installations, PoisonedScanLockRefusesEveryChange) {
  FreshLibrary lib;
  const auto dir = lib.make_dir("a").string();
  const auto a = register_installation(dir, "stable", "a").value();
  poison_scan_lock();
  EXPECT_EQ(register_installation(lib.make_dir("b").string(), "stable", "b").error(),
            "Library scan lock is unavailable");
  EXPECT_EQ(set_default(a.id).error(), "Library scan lock is unavailable");
  EXPECT_EQ(unregister(a.id).error(), "Library scan lock is unavailable");
  // Reading takes no lock.
  EXPECT_EQ(list().value().size(), 1u);
  // Without this, later tests in the same process would be refused too. The removal that follows
  // proves that the lock works again.
  SCAN_LOCK.clear_poison();
  EXPECT_TRUE(unregister(a.id));
}

TEST(Installations, ChangesFailAtOnceWhileARescanHoldsTheLock) {
  FreshLibrary lib;
  const auto a = register_installation(lib.make_dir("a").string(), "stable", "a").value();
  const auto b_dir = lib.make_dir("b").string();
  // Two promises fix the order between the threads: "held" reports that the lock is taken,
  // "release" tells the holder to let go.
  std::promise<void> held;
  std::promise<void> release;
  std::thread rescan([&] {
    auto guard = SCAN_LOCK.lock();
    held.set_value();
    release.get_future().wait();
  });
  // The changes below must not start before the other thread owns the lock, or they could succeed.
  held.get_future().wait();

  const auto start = std::chrono::steady_clock::now();
  const std::string running = "A library scan is running; try again when it finishes.";
  EXPECT_EQ(register_installation(b_dir, "stable", "b").error(), running);
  EXPECT_EQ(set_default(a.id).error(), running);
  EXPECT_EQ(unregister(a.id).error(), running);
  // Three refused calls together must stay under half a second, which rules out waiting for the
  // lock: the holder does not let go until after this check.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // Nothing changed, and reading still answers.
  EXPECT_EQ(list().value(), (std::vector<InstallationRecord>{a}));

  // The holder waits for this signal, so joining first would block forever.
  release.set_value();
  rescan.join();
  // The id directly after a.id shows that the refused attempt used none up.
  EXPECT_EQ(register_installation(b_dir, "stable", "b").value().id, a.id + 1);
  EXPECT_TRUE(set_default(a.id));
  EXPECT_TRUE(unregister(a.id));
  EXPECT_EQ(list().value().size(), 1u);
}

// Compares the whole text, so a renamed, missing or reordered member fails.
TEST(Installations, RecordJsonHasEveryMemberInOrder) {
  EXPECT_EQ(to_json_text(to_json(InstallationRecord{5, "My osu", "lazer", "/g/o", true, false})),
            R"({"id":5,"name":"My osu","kind":"lazer","path":"/g/o","is_default":true,)"
            R"("available":false})");
}

}  // namespace
}  // namespace quarn::library
