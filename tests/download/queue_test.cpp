/*
 * Drives the download queue over real SQLite files in temporary folders, and the two commands that
 * expose it. The tests write through QueueManager and read back in two ways: a listing, which
 * reports an unfinished row without a live claim as failed, and a direct SELECT, which shows what
 * is stored. A test that expects an unfinished status from a listing must therefore hold the row's
 * claim while it looks. Second connections, a second thread and a worker process show that the
 * file is the only state the parties share. The last two tests reach the same rows through the
 * command table.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "fresh_library.hpp"
#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/common/child_process.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/sqlite.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/library/database.hpp"
#include "test_support.hpp"

namespace quarn::queue {
namespace {
namespace fs = std::filesystem;

// As long as a SHA-256 in hex. Many rows carry it at once, which works because the queue accepts
// several rows with the same digest.
const std::string DIGEST(64, 'a');
// It has no query, fragment or user part, so the queue stores it unchanged and tests can compare a
// stored address with it directly.
const std::string URL = "https://bucket.storage.example/objects/a.osz";

// A queue in a folder of its own. The folder is declared first because the queue's initialiser
// uses it; members are destroyed in reverse, so the folder also outlives the manager.
struct Queue {
  test::TempDir dir;
  QueueManager queue = QueueManager::create(dir / "queue.db").value();

  // The row is made without a claim, so until it is claimed, completed or cancelled a listing
  // shows it as Failed.
  std::int64_t add(std::uint64_t total = 100, const std::string& sha = DIGEST,
                   const fs::path& destination = "/downloads/a.osz") {
    return queue.enqueue_download("Title", sha, URL, total, destination).value();
  }
  std::vector<DownloadTask> tasks() { return queue.list_tasks().value(); }
  // Looks through a fresh listing, so the status is the reported one, which can differ from
  // stored_status. A missing id records a failure but lets the test go on with a default task.
  DownloadTask task(std::int64_t id) {
    for (auto& t : tasks())
      if (t.id == id) return t;
    ADD_FAILURE() << "no row " << id;
    return {};
  }
  // The stored status, without the check for rows whose process is gone.
  std::string stored_status(std::int64_t id) {
    // Opened anew for each call, so the answer comes from the file and not from anything the
    // manager or an open row holds in memory.
    auto db = sqlite::Database::open(queue.db_path(), std::chrono::seconds(1)).value();
    auto statement = db.prepare("SELECT status FROM download_queue WHERE id = ?1").value();
    statement.bind(1, id);
    EXPECT_TRUE(statement.step().value());
    return statement.column_text(0);
  }
};

// Takes a command from its name to its reply through the table and run_command. An unknown name
// becomes an error result, so the null entry is never dereferenced.
Result<json> call(const std::string& name, const json& args) {
  const app::CommandSpec* spec = app::command_table().find(name);
  if (spec == nullptr) return fail(app::not_found_message(name));
  return app::run_command(*spec, args, nullptr);
}

TEST(DownloadQueue, EnqueueStoresTheRow) {
  Queue q;
  // The result carries the claim as well as the id. It stays in scope to the end of the test,
  // which is why the listing below says Queued with no error.
  auto row = q.queue.enqueue_claimed("Song \"1\"", DIGEST, URL, 1234, "/d/Song-aaaaaaaa.osz");
  ASSERT_TRUE(row) << row.error();
  const auto id = row->id;
  const DownloadTask task = q.task(id);
  // The whole row is compared: a new one starts at 0 bytes, and the quotes in the title are stored
  // as they are and escaped only in the JSON text.
  EXPECT_EQ(task, (DownloadTask{id, "Song \"1\"", DIGEST, URL, 1234, 0, "Queued",
                                "/d/Song-aaaaaaaa.osz", std::nullopt}));
  // The text the page receives: the row's members in the table's order, then the reason.
  EXPECT_EQ(to_json_text(to_json(task)),
            R"({"id":)" + std::to_string(id) + R"(,"title":"Song \"1\"","sha256":")" + DIGEST +
                R"(","download_url":")" + URL +
                R"(","total_bytes":1234,"downloaded_bytes":0,"status":"Queued",)"
                R"("destination_path":"/d/Song-aaaaaaaa.osz","error":null})");
  // A destination that is not valid UTF-8 is stored as the empty text; the lossy form is
  // what mark_destination writes.
  const auto bad = q.add(1, DIGEST, fs::path("/d/\xff.osz"));
  EXPECT_EQ(q.task(bad).destination_path, "");
  ASSERT_TRUE(q.queue.mark_destination(bad, fs::path("/d/\xff.osz")));
  // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, which is EF BF BD when encoded,
  // and the rest of the path is kept.
  EXPECT_EQ(q.task(bad).destination_path, "/d/\xef\xbf\xbd.osz");
}

// Every update from every status: a cancellation is final, and only an unfinished row can be
// cancelled.
TEST(DownloadQueue, Transitions) {
  // The order matters: each value is a column index into the table below, and the loop runs from
  // the first to the last of them.
  enum Op { progress, verifying, completed, failed, cancel };
  // The position of a status here is its row in the table below and its index in cancel_result.
  const std::vector<std::string> starts = {"Queued",    "Downloading", "Verifying",
                                           "Completed", "Failed",      "Canceled"};
  // Resulting status per start (rows) and operation (columns).
  const std::vector<std::vector<std::string>> expected = {
      {"Downloading", "Verifying", "Completed", "Failed", "Canceled"},
      {"Downloading", "Verifying", "Completed", "Failed", "Canceled"},
      {"Downloading", "Verifying", "Completed", "Failed", "Canceled"},
      {"Downloading", "Verifying", "Completed", "Failed", "Completed"},
      {"Downloading", "Verifying", "Completed", "Failed", "Failed"},
      {"Canceled", "Canceled", "Canceled", "Canceled", "Canceled"},
  };
  // What cancel_download answers for each start, namely whether it changed the row. A row that is
  // already cancelled gives false although its status remains Canceled.
  const std::vector<bool> cancel_result = {true, true, true, false, false, false};
  Queue q;
  // Brings a new row to the wanted status through the queue's own updates; Queued needs none. The
  // check at the end keeps a failed setup from being mistaken for a wrong transition.
  auto start = [&](const std::string& status) {
    const auto id = q.add();
    if (status == "Downloading") {
      EXPECT_TRUE(q.queue.mark_progress(id, 0));
    }
    if (status == "Verifying") {
      EXPECT_TRUE(q.queue.mark_verifying(id));
    }
    if (status == "Completed") {
      EXPECT_TRUE(q.queue.mark_completed(id));
    }
    if (status == "Failed") {
      EXPECT_TRUE(q.queue.mark_failed(id));
    }
    if (status == "Canceled") {
      EXPECT_TRUE(q.queue.cancel_download(id).value());
    }
    EXPECT_EQ(q.stored_status(id), status);
    return id;
  };
  // Six starts and five operations give 30 rows. Each pair gets its own row, since a shared one
  // would carry over the status left by the operation before.
  for (std::size_t s = 0; s < starts.size(); ++s) {
    for (int op = progress; op <= cancel; ++op) {
      SCOPED_TRACE(starts[s] + " op " + std::to_string(op));
      const auto id = start(starts[s]);
      switch (op) {
        case progress:
          ASSERT_TRUE(q.queue.mark_progress(id, 5));
          break;
        case verifying:
          ASSERT_TRUE(q.queue.mark_verifying(id));
          break;
        case completed:
          ASSERT_TRUE(q.queue.mark_completed(id));
          break;
        case failed:
          ASSERT_TRUE(q.queue.mark_failed(id));
          break;
        case cancel:
          EXPECT_EQ(q.queue.cancel_download(id).value(), cancel_result[s]);
          break;
      }
      // For a completed row (s = 3) and cancel (op = 4) the table gives Completed, and the call
      // above must have answered false. The stored status is read because these rows have no claim
      // and a listing would turn the unfinished ones into Failed.
      EXPECT_EQ(q.stored_status(id), expected[s][op]);
      EXPECT_EQ(q.queue.is_cancelled(id).value(), expected[s][op] == "Canceled");
    }
  }
  // An id without a row is no error: both calls succeed and answer false.
  EXPECT_FALSE(q.queue.cancel_download(999999).value());
  EXPECT_FALSE(q.queue.is_cancelled(999999).value());
}

TEST(DownloadQueue, ProgressIsClampedToTheTotal) {
  Queue q;
  const auto id = q.add(100);
  // With a total of 100, a count of 101 is stored as 100. The last two counts, 2^63 and 2^64 - 1,
  // do not fit the signed 64-bit integer SQLite stores and would turn negative if they were
  // converted before being clamped.
  for (const auto& [count, stored] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 0},
           {50, 50},
           {101, 100},
           {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1, 100},
           {std::numeric_limits<std::uint64_t>::max(), 100}}) {
    ASSERT_TRUE(q.queue.mark_progress(id, count));
    // The row has no claim, so its reported status is Failed, but the listing leaves the byte
    // count as stored.
    EXPECT_EQ(q.task(id).downloaded_bytes, stored) << count;
  }
  // Completion fills the count up to the total: 3 of 70 becomes 70 without a last progress report.
  const auto other = q.add(70);
  ASSERT_TRUE(q.queue.mark_progress(other, 3));
  ASSERT_TRUE(q.queue.mark_completed(other));
  EXPECT_EQ(q.task(other).downloaded_bytes, 70u);
  // A cancelled row keeps its count too.
  const auto cancelled = q.add(70);
  ASSERT_TRUE(q.queue.mark_progress(cancelled, 10));
  ASSERT_TRUE(q.queue.cancel_download(cancelled).value());
  // Both later updates succeed although they change nothing. A transfer does not learn of a
  // cancellation from an error here; it has to ask is_cancelled.
  ASSERT_TRUE(q.queue.mark_progress(cancelled, 60));
  ASSERT_TRUE(q.queue.mark_completed(cancelled));
  EXPECT_EQ(q.task(cancelled).downloaded_bytes, 10u);
}

// The running transfer's own connection stays open between its writes: each write and each
// other connection's cancellation is seen by the others at once, and no lock is left behind.
TEST(DownloadQueue, TheTransferRowsConnectionSharesTheRowWithOthers) {
  Queue q;
  const auto id = q.add(100);
  // The returned row keeps one connection for this id, while the checks below go through the
  // manager or through a connection opened for the check.
  auto row = q.queue.open_row(id);
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->id(), id);
  EXPECT_FALSE(row->is_cancelled().value());
  // The clamp holds on this path as well: 101 and the largest count both end as 100.
  for (const auto& [count, stored] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 0}, {40, 40}, {101, 100}, {std::numeric_limits<std::uint64_t>::max(), 100}}) {
    ASSERT_TRUE(row->mark_progress(count));
    // Nobody claims this row, so only the stored status can show Downloading; a listing would say
    // Failed.
    EXPECT_EQ(q.stored_status(id), "Downloading");
    EXPECT_EQ(q.task(id).downloaded_bytes, stored) << count;
  }
  ASSERT_TRUE(row->mark_verifying());
  EXPECT_EQ(q.stored_status(id), "Verifying");
  // Another connection writes between two questions of the open one.
  ASSERT_TRUE(q.queue.cancel_download(id).value());
  EXPECT_TRUE(row->is_cancelled().value());
  // The open row still accepts updates after the cancellation and reports success, but neither the
  // status nor the count moves.
  ASSERT_TRUE(row->mark_progress(60));
  ASSERT_TRUE(row->mark_verifying());
  EXPECT_EQ(q.stored_status(id), "Canceled");
  // 100 was the count at the moment of cancelling, and the later report of 60 did not replace it.
  EXPECT_EQ(q.task(id).downloaded_bytes, 100u);
  // Opening a row does not check that the id exists. An unknown one opens and reads as not
  // cancelled.
  EXPECT_FALSE(q.queue.open_row(999999).value().is_cancelled().value());
}

// A progress step neither makes nor deletes a file beside the queue: the inotify watch on its
// folder hears nothing from a run of steps and questions after the first step.
TEST(DownloadQueue, ProgressStepsMakeAndDeleteNoFile) {
  Queue q;
  // The total is far above the 50,000 bytes the steps reach, so no step is cut by the clamp.
  const auto id = q.add(1'000'000);
  auto row = q.queue.open_row(id);
  ASSERT_TRUE(row) << row.error();
  // The first write may still create files beside the database, so it is done before the watch
  // exists and is not counted.
  ASSERT_TRUE(row->mark_progress(0));
  // Non-blocking, so that the reading loop at the end gets an error once the events run out; a
  // blocking read would hang in the very case the test hopes for.
  const files::Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  // Only creation and deletion are watched. Writes into files that are already there raise other
  // events and are allowed.
  ASSERT_GE(::inotify_add_watch(watch.get(), q.dir.path().c_str(), IN_CREATE | IN_DELETE), 0);
  for (std::uint64_t step = 1; step <= 50; ++step) {
    ASSERT_TRUE(row->mark_progress(step * 1000));
    // Reads are mixed in with the writes, since a query can also make and remove helper files.
    ASSERT_FALSE(row->is_cancelled().value());
  }
  ASSERT_TRUE(row->mark_verifying());
  // Events are queued by the calls that cause them, so all of them are there to read.
  std::vector<std::string> heard;
  // Aligned because the bytes are read in place as inotify_event. The kernel returns whole events
  // only, and 4096 bytes hold even one with the longest file name.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(watch.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    // Events vary in length: a fixed header, then len bytes of name with padding. With a header of
    // 16 bytes and len 32 the next event starts 48 bytes on; a fixed stride would land inside a
    // name.
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      heard.emplace_back(event->len > 0 ? event->name : "");
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  // Comparing the list itself, and not just its size, makes a failure print the names of the files
  // that came or went.
  EXPECT_EQ(heard, std::vector<std::string>{});
  EXPECT_EQ(q.task(id).downloaded_bytes, 50'000u);
}

TEST(DownloadQueue, NewestFirstAndIdsNeverReused) {
  Queue q;
  // The three initialisers run from left to right, so a is the oldest row and c the newest.
  const auto a = q.add(), b = q.add(), c = q.add();
  std::vector<std::int64_t> ids;
  for (const auto& t : q.tasks()) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{c, b, a}));
  auto db = sqlite::Database::open(q.queue.db_path(), std::chrono::seconds(1)).value();
  // The row with the highest id is removed on purpose. A plain integer key would give the next row
  // that same id again; one that counts on with AUTOINCREMENT does not, and an old id can never
  // point to a new download.
  ASSERT_TRUE(db.exec("DELETE FROM download_queue WHERE id = " + std::to_string(c)));
  EXPECT_GT(q.add(), c);
}

TEST(DownloadQueue, PreSignedAddressesAreKeptWithoutQueryOrFragment) {
  struct Case {
    std::string given;
    std::string kept;
  };
  // Query, fragment and user part go, even when they are empty as in "?#". An explicit port stays,
  // and an address without a path does not gain a slash.
  for (const auto& c : std::vector<Case>{
           {URL + "?X-Amz-Signature=secret&X-Amz-Credential=key", URL},
           {URL + "#part", URL},
           {URL + "?#", URL},
           {"https://bucket.storage.example:443/a/b.osz?sig=1",
            "https://bucket.storage.example:443/a/b.osz"},
           {"https://user:pw@bucket.storage.example/a.osz?sig=1",
            "https://bucket.storage.example/a.osz"},
           {"https://bucket.storage.example?sig=1", "https://bucket.storage.example"},
           {URL, URL},
       }) {
    EXPECT_EQ(storable_download_url(c.given), c.kept) << c.given;
  }
  Queue q;
  const auto id =
      q.queue.enqueue_download("T", DIGEST, URL + "?X-Amz-Signature=secret", 1, "/d/a.osz").value();
  auto db = sqlite::Database::open(q.queue.db_path(), std::chrono::seconds(1)).value();
  // The column is read directly because a listing cuts addresses too, and would hide a signature
  // that had reached the file.
  auto stored = db.prepare("SELECT download_url FROM download_queue WHERE id = ?1").value();
  stored.bind(1, id);
  ASSERT_TRUE(stored.step().value());
  EXPECT_EQ(stored.column_text(0), URL);
  // A whole address written by an earlier build is cut when it is listed.
  ASSERT_TRUE(
      db.exec("INSERT INTO download_queue (title, sha256, download_url, total_bytes, "
              "downloaded_bytes, status, destination_path) VALUES ('old', 'x', '" +
              URL + "?X-Amz-Signature=secret', 1, 1, 'Completed', '')"));
  // Covers both rows: the one cut when it was stored and the one cut only while listing.
  for (const auto& task : q.tasks()) EXPECT_EQ(task.download_url, URL);
}

TEST(DownloadQueue, FindInFlightOrCompleted) {
  Queue q;
  const std::string lower(64, 'b');
  const std::string upper(64, 'B');
  // Finding nothing is a success that holds no task, which is different from a failed lookup.
  EXPECT_EQ(q.queue.find_in_flight_or_completed(lower).value(), std::nullopt);
  // Only this file is ever written. A completed row counts as a hit only while its destination
  // exists, so the row for gone.osz is passed over.
  test::write_file(q.dir / "kept.osz", "x");
  const auto kept = q.add(1, lower, q.dir / "kept.osz");
  ASSERT_TRUE(q.queue.mark_completed(kept));
  const auto gone = q.add(1, lower, q.dir / "gone.osz");
  ASSERT_TRUE(q.queue.mark_completed(gone));
  // This row and the next are newer than the kept one and have the same digest, so the search must
  // go on past them and not stop at the newest match.
  ASSERT_TRUE(q.queue.mark_failed(q.add(1, lower)));
  ASSERT_TRUE(q.queue.cancel_download(q.add(1, lower)));
  // The newest rows are failed and cancelled, then one whose file was deleted.
  EXPECT_EQ(q.queue.find_in_flight_or_completed(upper).value()->id, kept);
  const auto running = q.add(1, upper);
  ASSERT_TRUE(q.queue.mark_progress(running, 0));
  // The row was stored with the digest in upper case and is asked for in lower case, so case is
  // ignored in both directions. It also counts as in flight without a claim, unlike in a listing.
  EXPECT_EQ(q.queue.find_in_flight_or_completed(lower).value()->id, running);
  EXPECT_EQ(q.queue.find_in_flight_or_completed(std::string(64, 'c')).value(), std::nullopt);
}

// An unfinished row is reported as failed once no process claims it; the row itself is kept.
TEST(DownloadQueue, UnfinishedRowsWithoutAClaimAreReportedInterrupted) {
  Queue q;
  // Of the three unfinished rows made here, only the downloading one is claimed afterwards; the
  // other two show what a listing makes of an abandoned row.
  const auto queued = q.add();
  const auto downloading = q.add();
  ASSERT_TRUE(q.queue.mark_progress(downloading, 10));
  const auto verifying = q.add();
  ASSERT_TRUE(q.queue.mark_verifying(verifying));
  const auto done = q.add();
  ASSERT_TRUE(q.queue.mark_completed(done));
  // The claim lasts as long as this object, so it has to be kept in a variable while the checks
  // run.
  auto claim = q.queue.claim_task(downloading);
  ASSERT_TRUE(claim) << claim.error();
  // A second claim of the same row, even in this process, is refused.
  EXPECT_FALSE(q.queue.claim_task(downloading));
  auto claimed_queued = q.queue.enqueue_claimed("Waiting", DIGEST, URL, 100, "/d/w.osz");
  ASSERT_TRUE(claimed_queued) << claimed_queued.error();

  EXPECT_EQ(q.task(claimed_queued->id).status, "Queued");
  EXPECT_EQ(q.task(claimed_queued->id).error, std::nullopt);
  EXPECT_EQ(q.task(downloading).status, "Downloading");
  EXPECT_EQ(q.task(downloading).error, std::nullopt);
  for (const auto id : {queued, verifying}) {
    EXPECT_EQ(q.task(id).status, "Failed") << id;
    EXPECT_EQ(q.task(id).error, std::string(INTERRUPTED)) << id;
  }
  // The failure exists only in the listing. The file still says Queued, so reading the queue does
  // not alter the row.
  EXPECT_EQ(q.stored_status(queued), "Queued");
  // The reason follows the row's own members.
  EXPECT_TRUE(to_json_text(to_json(q.task(queued)))
                  .ends_with(R"(,"status":"Failed","destination_path":"/downloads/a.osz",)"
                             R"("error":"Download was interrupted"})"));
  // A completed row needs no claim: the check for abandoned rows applies to unfinished ones only.
  EXPECT_EQ(q.task(done).status, "Completed");
  EXPECT_EQ(q.task(done).error, std::nullopt);

  *claim = TaskClaim();
  // Assigning an empty claim gives up the one held before, and the next listing already reports
  // the row as interrupted.
  claimed_queued->claim = TaskClaim();
  EXPECT_EQ(q.task(claimed_queued->id).status, "Failed");
  EXPECT_EQ(q.task(downloading).status, "Failed");
  EXPECT_EQ(q.task(downloading).downloaded_bytes, 10u);
  EXPECT_EQ(q.stored_status(downloading), "Downloading");
  // The user may still cancel it, which ends the report.
  EXPECT_TRUE(q.queue.cancel_download(downloading).value());
  // The cancellation was judged by the stored Downloading and so took effect. Had Failed been
  // stored, cancel_download would have answered false.
  EXPECT_EQ(q.task(downloading).status, "Canceled");
  EXPECT_EQ(q.task(downloading).error, std::nullopt);
}

// A row made by enqueue_claimed is never listed before its claim holds, and a claim that
// cannot be taken leaves no row behind.
TEST(DownloadQueue, AClaimedRowIsNeverSeenUnclaimed) {
  Queue q;
  // These three are shared with the listing thread, hence atomic.
  std::atomic<bool> done{false};
  std::atomic<int> interrupted{0};
  std::atomic<int> listings{0};
  // Lists without pause while rows are being added. No row here is ever marked failed, so an error
  // on a task can only mean that the row was visible before its claim held.
  std::thread lister([&] {
    while (!done) {
      for (const auto& task : q.tasks())
        if (task.error) ++interrupted;
      ++listings;
    }
  });
  // Keeps every claim alive until the thread has ended. A claim dropped earlier would make its row
  // read as interrupted and be counted wrongly.
  std::vector<ClaimedTask> held;
  for (int i = 0; i < 200; ++i) {
    auto row = q.queue.enqueue_claimed("Row", DIGEST, URL, 100, "/d/r.osz");
    ASSERT_TRUE(row) << row.error();
    held.push_back(std::move(*row));
  }
  while (listings < 5) std::this_thread::yield();
  // Stopping only after five finished listings keeps the test from passing because the thread had
  // barely started. The join then makes the counter final before it is checked.
  done = true;
  lister.join();
  EXPECT_EQ(interrupted, 0);

  test::TempDir dir;
  const auto other = QueueManager::create(dir / "queue.db").value();
  // A directory at the claims path keeps the claim from being taken, while the database itself
  // still works; only that half of enqueue_claimed fails.
  fs::create_directories(other.claims_path());
  const auto refused = other.enqueue_claimed("Row", DIGEST, URL, 100, "/d/r.osz");
  ASSERT_FALSE(refused);
  // The empty listing shows that the row was not left behind by the failed call.
  EXPECT_TRUE(other.list_tasks().value().empty());
}

// A row run by another copy of the program, sharing the file.
TEST(DownloadQueue, TwoProcessesShareOneQueueFile) {
  Queue q;
  // Starts the worker and returns once it has printed its id. The worker prints only after it has
  // claimed the row and reported 10 bytes, so the row is already Downloading when the caller looks
  // at it.
  auto start = [&](const fs::path& go) {
    auto child = child_process::Child::spawn({QUEUE_WORKER, {q.queue.db_path(), go}});
    EXPECT_TRUE(child) << child.error();
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads up to the newline, since the digits may arrive in pieces and half an id would parse as
    // a different number. A read that yields nothing is tried again after 5 ms until the deadline.
    while (!out.ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
      char buffer[64];
      const auto n = ::read(child->out().get(), buffer, sizeof buffer);
      if (n > 0)
        out.append(buffer, static_cast<std::size_t>(n));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(out.ends_with('\n')) << out;
    // The child passes to the caller, who has to end and reap it. std::stoll stops at the newline.
    return std::pair(std::move(*child), std::stoll(out));
  };

  // Cancelled here while the other process runs it: its later updates change nothing.
  auto [first, first_id] = start(q.dir / "go-first");
  EXPECT_EQ(q.task(first_id).status, "Downloading");
  EXPECT_EQ(q.task(first_id).error, std::nullopt);
  // The order matters: the worker sends its last updates only once the go file exists, so
  // cancelling before writing the file makes all of them arrive too late.
  EXPECT_TRUE(q.queue.cancel_download(first_id).value());
  test::write_file(q.dir / "go-first", "");
  const auto ended = first.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(ended && *ended);
  // The worker exits with 0 only if its late updates were accepted, so this also shows that
  // updating a cancelled row is no error.
  EXPECT_TRUE((*ended)->success()) << (*ended)->describe();
  first.reap();
  EXPECT_EQ(q.task(first_id).status, "Canceled");

  // Ended in the middle of the transfer.
  auto [second, second_id] = start(q.dir / "go-never");
  EXPECT_EQ(q.task(second_id).status, "Downloading");
  // The go file for this worker is never written, so it is still waiting when it is killed. It
  // cannot give up its claim itself; the claim ends with the process.
  second.kill_and_reap();
  EXPECT_EQ(q.task(second_id).status, "Failed");
  EXPECT_EQ(q.task(second_id).error, std::string(INTERRUPTED));
  EXPECT_EQ(q.stored_status(second_id), "Downloading");
}

// The reply written straight from the rows is, to the byte, the text of the listed tasks: odd
// texts, signed and user-bearing addresses, interrupted and finished rows alike.
// A failed row keeps its transfer's reason for the listing, in both of its forms; a queue file
// made before the reason was kept gains the column and keeps its rows.
TEST(DownloadQueue, AFailedRowKeepsItsReasonAndAnOlderFileGainsTheColumn) {
  test::TempDir dir;
  const fs::path file = dir / "queue.db";
  {
    // The block closes this connection before the manager opens the file. The table made here has
    // no column for the reason.
    auto db = sqlite::Database::open(file, std::chrono::seconds(1)).value();
    ASSERT_TRUE(db.exec(
        "CREATE TABLE download_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, "
        "sha256 TEXT NOT NULL, download_url TEXT NOT NULL, total_bytes INTEGER NOT NULL, "
        "downloaded_bytes INTEGER NOT NULL, status TEXT NOT NULL, destination_path TEXT NOT NULL, "
        "created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
        "INSERT INTO download_queue (title, sha256, download_url, total_bytes, downloaded_bytes, "
        "status, destination_path) VALUES ('old', 'aa', 'https://h/o', 1, 0, 'Failed', '/d/o');"));
  }
  // Opening the old file adds the column, which leaves the existing failed row without a reason.
  const QueueManager queue = QueueManager::create(file).value();
  const auto add = [&] { return queue.enqueue_download("T", DIGEST, URL, 10, "/d/t.osz").value(); };
  const std::int64_t full = add();
  const std::int64_t silent = add();
  const std::int64_t cancelled = add();
  ASSERT_TRUE(queue.mark_failed(full, "No space left on device"));
  // A later update without a reason (the transfer's guard) keeps the one stored.
  ASSERT_TRUE(queue.mark_failed(full));
  ASSERT_TRUE(queue.mark_failed(silent));
  ASSERT_TRUE(queue.cancel_download(cancelled).value());
  // The call succeeds, but a cancelled row takes neither the new status nor the reason.
  ASSERT_TRUE(queue.mark_failed(cancelled, "late"));

  const auto tasks = queue.list_tasks().value();
  ASSERT_EQ(tasks.size(), 4u);
  // Newest first: the cancelled row, the one failed without a reason, the one with a reason, and
  // last the row from the old file.
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected{
      {"Canceled", std::nullopt},
      {"Failed", std::nullopt},
      {"Failed", "No space left on device"},
      {"Failed", std::nullopt},
  };
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(std::pair(tasks[i].status, tasks[i].error), expected[i]) << i;
  }
  // An ordered array, because plain json sorts members by name and its text could not match the
  // order in which the rows are written.
  ordered_json listed = ordered_json::array();
  for (const auto& task : tasks) listed.push_back(to_json(task));
  TextOut written;
  ASSERT_TRUE(queue.write_tasks_text(written));
  EXPECT_EQ(written.text, to_json_text(listed));
  EXPECT_NE(written.text.find(R"("error":"No space left on device")"), std::string::npos);
  // Made again over the migrated file, nothing changes.
  EXPECT_EQ(QueueManager::create(file).value().list_tasks().value(), tasks);
}

TEST(DownloadQueue, TheWrittenListingIsTheTextOfTheListedTasks) {
  Queue q;
  TextOut empty;
  // With no rows the writer must still produce a complete array.
  ASSERT_TRUE(q.queue.write_tasks_text(empty));
  EXPECT_EQ(empty.text, "[]");

  struct Row {
    const char* title;
    const char* url;
    std::int64_t total;
    const char* status;
    const char* destination;
  };
  // Quotes, control characters, multi-byte and broken UTF-8, empty texts and a negative total are
  // the places where two separate writers of the same JSON could come to differ.
  const Row rows[] = {
      {"plain", "https://h.example/o/a.osz", 10, "Completed", "/d/a.osz"},
      {"quote \" back \\ tab\t nl\n bell\x07", "https://h.example/o/b.osz?X-Sig=s#f", 1, "Failed",
       "/d/b.osz"},
      {"\xe3\x81\x82\xe3\x81\x84 long name \xf0\x9f\x8e\xb5", "https://u:p@h.example/o/c.osz", 7,
       "Downloading", "/d/\xd9\x81.osz"},
      {"broken \xff\xfe utf-8", "https://h.example/o/d.osz", -1, "Queued", "/d/d.osz"},
      {"", "", 0, "Canceled", ""},
      {"verifying", "https://h.example/o/e.osz", 5, "Verifying", "/d/e.osz"},
  };
  {
    // Inserted by SQL because the queue's own call takes an unsigned total and cuts the address
    // first, so some of these rows could not be made through it.
    auto db = sqlite::Database::open(q.queue.db_path(), std::chrono::seconds(1)).value();
    auto insert =
        db.prepare(
              "INSERT INTO download_queue (title, sha256, download_url, total_bytes, "
              "downloaded_bytes, status, destination_path) VALUES (?1, ?2, ?3, ?4, 3, ?5, ?6)")
            .value();
    for (const Row& row : rows) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset, so
      // this comes first in each round.
      ASSERT_TRUE(insert.reset());
      ASSERT_TRUE(insert.bind(1, std::string_view(row.title))
                      .bind(2, DIGEST)
                      .bind(3, std::string_view(row.url))
                      .bind(4, row.total)
                      .bind(5, std::string_view(row.status))
                      .bind(6, std::string_view(row.destination))
                      .run());
    }
  }
  // One unfinished row is still run by a live claim; the others read as interrupted.
  auto claim = q.queue.claim_task(3).value();

  const auto tasks = q.tasks();
  ASSERT_EQ(tasks.size(), std::size(rows));
  ordered_json expected = ordered_json::array();
  for (const auto& task : tasks) expected.push_back(to_json(task));
  TextOut written;
  ASSERT_TRUE(q.queue.write_tasks_text(written));
  EXPECT_EQ(written.text, to_json_text(expected));
  // The ids run from 1 to 6 in the order of the rows, and the listing is reversed: index 3 is id
  // 3, the claimed download, and index 2 is id 4, the queued row nobody claims.
  EXPECT_EQ(tasks[3].status, "Downloading");
  EXPECT_EQ(tasks[2].error, std::string(INTERRUPTED));
  EXPECT_NE(written.text.find(R"("download_url":"https://h.example/o/c.osz")"), std::string::npos);

  // Long listings are handed on in pieces as they are written.
  std::string handed;
  TextOut pieces;
  // Small enough that this listing is handed on several times and not only once at the end.
  pieces.flush_at = 64;
  // The callback has to empty the text after taking it, or the same part would be handed on again.
  // What remains after the last call stays in pieces.text and is added for the comparison.
  pieces.flush = [&](std::string& text) {
    handed += text;
    text.clear();
  };
  ASSERT_TRUE(q.queue.write_tasks_text(pieces));
  EXPECT_EQ(handed + pieces.text, written.text);
}

TEST(DownloadCommands, QueueTasksAndCancel) {
  test::FreshLibrary library;
  // The commands take no path and find the queue in the application's data folder, so the test has
  // to look at the same place.
  const fs::path db = library::app_data_dir() / "queue.db";
  ASSERT_FALSE(fs::exists(db));
  // The first listing creates the database and gives an empty array, so a new installation needs
  // no setup step.
  EXPECT_EQ(call("queue_tasks", json::object()).value(), json::array());
  EXPECT_TRUE(fs::exists(db));

  // A second manager on the same file; the commands see its rows because nothing is kept apart
  // from the database.
  const auto queue = QueueManager::create(db).value();
  const auto done = queue.enqueue_download("Done", DIGEST, URL + "?sig=1", 10, "/d/x.osz").value();
  ASSERT_TRUE(queue.mark_completed(done));
  const auto running = queue.enqueue_download("Running", DIGEST, URL, 10, "/d/y.osz").value();
  // Held to the end of the test; without it the running row would be listed as Failed with an
  // error.
  auto claim = queue.claim_task(running).value();
  ASSERT_TRUE(queue.mark_progress(running, 4));

  // The reply's text, as the window receives it: every row in the table's member order.
  const auto reply =
      app::run_command(*app::command_table().find("queue_tasks"), json::object(), nullptr);
  ASSERT_TRUE(reply) << reply.error();
  const auto row_text = [](std::int64_t id, const char* title, const char* path, const char* status,
                           int downloaded) {
    return R"({"id":)" + std::to_string(id) + R"(,"title":")" + title + R"(","sha256":")" + DIGEST +
           R"(","download_url":")" + URL + R"(","total_bytes":10,"downloaded_bytes":)" +
           std::to_string(downloaded) + R"(,"status":")" + status + R"(","destination_path":")" +
           path + R"(","error":null})";
  };
  // The finished row shows 10 of 10 bytes although no progress was reported for it, because
  // completing fills the count. Its address was stored without the query.
  EXPECT_EQ(to_json_text(*reply), "[" + row_text(running, "Running", "/d/y.osz", "Downloading", 4) +
                                      "," + row_text(done, "Done", "/d/x.osz", "Completed", 10) +
                                      "]");
  const json listed = call("queue_tasks", json::object()).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], running);
  EXPECT_EQ(listed[0]["status"], "Downloading");
  EXPECT_EQ(listed[0]["downloaded_bytes"], 4);
  EXPECT_EQ(listed[1]["id"], done);
  EXPECT_EQ(listed[1]["status"], "Completed");
  EXPECT_EQ(listed[1]["download_url"], URL);
  EXPECT_EQ(listed[1]["error"], nullptr);

  // Only the first cancellation changes the row. The repeat, the completed row and the unknown id
  // all answer false and are not errors.
  EXPECT_EQ(call("cancel_download_task", {{"taskId", running}}).value(), json(true));
  EXPECT_EQ(call("cancel_download_task", {{"taskId", running}}).value(), json(false));
  EXPECT_EQ(call("cancel_download_task", {{"taskId", done}}).value(), json(false));
  EXPECT_EQ(call("cancel_download_task", {{"taskId", 424242}}).value(), json(false));
  // A transfer that reports late gets a success, and the listing after it still says Canceled.
  EXPECT_EQ(queue.mark_progress(running, 9), ok());
  EXPECT_EQ(call("queue_tasks", json::object()).value()[0]["status"], "Canceled");
  // An id given as text is refused as an argument and not converted to a number.
  EXPECT_FALSE(call("cancel_download_task", {{"taskId", "1"}}));

  // A database that cannot be opened rejects the call with the database's text.
  fs::remove(db);
  // A directory now has the database's name, and SQLite cannot open that.
  fs::create_directories(db);
  const auto refused = call("queue_tasks", json::object());
  ASSERT_FALSE(refused);
  // Only the presence of a text is checked, as its wording belongs to the database.
  EXPECT_FALSE(refused.error().message().empty());
}

TEST(DownloadCommands, AreSynchronousWithTheirArguments) {
  const auto* tasks = app::command_table().find("queue_tasks");
  const auto* cancel = app::command_table().find("cancel_download_task");
  // Must stop the test here, since both pointers are dereferenced below.
  ASSERT_TRUE(tasks && cancel);
  EXPECT_EQ(tasks->kind, app::Kind::sync);
  EXPECT_TRUE(tasks->args.empty());
  EXPECT_EQ(cancel->kind, app::Kind::sync);
  ASSERT_EQ(cancel->args.size(), 1u);
  // The key is part of the interface: callers send the id under exactly this name, and the 64-bit
  // type matches the ids of the queue.
  EXPECT_EQ(cancel->args[0].key, "taskId");
  EXPECT_EQ(cancel->args[0].type, app::ArgType::i64);
}

}  // namespace
}  // namespace quarn::queue
