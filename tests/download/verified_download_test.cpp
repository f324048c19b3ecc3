// One granted archive fetched from the fake object storage over loopback HTTPS.
#include "quarn/download/verified_download.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "delivery_fixture.hpp"
#include "dripping_storage.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/archive/difficulties.hpp"
#include "quarn/common/child_process.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/sqlite.hpp"
#include "quarn/common/test_switches.hpp"
#include "quarn/common/text.hpp"
#include "quarn/download/file_names.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/transfer_limits.hpp"

namespace {
// While set, a flush of any file in this folder fails with EIO, as on a failing disk.
std::mutex failing_flushes_mutex;
std::filesystem::path failing_flushes;
}  // namespace

// Every flush of this process goes through here, the download's and the database engine's.
extern "C" int fsync(int fd) {
  std::filesystem::path folder;
  {
    std::lock_guard lock(failing_flushes_mutex);
    folder = failing_flushes;
  }
  if (!folder.empty()) {
    std::error_code error;
    const auto file = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (!error && file.parent_path() == folder) {
      errno = EIO;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace quarn::share_download {
namespace {
namespace fs = std::filesystem;
namespace routes = fake::routes;
using namespace std::chrono_literals;

// The speed floor's window for one test.
struct FloorWindow {
  explicit FloorWindow(std::chrono::milliseconds window) {
    test_build::test_switches().speed_floor_window_ms = window.count();
  }
  ~FloorWindow() { test_build::test_switches().speed_floor_window_ms = -1; }
};

// The limit on a download's reply head for one test.
struct HeadLimit {
  explicit HeadLimit(std::chrono::milliseconds limit) {
    test_build::test_switches().download_head_limit_ms = limit.count();
  }
  ~HeadLimit() { test_build::test_switches().download_head_limit_ms = -1; }
};

class VerifiedDownload : public test::DeliveryTest {
 protected:
  std::string map = add_beatmap("Artist - Song");
  std::string skin = add_skin("Skin");

  Result<DownloadOutcome> fetch(const ShareItemGrant& grant,
                                std::optional<std::vector<std::string>> selection = {}) {
    return download_item(grant, dir.path().string(), std::move(selection));
  }

  // The id of the first row that reaches "Downloading", waiting up to five seconds.
  std::int64_t running_row() {
    for (int i = 0; i < 500; ++i) {
      for (const auto& row : rows())
        if (row.status == "Downloading") return row.id;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no row started";
    return 0;
  }
};

TEST_F(VerifiedDownload, PublishesTheVerifiedArchiveAndThenReusesIt) {
  const ShareItemGrant grant = grant_for(map);
  const auto outcome = fetch(grant);
  ASSERT_TRUE(outcome) << outcome.error();
  const auto& archive = std::get<VerifiedArchive>(*outcome);
  const fs::path published =
      fs::canonical(dir.path()) / ("Artist - Song-" + map.substr(0, 8) + ".osz");
  EXPECT_EQ(archive.path, published.string());
  EXPECT_FALSE(archive.cleanup_warning);
  EXPECT_EQ(archive.sha256, map);
  EXPECT_EQ(test::read_file(published), service.content(map)->bytes);
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{published.filename().string()});

  const auto after = rows();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].status, "Completed");
  EXPECT_EQ(after[0].downloaded_bytes, grant.file_size);
  EXPECT_EQ(after[0].destination_path, published.string());
  // The row keeps the address without its signature.
  EXPECT_EQ(after[0].download_url.find('?'), std::string::npos);

  // The valid copy is found again: no request, no row. So is one under the name a digest in
  // capitals gives.
  const auto again = fetch(grant);
  ASSERT_TRUE(again) << again.error();
  VerifiedArchive reused = archive;
  reused.already_in_folder = true;
  reused.task_id = std::nullopt;
  EXPECT_EQ(std::get<VerifiedArchive>(*again), reused);
  ShareItemGrant upper = grant;
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const fs::path upper_name =
      published.parent_path() / safe_filename(grant.title, upper.sha256, "beatmap");
  fs::copy_file(published, upper_name);
  const auto found = fetch(upper);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(std::get<VerifiedArchive>(*found).path, upper_name.string());
  EXPECT_EQ(object_gets(), 1u);
  EXPECT_EQ(rows().size(), 1u);
}

// A file under the published name that is no copy of the item is never replaced: the download
// takes a numbered name beside it.
TEST_F(VerifiedDownload, AnotherFileUnderTheNameIsKeptAndTheDownloadTakesANumberedName) {
  const ShareItemGrant grant = grant_for(map);
  const std::string name = safe_filename(grant.title, grant.sha256, "beatmap");
  test::write_file(dir / name, "the user's own file");
  const auto outcome = fetch(grant);
  ASSERT_TRUE(outcome) << outcome.error();
  const fs::path published = std::get<VerifiedArchive>(*outcome).path;
  EXPECT_EQ(test::read_file(dir / name), "the user's own file");
  const std::string stem = name.substr(0, name.size() - 4) + "-";
  EXPECT_TRUE(published.filename().string().starts_with(stem)) << published;
  EXPECT_EQ(published.extension(), ".osz");
  EXPECT_EQ(test::read_file(published), service.content(map)->bytes);
  EXPECT_EQ(test::names_in(dir.path()).size(), 2u);
  EXPECT_EQ(rows().at(0).status, "Completed");
  // The row names the file written, as the reply does.
  EXPECT_EQ(rows().at(0).destination_path, published.string());
}

TEST_F(VerifiedDownload, RefusesABadGrantOrFolderBeforeTouchingAnything) {
  const ShareItemGrant good = grant_for(map);
  auto with = [&](auto change) {
    ShareItemGrant grant = good;
    change(grant);
    return grant;
  };
  struct Case {
    const char* what;
    ShareItemGrant grant;
    std::string folder;
    std::string message;
  } cases[] = {
      {"63 digits", with([](auto& g) { g.sha256.pop_back(); }), "", "Invalid item grant"},
      {"not hexadecimal", with([](auto& g) { g.sha256[3] = 'g'; }), "", "Invalid item grant"},
      {"empty", with([](auto& g) { g.file_size = 0; }), "", "Invalid item grant"},
      {"a byte over the beatmap limit", with([](auto& g) { g.file_size = 262'144'001; }), "",
       "Invalid item grant"},
      {"a byte over the skin limit", with([](auto& g) {
         g.content_type = "skin";
         g.file_size = 157'286'401;
       }),
       "", "Invalid item grant"},
      {"type in capitals", with([](auto& g) { g.content_type = "Skin"; }), "",
       "Unsupported share item type"},
      {"no address", with([](auto& g) { g.download_url.reset(); }), "",
       "Share response omitted a download grant"},
      {"plain http", with([](auto& g) {
         g.download_url = "http://" + fake::ShareService::storage_host() + "/o/x";
       }),
       "", "Share transfers require HTTPS URLs without credentials or fragments"},
      {"another host", with([](auto& g) { g.download_url = "https://example.org/o/x"; }), "",
       "Upload authorization points to an unapproved object-storage host"},
      {"missing folder", good, (dir / "missing").string(), "Choose an existing destination folder"},
      {"a file as folder", good, (dir / "file").string(), "Choose an existing destination folder"},
  };
  test::write_file(dir / "file", "x");
  const auto sequence = TEMP_FILE_SEQUENCE.load();
  for (const auto& c : cases) {
    const auto outcome =
        download_item(c.grant, c.folder.empty() ? dir.path().string() : c.folder, std::nullopt);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), c.message) << c.what;
  }
  EXPECT_EQ(object_gets(), 0u);
  EXPECT_EQ(TEMP_FILE_SEQUENCE.load(), sequence);
  EXPECT_FALSE(fs::exists(queue::default_db_path()));
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"file"});
}

TEST_F(VerifiedDownload, ABodyThatIsNotTheGrantedOneFailsAndLeavesNothing) {
  const std::string bytes = service.content(map)->bytes;
  struct Case {
    const char* what;
    fake::Steer steer;
    std::string message;
    bool file_made;
  } cases[] = {
      {"redirect",
       {.status = 302, .location = "https://example.org/"},
       "Item download failed (302)",
       false},
      {"server error", {.status = 500}, "Item download failed (500)", false},
      {"declares a byte more",
       {.declared_length = bytes.size() + 1},
       "Download byte count did not match the grant",
       false},
      {"one byte long",
       {.fault = fake::BodyFault::extra_byte, .no_length = true},
       "Download exceeds its allowed size",
       true},
      {"one byte short",
       {.body = bytes.substr(0, bytes.size() - 1), .no_length = true},
       "Downloaded content failed size or SHA-256 verification",
       true},
      {"one byte flipped",
       {.fault = fake::BodyFault::flipped_byte},
       "Downloaded content failed size or SHA-256 verification",
       true},
      {"connection closes a byte early",
       {.fault = fake::BodyFault::truncated},
       "Download stream failed",
       true},
  };
  for (auto& c : cases) {
    c.steer.times = 1;
    service.steer(routes::STORAGE_GET, c.steer);
    const auto sequence = TEMP_FILE_SEQUENCE.load();
    const auto outcome = fetch(grant_for(map));
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), c.message) << c.what;
    EXPECT_EQ(TEMP_FILE_SEQUENCE.load() != sequence, c.file_made) << c.what;
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(rows().front().status, "Failed") << c.what;
  }
  EXPECT_EQ(rows().size(), std::size(cases));
}

TEST_F(VerifiedDownload, AContentThatFailsTheArchiveCheckIsNotPublished) {
  const std::string junk = service.add_content({.bytes = "not a zip at all", .title = "Junk"});
  const auto outcome = fetch(grant_for(junk));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(rows().front().status, "Failed");
}

// The received file's flush runs beside its checks; a failed flush is still what the download
// reports, whether the content is good or would fail a check, and nothing is published.
TEST_F(VerifiedDownload, AFailedFlushOfTheReceivedFileWinsAndNothingIsPublished) {
  const std::string junk = service.add_content({.bytes = "not a zip at all", .title = "Junk"});
  struct Case {
    const char* what;
    std::string item;
    fake::Steer steer;
  } cases[] = {
      {"good content", map, {}},
      {"content that fails the archive check", junk, {}},
      {"content that fails SHA-256", map, {.fault = fake::BodyFault::flipped_byte}},
  };
  struct FailingFlushes {
    explicit FailingFlushes(const fs::path& folder) {
      std::lock_guard lock(failing_flushes_mutex);
      failing_flushes = fs::canonical(folder);
    }
    ~FailingFlushes() {
      std::lock_guard lock(failing_flushes_mutex);
      failing_flushes.clear();
    }
  } failing(dir.path());
  for (auto& c : cases) {
    c.steer.times = 1;
    service.steer(routes::STORAGE_GET, c.steer);
    const auto outcome = fetch(grant_for(c.item));
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), files::errno_text(EIO)) << c.what;
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(rows().front().status, "Failed") << c.what;
    EXPECT_EQ(rows().front().error, files::errno_text(EIO)) << c.what;
  }
}

TEST_F(VerifiedDownload, ProgressIsWrittenOncePerHalfMebibyteAndAtTheEnd) {
  const std::string big = add_beatmap("Big", 2'000'000 - 400, 7);
  const ShareItemGrant grant = grant_for(big);
  ASSERT_GT(grant.file_size, 1'900'000u);
  // Slowed down so that every value the row takes can be seen.
  ASSERT_TRUE(library::save_transfer_limits(
      {.upload_bytes_per_second = std::nullopt, .download_bytes_per_second = 4'000'000}));
  std::atomic<bool> done{false};
  std::vector<std::uint64_t> seen;
  // When each value was first seen: never before it was written, so never before it was handed
  // over.
  std::vector<std::chrono::steady_clock::time_point> seen_at;
  const auto started = std::chrono::steady_clock::now();
  std::thread watcher([&] {
    // One more look after the download has answered, so the last value written is always seen.
    for (bool last = false; !last;) {
      last = done;
      const auto listed = rows();
      const auto now = std::chrono::steady_clock::now();
      for (const auto& row : listed) {
        if (seen.empty() || seen.back() != row.downloaded_bytes) {
          seen.push_back(row.downloaded_bytes);
          seen_at.push_back(now);
        }
      }
      if (!last) std::this_thread::sleep_for(2ms);
    }
  });
  // The body stops after its first mebibyte until the row has been seen mid-way: a loaded
  // machine may otherwise write or look too late to show any count between the ends.
  const auto rest = std::make_shared<std::atomic<bool>>(false);
  service.steer(fake::routes::STORAGE_GET,
                {.trickle_bytes = 2 * PROGRESS_STEP, .after_first_piece = rest});
  auto fetched = std::async(std::launch::async, [&] { return fetch(grant); });
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto listed = rows();
    if (!listed.empty() && listed.front().downloaded_bytes > 0 &&
        listed.front().downloaded_bytes < grant.file_size)
      break;
    std::this_thread::sleep_for(2ms);
  }
  *rest = true;
  const auto outcome = fetched.get();
  done = true;
  watcher.join();
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_GE(seen.size(), 3u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen.front(), 0u);
  EXPECT_EQ(seen.back(), grant.file_size);
  // A step shorter than half a mebibyte is a write made because the interval had passed since
  // the one before (a slow link, or a loaded machine): the n-th such write cannot be handed over
  // before n intervals from the start, however late it is seen. Writes per chunk would break this.
  int short_steps = 0;
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    if (seen[i] - seen[i - 1] >= PROGRESS_STEP) continue;
    ++short_steps;
    EXPECT_GE(seen_at[i] - started, PROGRESS_INTERVAL * short_steps)
        << "step " << i << " of " << (seen[i] - seen[i - 1]) << " bytes";
  }
}

// A slow download still shows its progress while the body arrives: a rate limit far below the
// half mebibyte step writes the count every quarter second or so.
TEST_F(VerifiedDownload, ALimitedDownloadShowsItsProgressThroughTheQueueCommand) {
  const std::string slow = add_beatmap("Slow", 200'000, 3);
  const ShareItemGrant grant = grant_for(slow);
  ASSERT_LT(grant.file_size, PROGRESS_STEP);
  ASSERT_TRUE(library::save_transfer_limits(
      {.upload_bytes_per_second = std::nullopt, .download_bytes_per_second = 100'000}));
  const app::CommandSpec* queue_tasks = app::command_table().find("queue_tasks");
  ASSERT_NE(queue_tasks, nullptr);
  std::atomic<bool> done{false};
  std::vector<std::uint64_t> seen;
  const auto look = [&] {
    const auto listed = app::run_command(*queue_tasks, json::object(), nullptr);
    if (listed && !listed->empty()) {
      const auto count = (*listed)[0]["downloaded_bytes"].get<std::uint64_t>();
      if (seen.empty() || seen.back() != count) seen.push_back(count);
    }
  };
  std::thread watcher([&] {
    while (!done) {
      look();
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto outcome = fetch(grant);
  done = true;
  watcher.join();
  // The watcher may have taken its last look just before the last bytes were counted.
  look();
  ASSERT_TRUE(outcome) << outcome.error();
  const auto between = std::count_if(seen.begin(), seen.end(), [&](std::uint64_t count) {
    return count > 0 && count < grant.file_size;
  });
  EXPECT_GE(between, 2) << ::testing::PrintToString(seen);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen.back(), grant.file_size);
}

// A link below the speed floor fails the download as a broken stream; a slow link above it, or
// a rate limit that holds the transfer back for longer than the floor's window, does not.
TEST_F(VerifiedDownload, ALinkBelowTheSpeedFloorFails) {
  const FloorWindow window(200ms);
  struct Case {
    const char* what;
    fake::Steer steer;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> message;  // none: the download succeeds
  } cases[] = {
      {"a few bytes at a time",
       {.trickle_bytes = 10, .trickle_every = 50ms},
       std::nullopt,
       "Download stream failed"},
      {"slow but above the floor",
       {.trickle_bytes = 500, .trickle_every = 50ms},
       std::nullopt,
       std::nullopt},
      {"held back by the rate limit", {}, 8'000, std::nullopt},
  };
  for (auto& c : cases) {
    c.steer.times = 1;
    service.steer(routes::STORAGE_GET, c.steer);
    ASSERT_TRUE(library::save_transfer_limits(
        {.upload_bytes_per_second = std::nullopt, .download_bytes_per_second = c.limit}));
    const std::string held = add_beatmap(c.what, 6000, 11);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = fetch(grant_for(held));
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.message) {
      ASSERT_FALSE(outcome) << c.what;
      EXPECT_EQ(outcome.error(), *c.message) << c.what;
      EXPECT_LT(took, 1500ms) << c.what;
      EXPECT_EQ(rows().front().status, "Failed") << c.what;
      EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{}) << c.what;
    } else {
      ASSERT_TRUE(outcome) << c.what << ": " << outcome.error();
      // Longer than two windows: the limited case spent one with no byte arriving.
      EXPECT_GT(took, 400ms) << c.what;
      EXPECT_EQ(rows().front().status, "Completed") << c.what;
    }
  }
}

// A head that keeps coming a byte at a time never lets the idle limit fire; the head limit,
// counted from the request, ends the download as one that got no reply.
TEST_F(VerifiedDownload, AReplyHeadThatDripsFailsAtTheHeadLimit) {
  const HeadLimit limit(1500ms);
  const fake::DrippingStorage dripping(service, 20ms);
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = fetch(grant_for(map));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Could not download selected item");
  EXPECT_GT(dripping.sent(), 0u);
  EXPECT_GE(took, 1500ms);
  // Without the limit the head would drip on for as long as the storage host likes.
  EXPECT_LT(took, 30s);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows().front().status, "Failed");
  EXPECT_EQ(rows().front().error, "Could not download selected item");
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{});
}

// The floor is a rate over the window: a link that brings more than 1 KiB in every window but
// averages under 1 KiB/s fails once a window has passed; one well above the rate finishes.
TEST_F(VerifiedDownload, TheSpeedFloorIsAnAverageRateOverItsWindow) {
  const FloorWindow window(2000ms);
  struct Case {
    const char* what;
    fake::Steer steer;
    bool fails;
  } cases[] = {
      {"600 bytes a second", {.trickle_bytes = 60, .trickle_every = 100ms}, true},
      {"3 KiB a second", {.trickle_bytes = 300, .trickle_every = 100ms}, false},
  };
  for (auto& c : cases) {
    c.steer.times = 1;
    service.steer(routes::STORAGE_GET, c.steer);
    const std::string held = add_beatmap(c.what, 12'000, 13);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = fetch(grant_for(held));
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.fails) {
      ASSERT_FALSE(outcome) << c.what;
      EXPECT_EQ(outcome.error(), "Download stream failed") << c.what;
      EXPECT_GE(took, 2000ms) << c.what;
      EXPECT_EQ(rows().front().status, "Failed") << c.what;
    } else {
      ASSERT_TRUE(outcome) << c.what << ": " << outcome.error();
      EXPECT_EQ(rows().front().status, "Completed") << c.what;
    }
  }
}

// Progress is written beside the receive loop; a write that fails, the first or only the one
// of the final count, must still fail the download before anything is published.
TEST_F(VerifiedDownload, AProgressWriteThatFailsEndsTheDownload) {
  const std::string big = add_beatmap("Big", 2'000'000 - 400, 7);
  struct Case {
    const char* what;
    const char* refused;  // the counts whose write fails
  } cases[] = {
      {"every count after the start", "NEW.downloaded_bytes > 0"},
      {"the final count only", "NEW.downloaded_bytes = NEW.total_bytes"},
  };
  for (const auto& c : cases) {
    {
      auto db = sqlite::Database::open(queue().db_path(), 1s).value();
      ASSERT_TRUE(db.exec(std::string("DROP TRIGGER IF EXISTS no_progress; "
                                      "CREATE TRIGGER no_progress BEFORE UPDATE OF "
                                      "downloaded_bytes ON download_queue WHEN ") +
                          c.refused + " BEGIN SELECT RAISE(ABORT, 'disk full'); END"))
          << c.what;
    }
    const auto outcome = fetch(grant_for(big));
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), "Could not save transfer progress") << c.what;
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{}) << c.what;
    const auto row = rows().front();
    EXPECT_EQ(row.status, "Failed") << c.what;
    EXPECT_LT(row.downloaded_bytes, row.total_bytes) << c.what;
  }
}

TEST_F(VerifiedDownload, ACancelIsSeenQuicklyWhetherTheLinkStallsOrTheLimiterHoldsBack) {
  struct Case {
    const char* what;
    fake::Steer steer;
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {"server stalls mid-body", {.stall_body = true, .times = 1}, std::nullopt},
      {"server stalls before answering", {.stall = true, .times = 1}, std::nullopt},
      {"one kilobyte per second", {.times = 1}, 1000},
  };
  // The untimed baseline: the same download, whole, without a stall or a limit.
  const auto baseline_started = std::chrono::steady_clock::now();
  ASSERT_TRUE(download_item(grant_for(map), library.make_dir("baseline").string(), {}));
  const auto baseline = std::chrono::steady_clock::now() - baseline_started;
  for (const auto& c : cases) {
    service.steer(routes::STORAGE_GET, c.steer);
    ASSERT_TRUE(library::save_transfer_limits(
        {.upload_bytes_per_second = std::nullopt, .download_bytes_per_second = c.limit}));
    const std::size_t gets_before = service.log_for(routes::STORAGE_GET).size();
    auto running = std::async(std::launch::async, [&] { return fetch(grant_for(map)); });
    // A stall before the answer keeps the row "Downloading" from its start.
    const std::int64_t id = running_row();
    // The cancel comes once the file's request has reached storage, where the link stalls or the
    // limiter holds it back.
    const auto reached = std::chrono::steady_clock::now() + 30s;
    while (service.log_for(routes::STORAGE_GET).size() == gets_before &&
           std::chrono::steady_clock::now() < reached)
      std::this_thread::sleep_for(5ms);
    ASSERT_GT(service.log_for(routes::STORAGE_GET).size(), gets_before) << c.what;
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(queue().cancel_download(id).value()) << c.what;
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << c.what;
    const auto took = std::chrono::steady_clock::now() - asked;
    const auto outcome = running.get();
    // Long before the link's own limits (30 s to connect, 300 s of silence) would end it: within
    // the old half second on an idle machine, or three whole downloads of the same map.
    EXPECT_LT(took, std::max<std::chrono::steady_clock::duration>(500ms, 3 * baseline))
        << c.what << ", baseline " << std::chrono::duration<double>(baseline).count() << " s";
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), "Download canceled") << c.what;
    EXPECT_TRUE(outcome.error().is(ErrorKind::cancelled)) << c.what;
    EXPECT_EQ(rows().front().status, "Canceled") << c.what;
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{}) << c.what;
  }
}

// With the disk under the transfer history full, the download's record cannot be made, and its
// failure says so as every other call does. The full disk is a tmpfs with no room left, mounted
// in a download child's own mount namespace; the engine follows the history's link onto it, so
// the journal is written there.
TEST_F(VerifiedDownload, ATransferRecordOnAFullDiskSaysTheDiskIsFull) {
  const fs::path full = library.make_dir("full");
  const fs::path seed = library.make_dir("seed") / "queue.db";
  ASSERT_TRUE(queue::QueueManager::create(seed));
  const fs::path history = queue::default_db_path();
  fs::remove(history);
  fs::create_symlink(full / "queue.db", history);
  const ShareItemGrant grant = grant_for(map);
  constexpr int NO_MOUNT = 97;
  const std::string script = "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit " +
                             std::to_string(NO_MOUNT) +
                             "\n"
                             "cp \"$2\" \"$1/queue.db\" || exit 98\n"
                             "dd if=/dev/zero of=\"$1/filler\" bs=4096 2>/dev/null\n"
                             "shift 2\n"
                             "exec \"$@\"\n";
  std::vector<std::string> args;
  if (::geteuid() != 0) args = {"--user", "--map-root-user"};
  args.insert(args.end(),
              {"--mount", "sh", "-c", script, "sh", full.string(), seed.string(), IMPORT_WORKER,
               "download", dir.path().string(), grant.sha256, std::to_string(grant.file_size),
               grant.content_type, grant.title, *grant.download_url});
  auto child = child_process::Child::spawn({"unshare", std::move(args), true});
  ASSERT_TRUE(child) << child.error();
  const auto ended = child->wait_until(std::chrono::steady_clock::now() + 120s);
  ASSERT_TRUE(ended && *ended);
  std::string said;
  for (;;) {
    char buffer[512];
    const auto got = child_process::read_ready(child->err().get(), buffer, sizeof buffer);
    if (!got || got->bytes == 0) break;
    said.append(buffer, got->bytes);
  }
  child->reap();
  if ((*ended)->code == NO_MOUNT && !(*ended)->signaled)
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << said;
  EXPECT_EQ((*ended)->code, 7) << (*ended)->describe() << ": " << said;
  EXPECT_TRUE(said.starts_with(
      "Could not create transfer record: " + std::string(sqlite::DISK_FULL) + ": "))
      << said;
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{});
}

TEST_F(VerifiedDownload, ChosenDifficultiesPublishACutArchiveUnderItsOwnName) {
  const ShareItemGrant grant = grant_for(map);
  const auto hard = fetch(grant, std::vector<std::string>{"Hard.osu"});
  ASSERT_TRUE(hard) << hard.error();
  const auto& cut = std::get<VerifiedArchive>(*hard);
  const fs::path expected =
      fs::canonical(dir.path()) / subset_file_name(grant.title, grant.sha256, {"Hard.osu"});
  EXPECT_EQ(cut.path, expected.string());
  EXPECT_EQ(cut.sha256, digest::sha256_hex(test::read_file(expected)));
  EXPECT_NE(cut.sha256, map);
  const auto listed = archive::list_beatmap_difficulties(expected).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, "Hard.osu");
  // The full download is gone; only the cut archive stays.
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{expected.filename().string()});

  // Asked again, the cut archive is found by its difficulties: no second request.
  const auto gets = object_gets();
  EXPECT_TRUE(fetch(grant, std::vector<std::string>{"Hard.osu"}));
  EXPECT_EQ(object_gets(), gets);

  // Every difficulty chosen: the download itself is published under the chosen name.
  const auto both = fetch(grant, std::vector<std::string>{"Hard.osu", "Easy.osu"});
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(test::read_file(std::get<VerifiedArchive>(*both).path), service.content(map)->bytes);
  EXPECT_NE(std::get<VerifiedArchive>(*both).path.find("-selected-"), std::string::npos);
}

TEST_F(VerifiedDownload, AChoiceOnASkinOrAnEmptyChoiceFailsAfterVerifying) {
  const auto on_skin = fetch(grant_for(skin), std::vector<std::string>{"Hard.osu"});
  ASSERT_FALSE(on_skin);
  EXPECT_EQ(on_skin.error(), "Difficulty selection is supported only for beatmaps");
  const auto empty = fetch(grant_for(map), std::vector<std::string>{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Select at least one difficulty");
  EXPECT_EQ(object_gets(), 2u);
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{});
  for (const auto& row : rows()) EXPECT_EQ(row.status, "Failed");
}

// A folder gets what it lacks whatever the library holds; only a valid copy already in the
// folder spares the download, and says so.
TEST_F(VerifiedDownload, ABeatmapTheLibraryHoldsIsFetchedAndACopyInTheFolderIsNot) {
  const fs::path stable = library.make_dir("stable");
  index_set(library::register_installation(stable.string(), "stable", "S").value().id,
            stable / "Songs" / "1 Set");
  const auto fetched = fetch(grant_for(map));
  ASSERT_TRUE(fetched) << fetched.error();
  const auto& written = std::get<VerifiedArchive>(*fetched);
  EXPECT_FALSE(written.already_in_folder);
  ASSERT_TRUE(written.task_id);
  EXPECT_EQ(test::read_file(written.path), service.content(map)->bytes);
  EXPECT_EQ(object_gets(), 1u);
  ASSERT_EQ(rows().size(), 1u);

  const auto again = fetch(grant_for(map));
  ASSERT_TRUE(again) << again.error();
  const auto& found = std::get<VerifiedArchive>(*again);
  EXPECT_TRUE(found.already_in_folder);
  EXPECT_EQ(found.task_id, std::nullopt);
  EXPECT_EQ(found.path, written.path);
  EXPECT_EQ(object_gets(), 1u);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(VerifiedDownload, IdenticalRequestsShareOneTransfer) {
  service.steer(routes::STORAGE_GET, {.delay = 400ms, .times = 1});
  auto first = std::async(std::launch::async, [&] { return fetch(grant_for(map)); });
  std::this_thread::sleep_for(100ms);
  auto second = std::async(std::launch::async, [&] { return fetch(grant_for(map)); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(object_gets(), 1u);
  EXPECT_EQ(rows().size(), 1u);
}

}  // namespace
}  // namespace quarn::share_download
