/*
 * Runs the upload-job store against real SQLite files: opening and upgrading them, moves between
 * job states, what a repeated write keeps or replaces, how identifiers are matched, and what
 * becomes of jobs whose task or process has ended. A store read can itself change a row: a queued
 * or uploading job whose run lock nobody holds is settled as failed. Tests therefore either hold
 * the job's lock while they read through the store, or look at the row through a connection of
 * their own. Two tests start helper processes on the same database and exchange signals with them
 * through files.
 */
#include "quarn/upload/upload_jobs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarn/common/child_process.hpp"
#include "quarn/common/runtime.hpp"
#include "quarn/upload/job_lock.hpp"
#include "test_support.hpp"

namespace quarn::upload_jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string ACCOUNT = "account-1";
const std::string OTHER = "account-2";
const std::string SOURCE = "/songs/1 Artist - Title";
const std::string DIGEST = std::string(64, 'a');

// The tests build old files from this text, so it has to stay as it is when the current schema
// changes. Its state column has no CHECK, which is what lets a test store the unknown state
// 'sleeping' before the upgrade.
const std::string V1_TABLE =
    "CREATE TABLE upload_jobs (session_uuid TEXT PRIMARY KEY, account_id TEXT NOT NULL, "
    "source_ref TEXT NOT NULL, selected_difficulties TEXT NOT NULL, package_sha256 TEXT NOT NULL "
    "DEFAULT '', package_size INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL, created_at "
    "INTEGER NOT NULL, updated_at INTEGER NOT NULL)";
// ALTER TABLE appends these four columns after the nine of V1_TABLE. The version-2 row is inserted
// by position and relies on that order: metadata, part_size, part_count and api_base come last.
// The default '{}' is what version-1 rows carry as metadata after the upgrade.
const std::string V2_COLUMNS =
    "ALTER TABLE upload_jobs ADD COLUMN metadata TEXT NOT NULL DEFAULT '{}';"
    "ALTER TABLE upload_jobs ADD COLUMN part_size INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE upload_jobs ADD COLUMN part_count INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE upload_jobs ADD COLUMN api_base TEXT NOT NULL DEFAULT '';";

// Opens the file without going through the store, so nothing is migrated and no job is settled.
// The tests need this both to prepare old files and to see rows as they are.
sqlite::Database raw(const fs::path& db) {
  return sqlite::Database::open(db, std::chrono::seconds(5)).value();
}

std::int64_t version_of(const fs::path& db) {
  auto c = raw(db);
  auto stmt = c.prepare("PRAGMA user_version").value();
  EXPECT_TRUE(stmt.step().value());
  return stmt.column_i64(0);
}

// The stored state, read without the store (whose reads settle interrupted jobs).
std::string state_of(const fs::path& db, const std::string& session) {
  auto c = raw(db);
  auto stmt = c.prepare("SELECT state FROM upload_jobs WHERE session_uuid=?1").value();
  stmt.bind(1, session);
  // A missing row gets the same text as N in the transition table, so a removed job can be
  // compared like any other state.
  return stmt.step().value() ? stmt.column_text(0) : std::string("(no row)");
}

// ASSERT_EQ returns from this helper alone: after a failed statement the test is marked as failed
// but its remaining lines still run.
void exec(const fs::path& db, const std::string& sql) {
  ASSERT_EQ(raw(db).exec(sql), ok()) << sql;
}

// Stores a job that no task runs and whose lock nobody holds. The next store read would settle it
// as interrupted, so a test that wants to see it queued or running takes the lock first or uses
// state_of.
UploadJob queued(const fs::path& db, const std::string& account = ACCOUNT,
                 const std::string& source = SOURCE) {
  return JobStore(db)
      .persist_queued({.account_id = account,
                       .source_ref = source,
                       .selected_difficulties = {"/songs/1/a.osu"},
                       .api_base = "https://api.example"})
      .value();
}

// A job of ACCOUNT from SOURCE, with nothing else given.
JobFields fields(const OptionalText& session = std::nullopt) {
  // Without a session the store picks a new identifier itself; with one, the write goes to the job
  // of that identifier if it exists.
  return {.session_uuid = session, .account_id = ACCOUNT, .source_ref = SOURCE};
}

// Writes the state past the store's guards and leaves updated_at and error alone, so a test can
// start from a state that the store would not let it reach directly. The table's own CHECK still
// applies.
void set_state(const fs::path& db, const std::string& session, std::string_view state) {
  exec(db, "UPDATE upload_jobs SET state='" + std::string(state) + "' WHERE session_uuid='" +
               session + "'");
}

class UploadJobsStore : public ::testing::Test {
 protected:
  test::TempDir dir;
  // The data folder does not exist yet. The store makes it when it is first used, but a test that
  // begins with exec or raw has to create it first. The members are initialised in this order,
  // each from the one before, so they cannot be rearranged.
  fs::path db = dir / "data" / "library.db";
  JobStore store{db};
};

// --- opening and migrations ---

TEST_F(UploadJobsStore, OpensEveryEarlierVersionAndKeepsItsRows) {
  struct Case {
    const char* name;
    std::string setup;  // run on a fresh file
    std::size_t rows;
    std::string metadata_column;  // the first row's stored metadata after opening
    std::string api_base;
  };
  const std::string row1 =
      "INSERT INTO upload_jobs (session_uuid, account_id, source_ref, selected_difficulties, "
      "package_sha256, package_size, state, created_at, updated_at) VALUES ";
  // The version-2 case has to stay last, because the checks after the loop read the file it leaves
  // behind. In the first case nothing is run at all, so open finds a folder without a database and
  // has to create one.
  const Case cases[] = {
      {"empty file", "", 0, "", ""},
      {"library tables only", "CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT)", 0, "",
       ""},
      {"version 1 with rows",
       V1_TABLE + ";" + row1 +
           "('11111111-1111-4111-8111-111111111111','account-1','/s','[]','',5,'paused',1,2),"
           "('22222222-2222-4222-8222-222222222222','account-1','/t','[\"/t/a.osu\"]','',0,"
           "'failed',1,3);PRAGMA user_version=1",
       2, "{}", ""},
      {"version 2 with rows",
       V1_TABLE + ";" + V2_COLUMNS +
           "INSERT INTO upload_jobs VALUES ('11111111-1111-4111-8111-111111111111','account-1',"
           "'/s','[]','',5,'paused',1,2,'{\"title\":\"T\",\"artist\":\"A\",\"creator\":\"C\","
           "\"version\":\"V\",\"tags\":\"\"}',8,2,'https://api.example');PRAGMA user_version=2",
       1, R"({"title":"T","artist":"A","creator":"C","version":"V","tags":""})",
       "https://api.example"},
  };
  for (const auto& c : cases) {
    // Removing the whole folder also takes away the journal files SQLite may keep beside the
    // database, so no case sees anything of the one before.
    fs::remove_all(dir.path() / "data");
    fs::create_directories(db.parent_path());
    if (!c.setup.empty()) exec(db, c.setup);
    ASSERT_TRUE(open(db).has_value()) << c.name << ": " << open(db).error();
    EXPECT_EQ(version_of(db), 3) << c.name;
    auto conn = raw(db);
    auto index =
        conn.prepare("SELECT sql FROM sqlite_master WHERE name='upload_jobs_account_updated'")
            .value();
    ASSERT_TRUE(index.step().value()) << c.name;
    // SQLite keeps the text of the statement that made the index, so this comparison fixes its
    // columns and their order: account first, then newest first, as listing needs them.
    EXPECT_EQ(index.column_text(0),
              "CREATE INDEX upload_jobs_account_updated ON upload_jobs(account_id, updated_at "
              "DESC)");
    auto rows = conn.prepare(
                        "SELECT metadata, part_size, part_count, api_base, server_session_id,"
                        " error FROM upload_jobs ORDER BY session_uuid")
                    .value();
    std::size_t count = 0;
    while (rows.step().value()) {
      if (count++ == 0) {
        EXPECT_EQ(rows.column_text(0), c.metadata_column) << c.name;
        // The version-2 case is the one with a single row, and it stored a part size of 8. The
        // version-1 rows never had the column and get its default, 0.
        EXPECT_EQ(rows.column_i64(1), c.rows == 1 ? 8 : 0) << c.name;
        EXPECT_EQ(rows.column_text(3), c.api_base) << c.name;
      }
      EXPECT_EQ(rows.column_text(4), "") << c.name;
      EXPECT_EQ(rows.column_text(5), "") << c.name;
    }
    EXPECT_EQ(count, c.rows) << c.name;
    // Opening again changes nothing.
    ASSERT_TRUE(open(db).has_value()) << c.name;
    EXPECT_EQ(version_of(db), 3) << c.name;
  }
  // Upgraded rows read back: '{}' is no metadata, the version-2 metadata is kept.
  auto job = store.get({"11111111-1111-4111-8111-111111111111", ACCOUNT}).value();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->metadata, (upload::UploadMetadata{"T", "A", "C", "V", "", {}}));
  EXPECT_EQ(job->part_count, 2u);
}

TEST_F(UploadJobsStore, RefusesWhatItCannotMigrateAndLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    std::string setup;
    std::string message_start;
    std::string message_part;
    std::int64_t version_after;
  };
  // In each case version_after is the version the file had before, which shows that a failed
  // upgrade step does not move the number on. The 'sleeping' row fits the version-2 table but
  // breaks the CHECK that version 3 brings, so the file stays at 2. A table of the right name in a
  // version-0 file is not adopted; creating it again fails.
  const Case cases[] = {
      {"newer schema", "PRAGMA user_version=4",
       "Upload-job database schema is newer than this application", "", 4},
      {"version 0 with a table of that name already", "CREATE TABLE upload_jobs (x)",
       "Could not migrate upload-job database: ", "already exists", 0},
      {"version 2 row with an unknown state",
       V1_TABLE + ";" + V2_COLUMNS +
           "INSERT INTO upload_jobs (session_uuid, account_id, source_ref, selected_difficulties,"
           " state, created_at, updated_at) VALUES ('x','a','/s','[]','sleeping',1,1);"
           "PRAGMA user_version=2",
       "Could not upgrade upload-job database to v3: ", "CHECK constraint failed", 2},
      {"version 1 missing its table", "PRAGMA user_version=1",
       "Could not upgrade upload-job database to v2: ", "no such table", 1},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir.path() / "data");
    fs::create_directories(db.parent_path());
    exec(db, c.setup);
    const auto opened = open(db);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_TRUE(opened.error().message().starts_with(c.message_start))
        << c.name << ": " << opened.error();
    EXPECT_NE(opened.error().message().find(c.message_part), std::string::npos) << opened.error();
    EXPECT_EQ(version_of(db), c.version_after) << c.name;
  }
  // The length 3 keeps the zero byte inside the name. Without it the string would end at "a",
  // which is an ordinary folder name.
  const fs::path nul = dir / std::string("a\0b", 3) / "library.db";
  EXPECT_TRUE(open(nul).error().message().starts_with("Upload-job database unavailable: "));
}

TEST_F(UploadJobsStore, AVersion3FileWithoutTheTableIsNotRepaired) {
  fs::create_directories(db.parent_path());
  exec(db, "PRAGMA user_version=3");
  // The version number is taken at its word: at 3 there is nothing to upgrade, so opening succeeds
  // and the missing table shows up at the first read.
  ASSERT_TRUE(open(db).has_value());
  const auto listed = store.list(ACCOUNT);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "Could not read upload jobs: no such table: upload_jobs");
}

// Another copy of the program upgrades the file while this one waits for the write lock, after
// it read the old version: it must read the version again instead of upgrading twice.
TEST_F(UploadJobsStore, AMigrationThatWaitedForAnotherReadsTheVersionAgain) {
  // The two starting points leave the waiting opener different work. From version 0 the other
  // connection goes straight to 3, so nothing remains to be done; from version 1 it stops at 2, so
  // the opener still has to make the step to 3. Repeating the step already made would fail on a
  // table or column that exists.
  for (const bool from_v1 : {false, true}) {
    fs::remove_all(dir.path() / "data");
    fs::create_directories(db.parent_path());
    if (from_v1) exec(db, V1_TABLE + ";PRAGMA user_version=1");
    auto other = raw(db);
    // IMMEDIATE takes the write lock at once, although nothing has been written. Other connections
    // can still read, so the opener gets to see the old version before it has to wait.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), ok());
    std::optional<Status> result;
    std::thread opener([&] {
      auto opened = open(db);
      result = opened ? ok() : Status(fail(opened.error()));
    });
    std::this_thread::sleep_for(300ms);  // the opener has read the old version and now waits
    ASSERT_EQ(other.exec(from_v1 ? V2_COLUMNS + "PRAGMA user_version=2"
                                 : "CREATE TABLE upload_jobs (session_uuid TEXT PRIMARY KEY, "
                                   "account_id TEXT, source_ref TEXT, selected_difficulties TEXT,"
                                   " package_sha256 TEXT, package_size INTEGER, state TEXT, "
                                   "metadata TEXT, part_size INTEGER, part_count INTEGER, "
                                   "api_base TEXT, server_session_id TEXT, error TEXT, "
                                   "created_at INTEGER, updated_at INTEGER);"
                                   "PRAGMA user_version=3"),
              ok());
    ASSERT_EQ(other.exec("COMMIT"), ok());
    // The thread writes result without a lock, so it may be read only after the join.
    opener.join();
    EXPECT_EQ(*result, ok()) << (from_v1 ? "from version 1" : "from version 0");
    EXPECT_EQ(version_of(db), 3);
  }
}

TEST_F(UploadJobsStore, CopiesOfTheProgramOpeningAnOldFileAtOnceAllSucceed) {
  constexpr int COPIES = 3;
  for (int round = 0; round < 6; ++round) {
    fs::remove_all(dir.path() / "data");
    fs::create_directories(db.parent_path());
    // Even rounds start without a file and odd rounds with a version-1 file holding one row, so
    // six rounds try creation and upgrade three times each. Several rounds are run because the
    // copies need not collide in each of them.
    if (round % 2 == 1) {
      exec(db, V1_TABLE +
                   ";INSERT INTO upload_jobs VALUES ('11111111-1111-4111-8111-111111111111',"
                   "'account-1','/s','[]','',5,'paused',1,2);PRAGMA user_version=1");
    }
    // The same path serves all rounds, so the file from the round before must be gone before new
    // copies start; its appearance is the signal meant to set them off together.
    const fs::path go = dir / "go";
    fs::remove(go);
    std::vector<child_process::Child> copies;
    for (int i = 0; i < COPIES; ++i) {
      copies.push_back(
          child_process::Child::spawn({QUARN_UPLOAD_JOB_HOLDER,
                                       {"open", db.string(), go.string(),
                                        (dir / ("result-" + std::to_string(i))).string()}})
              .value());
    }
    std::this_thread::sleep_for(100ms);
    test::write_file(go, "");
    for (int i = 0; i < COPIES; ++i) {
      const auto status = copies[i].wait_until(child_process::Clock::now() + 20s).value();
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(test::read_file(dir / ("result-" + std::to_string(i))), "ok")
          << "round " << round << ", copy " << i;
      copies[i].reap();
    }
    EXPECT_EQ(version_of(db), 3);
  }
}

// --- state transitions ---

TEST_F(UploadJobsStore, StateTransitionsFollowTheGuards) {
  // "no" is a call that succeeds but finds no row it may change, while not_owned is the error a
  // persist gives for a row of another account or in a final state. "persisted" is checked just
  // like "yes"; it marks calls that return a record instead of a bool.
  enum class Answer { yes, no, not_owned, persisted };
  struct Op {
    const char* name;
    std::function<Result<bool>(const fs::path&, const std::string&)> run;
  };
  // Drops the returned record, so that the persist calls fit the same signature as the calls that
  // answer with a bool.
  const auto persisted = [](Result<UploadJob> r) -> Result<bool> {
    if (!r) return fail(r.error());
    return true;
  };
  // The position in this array picks the expected result, and expects[i] is not bounds-checked. A
  // new operation therefore needs an entry at the same place both in the row written out for N and
  // in the row built in the loop below.
  const Op ops[] = {
      {"persist_queued (no digest)",
       [&](const fs::path& p, const std::string& s) {
         return persisted(JobStore(p).persist_queued(fields(s)));
       }},
      {"persist_paused",
       [&](const fs::path& p, const std::string& s) {
         auto f = fields(s);
         f.package_sha256 = DIGEST;
         f.package_size = 9;
         return persisted(JobStore(p).persist_paused(f));
       }},
      {"persist_plan",
       [&](const fs::path& p, const std::string& s) {
         auto f = fields(s);
         f.package_sha256 = DIGEST;
         f.package_size = 9;
         f.part_size = 4;
         f.part_count = 3;
         f.server_session_id = "srv";
         return persisted(JobStore(p).persist_plan(f));
       }},
      {"persist for another account",
       [&](const fs::path& p, const std::string& s) {
         auto f = fields(s);
         f.account_id = OTHER;
         return persisted(JobStore(p).persist_queued(f));
       }},
      {"update preparing",
       [](const fs::path& p, const std::string& s) {
         return JobStore(p).update({s, ACCOUNT}, {.state = "preparing"});
       }},
      {"update cancelled",
       [](const fs::path& p, const std::string& s) {
         return JobStore(p).update({s, ACCOUNT}, {.state = "cancelled"});
       }},
      {"change_state paused",
       [](const fs::path& p, const std::string& s) {
         return JobStore(p).change_state({s, ACCOUNT}, "paused");
       }},
      {"change_state cancelled",
       [](const fs::path& p, const std::string& s) {
         return JobStore(p).change_state({s, ACCOUNT}, "cancelled");
       }},
      {"claim_for_resume",
       [](const fs::path& p, const std::string& s) {
         return JobStore(p).claim_for_resume({s, ACCOUNT});
       }},
      {"remove",
       [](const fs::path& p, const std::string& s) {
         return JobStore(p).remove({s, ACCOUNT});
       }},
  };
  const std::string N = "(no row)";
  struct Expect {
    Answer answer;
    std::string state;
  };
  // Rows: the state before; columns: the operations above, in order.
  const std::vector<std::pair<std::string, std::vector<Expect>>> table = {
      {N,
       {{Answer::persisted, "queued"},
        {Answer::persisted, "paused"},
        {Answer::persisted, "uploading"},
        {Answer::persisted, "queued"},
        {Answer::no, N},
        {Answer::no, N},
        {Answer::no, N},
        {Answer::no, N},
        {Answer::no, N},
        {Answer::no, N}}},
  };
  std::vector<std::pair<std::string, std::vector<Expect>>> rows = table;
  for (const std::string from :
       {"queued", "preparing", "uploading", "paused", "cancelled", "completed", "failed"}) {
    // Cancelled and completed are final for persisting and for change_state; failed is not. update
    // is guarded less: it refuses just the move from cancelled to preparing, so a completed job
    // does become preparing through it.
    const bool terminal = from == "cancelled" || from == "completed";
    // Claiming takes a paused or failed job to uploading. For the other states it answers no, so
    // of two claims in a row the second gets nothing: the first has already left the job
    // uploading.
    const bool claimable = from == "paused" || from == "failed";
    const auto persist_to = [&](const std::string& to) {
      return terminal ? Expect{Answer::not_owned, from} : Expect{Answer::persisted, to};
    };
    rows.push_back(
        {from,
         {persist_to("queued"),
          persist_to("paused"),
          persist_to("uploading"),
          {Answer::not_owned, from},
          from == "cancelled" ? Expect{Answer::no, from} : Expect{Answer::yes, "preparing"},
          {Answer::yes, "cancelled"},
          terminal ? Expect{Answer::no, from} : Expect{Answer::yes, "paused"},
          terminal ? Expect{Answer::no, from} : Expect{Answer::yes, "cancelled"},
          claimable ? Expect{Answer::yes, "uploading"} : Expect{Answer::no, from},
          {Answer::yes, N}}});
  }
  int n = 0;
  for (const auto& [from, expects] : rows) {
    for (std::size_t i = 0; i < std::size(ops); ++i) {
      // The prefix has 24 characters, and eleven zeros and one digit bring it to the 36 of a UUID.
      // n % 10 keeps the last part to one digit; the identifiers repeat after ten runs, which does
      // not matter because each run has its own file.
      const std::string session =
          "00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(n++ % 10);
      const fs::path file = dir / ("t" + std::to_string(n)) / "library.db";
      // A job that should exist is first stored as queued and then forced into its state. Without
      // a job the database is still opened, because the table must be there for state_of to read.
      if (from != N) {
        ASSERT_TRUE(JobStore(file).persist_queued(fields(session)));
        set_state(file, session, from);
      } else {
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(open(file));
      }
      const auto got = ops[i].run(file, session);
      const auto& want = expects[i];
      const std::string what = from + " / " + ops[i].name;
      switch (want.answer) {
        case Answer::yes:
          EXPECT_EQ(got, Result<bool>(true)) << what;
          break;
        case Answer::no:
          EXPECT_EQ(got, Result<bool>(false)) << what;
          break;
        case Answer::persisted:
          EXPECT_EQ(got, Result<bool>(true)) << what;
          break;
        case Answer::not_owned:
          EXPECT_EQ(got, Result<bool>(fail(std::string(NOT_OWNED)))) << what;
          break;
      }
      // Read past the store on purpose: nobody holds the lock of these jobs, so a store read would
      // turn a queued or uploading one into failed and hide the state the operation left.
      EXPECT_EQ(state_of(file, session), want.state) << what;
    }
  }
}

// --- persisting and updating ---

TEST_F(UploadJobsStore, PersistingReturnsTheRecordAndAConflictKeepsWhatItMayNotChange) {
  const upload::UploadMetadata meta{"T", "A", "C", "V", "tags", "beatmap"};
  const std::string upper(64, 'B');
  auto first = store
                   .persist_paused({.account_id = ACCOUNT,
                                    .source_ref = SOURCE,
                                    .selected_difficulties = {"/a.osu"},
                                    .package_sha256 = upper,
                                    .package_size = 10,
                                    .metadata = meta,
                                    .api_base = "https://api.example"})
                   .value();
  const JobKey key{first.session_uuid, ACCOUNT};
  EXPECT_TRUE(is_session_uuid(first.session_uuid));
  EXPECT_EQ(first.session_uuid.size(), 36u);
  // The digest was given in upper case and comes back in lower case, in the returned record
  // already.
  EXPECT_EQ(first.package_sha256, std::string(64, 'b'));
  EXPECT_EQ(first.state, "paused");
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_GT(first.created_at, 1'700'000'000);

  // A plan under the same identifier: state, metadata, plan, base and server session change;
  // source, selection, digest and size stay.
  auto plan = store
                  .persist_plan({.session_uuid = first.session_uuid,
                                 .account_id = ACCOUNT,
                                 .source_ref = "/elsewhere",
                                 .part_size = 8,
                                 .part_count = 2,
                                 .server_session_id = "srv-1"})
                  .value();
  EXPECT_EQ(plan.source_ref, "/elsewhere");  // the record carries what was passed in
  // No run lock is held here, so this read takes the uploading job for an interrupted one. That is
  // why the state is not among the things checked below.
  auto stored = store.get(key).value().value();
  EXPECT_EQ(stored.source_ref, SOURCE);
  EXPECT_EQ(stored.selected_difficulties, std::vector<std::string>{"/a.osu"});
  EXPECT_EQ(stored.package_sha256, std::string(64, 'b'));
  EXPECT_EQ(stored.package_size, 10u);
  // The plan named neither metadata nor a base address, and both were replaced by nothing. Leaving
  // a field out does not protect it here, unlike source, selection, digest and size, and unlike
  // the server session.
  EXPECT_EQ(stored.metadata, std::nullopt);
  EXPECT_EQ(stored.part_size, 8u);
  EXPECT_EQ(stored.part_count, 2u);
  EXPECT_EQ(stored.api_base, "");
  EXPECT_EQ(stored.server_session_id, "srv-1");
  EXPECT_EQ(stored.created_at, first.created_at);

  // An empty server session keeps the stored one; a new one replaces it. Held under the run
  // lock, so the read does not take the uploading job for an interrupted one.
  auto lock = JobRunLock::acquire(db, first.session_uuid).value();
  auto renewed = fields(first.session_uuid);
  renewed.metadata = meta;
  renewed.part_size = 8;
  renewed.part_count = 2;
  renewed.server_session_id = "";
  ASSERT_TRUE(store.persist_plan(renewed));
  EXPECT_EQ(store.get(key).value()->server_session_id, "srv-1");
  renewed.server_session_id = "srv-2";
  ASSERT_TRUE(store.persist_plan(renewed));
  stored = store.get(key).value().value();
  EXPECT_EQ(stored.server_session_id, "srv-2");
  EXPECT_EQ(stored.metadata, meta);
  EXPECT_EQ(stored.state, "uploading");

  // A queued job given a digest is written paused; metadata absent is stored as "null".
  auto digested = fields();
  digested.package_sha256 = DIGEST;
  digested.package_size = 1;
  auto with_digest = store.persist_queued(digested).value();
  EXPECT_EQ(with_digest.state, "paused");
  auto conn = raw(db);
  auto row = conn.prepare("SELECT metadata FROM upload_jobs WHERE session_uuid=?1").value();
  row.bind(1, with_digest.session_uuid);
  ASSERT_TRUE(row.step().value());
  // This differs from the '{}' that upgraded version-1 rows carry.
  EXPECT_EQ(row.column_text(0), "null");

  // The limits of a job come first.
  auto unowned = fields("not-a-uuid");
  unowned.account_id = "";
  // The identifier and the account are both bad here, and the error names the job's limits, not
  // the identifier's format.
  EXPECT_EQ(store.persist_queued(unowned).error(), INVALID_JOB);
}

// Each renewal of one job in turn, and the server session stored after it.
TEST_F(UploadJobsStore, ARenewalReplacesTheServerSessionOnlyWhenAPausedOrPlanWriteNamesOne) {
  auto first = fields();
  first.server_session_id = "srv-1";
  const auto job = store.persist_plan(first).value();
  using Write = Result<UploadJob> (JobStore::*)(const JobFields&) const;
  struct Case {
    const char* name;
    Write write;
    OptionalText given;
    std::string stored;
  };
  // The rows build on one another, so their order matters: srv-1 survives the first three writes,
  // the paused write puts srv-2 in its place, the queued write after it keeps srv-2, and the last
  // plan replaces it with srv-3. An empty text counts as naming none.
  const Case cases[] = {
      {"queued naming one", &JobStore::persist_queued, "srv-queued", "srv-1"},
      {"paused naming none", &JobStore::persist_paused, std::nullopt, "srv-1"},
      {"plan naming an empty one", &JobStore::persist_plan, "", "srv-1"},
      {"paused naming one", &JobStore::persist_paused, "srv-2", "srv-2"},
      {"queued naming none", &JobStore::persist_queued, std::nullopt, "srv-2"},
      {"plan naming one", &JobStore::persist_plan, "srv-3", "srv-3"},
  };
  for (const auto& c : cases) {
    auto renewed = fields(job.session_uuid);
    renewed.server_session_id = c.given;
    ASSERT_TRUE((store.*c.write)(renewed)) << c.name;
    // A store read at this point could settle the job as interrupted between two renewals, so the
    // column is read directly.
    auto conn = raw(db);
    auto row =
        conn.prepare("SELECT server_session_id FROM upload_jobs WHERE session_uuid=?1").value();
    row.bind(1, job.session_uuid);
    ASSERT_TRUE(row.step().value());
    EXPECT_EQ(row.column_text(0), c.stored) << c.name;
  }
  // A queued write of a new job stores no server session, whatever it is given.
  auto fresh = fields();
  fresh.server_session_id = "srv-new";
  EXPECT_EQ(store.persist_queued(fresh).value().server_session_id, "");
}

TEST_F(UploadJobsStore, ProgressWritesOnlyTheValuesGiven) {
  const auto job = queued(db);
  // Held to the end of the test. No task runs this job, and without the lock the first read would
  // report it as failed instead of uploading.
  auto lock = JobRunLock::acquire(db, job.session_uuid).value();
  const JobKey key{job.session_uuid, ACCOUNT};
  ASSERT_EQ(
      store.update(
          key, {.state = "uploading", .package_sha256 = std::string(64, 'C'), .package_size = 77}),
      Result<bool>(true));
  auto stored = store.get(key).value().value();
  EXPECT_EQ(stored.state, "uploading");
  EXPECT_EQ(stored.package_sha256, std::string(64, 'c'));
  EXPECT_EQ(stored.package_size, 77u);
  EXPECT_EQ(stored.server_session_id, "");
  ASSERT_EQ(store.update(key, {.state = "failed", .error = "it broke"}), Result<bool>(true));
  // This update gives a server session but no error, so the text written just before has to
  // survive it, as does the size of 77 from the first update.
  ASSERT_EQ(store.update(key, {.state = "failed", .server_session_id = "srv"}), Result<bool>(true));
  stored = store.get(key).value().value();
  EXPECT_EQ(stored.error, "it broke");
  EXPECT_EQ(stored.server_session_id, "srv");
  EXPECT_EQ(stored.package_size, 77u);
  // An empty error is a value like any other and clears the stored text, whereas an absent one
  // would keep "it broke".
  ASSERT_EQ(
      store.update(
          key, {.state = "completed", .package_sha256 = DIGEST, .package_size = 5, .error = ""}),
      Result<bool>(true));
  stored = store.get(key).value().value();
  EXPECT_EQ(stored.state, "completed");
  EXPECT_EQ(stored.error, "");
  EXPECT_EQ(stored.package_sha256, DIGEST);
  // Another account's identifier changes nothing; nor does an unknown state.
  EXPECT_EQ(store.mark_completed({job.session_uuid, OTHER}), Result<bool>(false));
  // The store does not check the name of the state itself; the table's CHECK refuses it, and
  // SQLite's message is passed on behind the store's own words.
  EXPECT_TRUE(store.update(key, {.state = "sleeping"})
                  .error()
                  .message()
                  .starts_with("Could not update upload job: CHECK constraint failed"));
}

TEST_F(UploadJobsStore, IdentifiersAreCheckedAndMatchedExactlyAsWritten) {
  struct Form {
    std::string text;
    bool valid;
  };
  // Four spellings are accepted: 32 plain digits, the hyphenated form, that form in braces, and
  // that form after a lower-case "urn:uuid:". Braces around plain digits do not count, nor does a
  // missing hyphen or a digit too few.
  const Form forms[] = {
      {"0123456789abcdef0123456789ABCDEF", true},
      {"01234567-89ab-4def-8123-456789ABCDEF", true},
      {"{01234567-89ab-4def-8123-456789abcdef}", true},
      {"urn:uuid:01234567-89ab-4def-8123-456789abcdef", true},
      {"URN:UUID:01234567-89ab-4def-8123-456789abcdef", false},
      {"{0123456789abcdef0123456789abcdef}", false},
      {"01234567-89ab-4def-8123-456789abcdeg", false},
      {"01234567-89ab-4def-8123-456789abcde", false},
      {"0123456789ab-4def-8123-456789abcdef", false},
      {"../../etc/passwd", false},
      {"", false},
  };
  for (const auto& f : forms) {
    EXPECT_EQ(is_session_uuid(f.text), f.valid) << f.text;
    const auto persisted = store.persist_paused(fields(f.text));
    if (f.valid) {
      ASSERT_TRUE(persisted.has_value()) << f.text;
      // The text is kept as given, with its braces, prefix and letter case. Two spellings of one
      // UUID are therefore two different jobs.
      EXPECT_EQ(persisted->session_uuid, f.text);
      EXPECT_TRUE(store.get({f.text, ACCOUNT}).value().has_value()) << f.text;
    } else {
      EXPECT_EQ(persisted.error(), "Invalid session UUID format") << f.text;
    }
  }
  // Matched as written: the lower-case text of an upper-case identifier finds nothing.
  EXPECT_FALSE(store.get({"0123456789abcdef0123456789abcdef", ACCOUNT}).value().has_value());
  const JobKey bad{"not-a-uuid", ACCOUNT};
  const Result<bool> invalid = fail(std::string(INVALID_JOB_ID));
  // The cancellation check is the exception: for a malformed identifier it answers false, while
  // the other calls report the error. A caller that polls it sees a job that is not cancelled.
  EXPECT_EQ(store.is_cancelled(bad), Result<bool>(false));
  EXPECT_EQ(store.get(bad).error(), INVALID_JOB_ID);
  EXPECT_EQ(store.update(bad, {.state = "failed"}), invalid);
  EXPECT_EQ(store.change_state(bad, "paused"), invalid);
  EXPECT_EQ(store.claim_for_resume(bad), invalid);
  EXPECT_EQ(store.remove(bad), invalid);
  EXPECT_EQ(store.resume_refusal_for(bad).error(), INVALID_JOB_ID);
}

// --- reads ---

TEST_F(UploadJobsStore, ListingIsNewestFirstAndLeavesOutRowsItCannotRead) {
  std::vector<UploadJob> jobs;
  for (int i = 0; i < 5; ++i) {
    auto f = fields();
    f.source_ref = SOURCE + std::to_string(i);
    jobs.push_back(store.persist_paused(f).value());
    // The times are set by hand to 100 up to 104, so the expected order does not depend on how
    // quickly the loop ran. The jobs are paused, so listing has none of them to settle.
    exec(db, "UPDATE upload_jobs SET updated_at=" + std::to_string(100 + i) +
                 " WHERE session_uuid='" + jobs.back().session_uuid + "'");
  }
  auto other = fields();
  other.account_id = OTHER;
  (void)store.persist_paused(other);
  const auto where = [&](int i) { return " WHERE session_uuid='" + jobs[i].session_uuid + "'"; };
  // Three kinds of damage with different results. A selection that is not JSON and a negative size
  // each drop the row from the list. Metadata of the wrong shape and a part size that is text do
  // not: they are read as no metadata and as 0.
  exec(db, "UPDATE upload_jobs SET selected_difficulties='not json'" + where(1));
  exec(db, "UPDATE upload_jobs SET package_size=-1" + where(3));
  exec(db, "UPDATE upload_jobs SET metadata='{\"title\":1}', part_size='x'" + where(4));

  const auto listed = store.list(ACCOUNT).value();
  std::vector<std::string> sources;
  for (const auto& job : listed) sources.push_back(job.source_ref);
  // Job 3 with its negative size and job 1 with its broken selection are gone, and the job of the
  // other account does not appear. Times 104, 102 and 100 remain, newest first.
  EXPECT_EQ(sources, (std::vector<std::string>{SOURCE + "4", SOURCE + "2", SOURCE + "0"}));
  EXPECT_EQ(listed.front().metadata, std::nullopt);
  EXPECT_EQ(listed.front().part_size, 0u);

  // By id, the unreadable selection is reported, and the negative size is read as its bits.
  const auto broken = store.get({jobs[1].session_uuid, ACCOUNT});
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("Could not read upload job: "))
      << broken.error();
  // The stored -1 has all 64 bits set, which as an unsigned number is the largest there is.
  EXPECT_EQ(store.get({jobs[3].session_uuid, ACCOUNT}).value()->package_size, UINT64_MAX);
  // A job of another account reads as absent, not as an error, so the caller cannot tell it from
  // one that does not exist.
  EXPECT_EQ(store.get({jobs[0].session_uuid, OTHER}).value(), std::nullopt);
}

TEST_F(UploadJobsStore, CancellationAndResumeChecks) {
  const auto job = queued(db);
  const JobKey key{job.session_uuid, ACCOUNT};
  const JobKey others{job.session_uuid, OTHER};
  set_state(db, job.session_uuid, "paused");
  EXPECT_EQ(store.is_cancelled(key), Result<bool>(false));
  // A paused job of the right account passes the checks, and the refusal comes back as the value
  // of a successful result. The two calls below fail the checks and return an error instead. A
  // failed job is turned down here although claim_for_resume would take it.
  EXPECT_EQ(store.resume_refusal_for(key).value(), resume_refusal());
  EXPECT_EQ(resume_refusal().code, "resume_refused");
  set_state(db, job.session_uuid, "failed");
  EXPECT_EQ(store.resume_refusal_for(key).error(), "Only paused upload jobs can be resumed");
  EXPECT_EQ(store.resume_refusal_for(others).error(), "Upload job not found for this account");
  set_state(db, job.session_uuid, "cancelled");
  EXPECT_EQ(store.is_cancelled(key), Result<bool>(true));
  EXPECT_EQ(store.is_cancelled(others), Result<bool>(false));
}

// --- enqueueing ---

TEST_F(UploadJobsStore, EnqueueingStartsTheTaskThroughTheRegistry) {
  // A job that cannot be stored starts nothing.
  bool called = false;
  // The flag shows the order inside enqueue: the job is validated and stored first, and the
  // starter runs after that.
  const upload::JobStarter never = [&](const std::string&, upload::JobStart) {
    called = true;
    return upload::AbortHandle();
  };
  auto unowned = fields();
  unowned.account_id = "";
  EXPECT_EQ(store.enqueue(unowned, never).error(), INVALID_JOB);
  EXPECT_FALSE(called);

  // A task that ends at once leaves no entry behind, and its job no holder.
  const upload::JobStarter gone = [](const std::string&, upload::JobStart) {
    // The JobStart ends with this call, without anyone having waited on it. That alone has to
    // clear the registry entry, or the check below would still find the job active.
    return upload::AbortHandle();
  };
  auto with_base = fields();
  with_base.api_base = "https://api.example";
  const auto ended = store.enqueue(with_base, gone).value();
  EXPECT_EQ(ended.state, "queued");
  EXPECT_EQ(ended.api_base, "https://api.example");
  EXPECT_FALSE(upload::is_job_active(ended.session_uuid));

  // A task that waits keeps its job queued and running until it ends.
  runtime::OneShot<std::uint64_t> got_generation;
  // Three signals keep the test and the task in step: got_generation says that the task holds its
  // guard, release lets it go on, and finished says that guard and start are both gone.
  runtime::OneShot<bool> release;
  runtime::OneShot<bool> finished;
  const upload::JobStarter waits = [&](const std::string&, upload::JobStart start) {
    upload::AbortHandle abort;
    runtime::TaskPool::shared().spawn([&,
                                       start = std::make_shared<upload::JobStart>(std::move(start)),
                                       token = abort.get_token()]() mutable {
      {
        // The guard lives in an inner block, so it is released before start is reset and before
        // finished is set.
        auto guard = start->wait(token);
        if (guard) got_generation.set(guard->generation());
        release.wait();
      }
      // The start is let go by hand, before the signal. If it lived until the lambda is destroyed,
      // the test could wake up and still find the job active.
      start.reset();
      finished.set(true);
    });
    return abort;
  };
  const auto running = store.enqueue(fields(), waits).value();
  const auto generation = got_generation.wait_for(10s);
  ASSERT_TRUE(generation.has_value());
  EXPECT_TRUE(upload::is_job_active(running.session_uuid));
  EXPECT_EQ(store.get({running.session_uuid, ACCOUNT}).value()->state, "queued");
  release.set(true);
  ASSERT_TRUE(finished.wait_for(10s).has_value());
  EXPECT_FALSE(upload::is_job_active(running.session_uuid));

  // Both jobs were left queued by tasks that have ended: reads take them for interrupted.
  const auto left = store.list(ACCOUNT).value();
  for (const auto& job : left) {
    EXPECT_EQ(job.state, "failed") << job.session_uuid;
    EXPECT_EQ(job.error, INTERRUPTED);
  }
}

// A second copy of the program runs a job's upload and is killed in the middle of it.
TEST_F(UploadJobsStore, AJobWhoseProcessWasKilledReadsAsInterruptedAndCanBeResumed) {
  // This job is stored before the paused one. It can come first in the list further down because
  // settling it renews its time. The paused job is there to show that a job without a holder is
  // left alone when it is not supposed to be running.
  const auto job = queued(db);
  const auto paused = store.persist_paused(fields()).value();
  const fs::path ready = dir / "ready";
  auto copy = child_process::Child::spawn(
                  {QUARN_UPLOAD_JOB_HOLDER,
                   {"hold", db.string(), job.session_uuid, ACCOUNT, ready.string()}})
                  .value();
  // Waits up to about 10 seconds, 2000 times 5 ms, for the other copy to report that it holds the
  // job. Reading the row earlier could find it without a holder and settle it.
  for (int i = 0; i < 2000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(test::read_file(ready), "holding");

  // While the other copy runs the job, it is uploading for every reader, and nobody may take
  // over its task.
  EXPECT_EQ(store.get({job.session_uuid, ACCOUNT}).value()->state, "uploading");
  // The run lock works between processes, not just between the threads of one.
  EXPECT_EQ(JobRunLock::acquire(db, job.session_uuid).error(), JOB_ALREADY_RUNNING);

  // SIGKILL cannot be caught, so the copy gets no chance to store a final state or tidy up.
  // Whatever is found afterwards must come from the reads on this side.
  ASSERT_EQ(::kill(copy.pid(), SIGKILL), 0);
  // The process has to be gone before the list is read, or its job could still count as running.
  const auto status = copy.wait_until(child_process::Clock::now() + 10s).value();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->signaled);
  copy.reap();

  const auto listed = store.list(ACCOUNT).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].session_uuid, job.session_uuid);  // just changed, so listed first
  EXPECT_EQ(listed[0].state, "failed");
  EXPECT_EQ(listed[0].error, INTERRUPTED);
  EXPECT_EQ(listed[1].state, "paused");  // not running, and not taken for interrupted
  // The list did not merely report the job as failed, it wrote that to the row; state_of reads
  // past the store and finds it there.
  EXPECT_EQ(state_of(db, job.session_uuid), "failed");
  EXPECT_EQ(state_of(db, paused.session_uuid), "paused");
  // Interrupted jobs are stored as failed, which is one of the two states that can be claimed, so
  // the upload can be taken up again.
  EXPECT_EQ(store.claim_for_resume({job.session_uuid, ACCOUNT}), Result<bool>(true));
  // Nothing stays in the lock folder, although the killed copy could not clean up after itself.
  EXPECT_TRUE(fs::is_empty(job_lock_dir(db)));
}

}  // namespace
}  // namespace quarn::upload_jobs
