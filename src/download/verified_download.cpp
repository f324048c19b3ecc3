#include "quarn/download/verified_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "quarn/archive/difficulties.hpp"
#include "quarn/archive/files_io.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/common/beneath.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/service_call.hpp"
#include "quarn/common/sqlite.hpp"
#include "quarn/common/test_switches.hpp"
#include "quarn/common/text.hpp"
#include "quarn/download/file_names.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/download/share_client.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/transfer_limits.hpp"

namespace quarn::share_download {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view INVALID_GRANT = "Invalid item grant";
constexpr std::string_view STATE_UNREADABLE = "Could not read transfer state";
constexpr std::string_view STREAM_FAILED = "Download stream failed";

Error cancelled() {
  return Error(std::string(DOWNLOAD_CANCELLED), ErrorKind::cancelled);
}

// The digest of a file already at the destination that may stand for this download, or none.
// It is opened by its name in the opened folder, without following a link, and everything is
// read from that one descriptor. With chosen difficulties the file is the cut archive, so its
// .osu entries are compared with the grant's MD5s rather than its digest with the grant's.
std::optional<std::string> reusable(const files::OpenedFolder& folder, const fs::path& name,
                                    const ShareItemGrant& grant,
                                    const std::optional<std::vector<std::string>>& selection) {
  const files::Fd held(
      ::openat(folder.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!held) return std::nullopt;
  struct stat st {};
  if (::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto kind =
      grant.content_type == "beatmap" ? archive::ArchiveKind::beatmap : archive::ArchiveKind::skin;
  auto valid = archive::validate_open_file(held.get(), kind);
  if (!valid) return std::nullopt;
  if (selection && !selection->empty()) {
    if (kind != archive::ArchiveKind::beatmap) return std::nullopt;
    // The listing reads the very file validated, through its descriptor.
    auto listed = archive::list_open_beatmap_difficulties(held.get());
    if (!listed || grant.difficulties.empty()) return std::nullopt;
    std::map<std::string, std::string> md5_of;
    for (const auto& d : *listed) md5_of.emplace(text::ascii_lower(d.path), d.md5);
    for (const auto& chosen : *selection) {
      const auto granted = std::find_if(
          grant.difficulties.begin(), grant.difficulties.end(),
          [&](const ShareDifficulty& d) { return text::ascii_iequals(d.path, chosen); });
      if (granted == grant.difficulties.end() || !granted->md5) return std::nullopt;
      const auto found = md5_of.find(text::ascii_lower(chosen));
      if (found == md5_of.end() || !text::ascii_iequals(*granted->md5, found->second))
        return std::nullopt;
    }
    return valid->sha256;
  }
  if (!text::ascii_iequals(valid->sha256, grant.sha256)) return std::nullopt;
  return valid->sha256;
}

std::chrono::milliseconds speed_floor_window() {
  return test_build::speed_floor_window(SPEED_FLOOR_WINDOW);
}

// Whether the link keeps up the least speed a download may have: on average
// SPEED_FLOOR_BYTES_PER_SECOND over the last window of the link's own time, counted from the
// request, the head's bytes included. It judges only once the head is in: before that the head
// limit does, so a head that drips fails as one that never came. The receive loop reports what
// arrives and when the rate limiter holds it back; the watch asks.
class SpeedFloor {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SpeedFloor(std::chrono::milliseconds window)
      : window_(window),
        least_(SPEED_FLOOR_BYTES_PER_SECOND * static_cast<std::uint64_t>(window.count()) / 1000),
        step_(std::max<Clock::duration>(window / SAMPLES, std::chrono::milliseconds(1))) {}

  void start() {
    std::lock_guard lock(mutex_);
    start_ = Clock::now();
    samples_.push_back({Clock::duration::zero(), 0});
  }
  void head_in(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    bytes_ += bytes;
    judging_ = true;
  }
  void arrived(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    bytes_ += bytes;
  }
  // Around a wait of the rate limiter.
  void hold() {
    std::lock_guard lock(mutex_);
    held_since_ = Clock::now();
  }
  void release() {
    std::lock_guard lock(mutex_);
    if (held_since_) held_ += Clock::now() - *std::exchange(held_since_, std::nullopt);
  }

  // True once the bytes of the last window of link time are fewer than the floor asks.
  bool too_slow() {
    std::lock_guard lock(mutex_);
    if (samples_.empty()) return false;
    const auto now = Clock::now();
    const auto link = now - start_ - held_ - (held_since_ ? now - *held_since_ : Clock::duration{});
    if (link - samples_.back().link >= step_) samples_.push_back({link, bytes_});
    if (!judging_ || link < window_) return false;
    // The window begins at the latest sample at least a window old, so it is never shorter
    // than a window (at most a step longer).
    while (samples_.size() > 1 && link - samples_[1].link >= window_) samples_.pop_front();
    return bytes_ - samples_.front().bytes < least_;
  }

 private:
  static constexpr int SAMPLES = 64;
  struct Sample {
    Clock::duration link;
    std::uint64_t bytes;
  };

  const std::chrono::milliseconds window_;
  const std::uint64_t least_;
  const Clock::duration step_;
  std::mutex mutex_;
  bool judging_ = false;
  Clock::time_point start_{};
  Clock::duration held_{};
  std::optional<Clock::time_point> held_since_;
  std::uint64_t bytes_ = 0;
  std::deque<Sample> samples_;
};

// Reads the transfer's row for a cancellation every CANCEL_POLL and stops the transfer when it
// finds one (or cannot read the row), so that a stalled link or a long rate-limiter wait is
// cut short as quickly as a flowing one. A stop of the caller's own task counts as a
// cancellation too. It also stops a transfer whose link falls below the speed floor.
class CancelWatch {
 public:
  CancelWatch(queue::TransferRow& row, SpeedFloor& floor, std::stop_token outer)
      : row_(row),
        floor_(floor),
        outer_(std::move(outer), [this] { stop_with(cancelled()); }),
        thread_([this](std::stop_token own) { run(own); }) {}
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  std::stop_token token() const { return source_.get_token(); }

  // Why the transfer was stopped, once it was.
  Error reason() const {
    std::lock_guard lock(mutex_);
    return reason_.value_or(cancelled());
  }

 private:
  void stop_with(Error why) {
    {
      std::lock_guard lock(mutex_);
      if (!reason_) reason_ = std::move(why);
    }
    source_.request_stop();
  }

  void run(std::stop_token own) {
    std::mutex sleep_mutex;
    std::condition_variable_any sleep;
    while (!own.stop_requested() && !source_.stop_requested()) {
      {
        std::unique_lock lock(sleep_mutex);
        if (sleep.wait_for(lock, own, CANCEL_POLL, [] { return false; })) return;
      }
      if (own.stop_requested()) return;
      if (floor_.too_slow()) return stop_with(Error(std::string(STREAM_FAILED)));
      const auto state = row_.is_cancelled();
      if (!state) return stop_with(Error(std::string(STATE_UNREADABLE)));
      if (*state) return stop_with(cancelled());
    }
  }

  queue::TransferRow& row_;
  SpeedFloor& floor_;
  std::stop_source source_;
  mutable std::mutex mutex_;
  std::optional<Error> reason_;
  std::stop_callback<std::function<void()>> outer_;
  std::jthread thread_;  // last: it reads the members above
};

// Writes the received count to the transfer's row on its own thread. A write may wait for
// another connection's lock, far longer than receiving the half mebibyte between two reports,
// so the receive loop only hands the latest count over. A count handed over while a write is under
// way replaces any earlier one still waiting, so every count written is still at least a
// step past the one before it.
class ProgressWriter {
 public:
  explicit ProgressWriter(queue::TransferRow& row)
      : row_(row), thread_([this](std::stop_token own) { run(own); }) {}
  ProgressWriter(const ProgressWriter&) = delete;
  ProgressWriter& operator=(const ProgressWriter&) = delete;
  // Whatever is still waiting is dropped: the transfer has failed or been stopped.
  ~ProgressWriter() {
    thread_.request_stop();
    wake_.notify_all();
  }

  // Hands the count over; fails when an earlier write failed.
  Status post(std::uint64_t received) {
    {
      std::lock_guard lock(mutex_);
      if (failed_) return fail(std::string(PROGRESS_UNSAVED));
      waiting_ = received;
    }
    wake_.notify_all();
    return ok();
  }

  // Waits until every count handed over is in the row.
  Status drain() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return failed_ || (!waiting_ && !writing_); });
    if (failed_) return fail(std::string(PROGRESS_UNSAVED));
    return ok();
  }

 private:
  static constexpr std::string_view PROGRESS_UNSAVED = "Could not save transfer progress";

  void run(std::stop_token own) {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, own, [this] { return waiting_.has_value(); });
      if (own.stop_requested()) return;
      const std::uint64_t count = *std::exchange(waiting_, std::nullopt);
      writing_ = true;
      lock.unlock();
      const bool written = row_.mark_progress(count).has_value();
      lock.lock();
      writing_ = false;
      if (!written) failed_ = true;
      done_.notify_all();
      if (failed_) return;
    }
  }

  queue::TransferRow& row_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable_any done_;
  std::optional<std::uint64_t> waiting_;
  bool writing_ = false;
  bool failed_ = false;
  std::jthread thread_;  // last: it reads the members above
};

Status check_not_cancelled(queue::TransferRow& row) {
  const auto state = row.is_cancelled();
  if (!state) return fail(std::string(STATE_UNREADABLE));
  if (*state) return fail(cancelled());
  return ok();
}

struct Owned {
  const ShareItemGrant& grant;
  const url::Url& address;
  // Opened once: the download is made and published beneath it, whatever its path names later.
  const files::OpenedFolder& opened;
  const fs::path& folder;
  const fs::path& final_path;
  const std::optional<std::vector<std::string>>& selection;
  TransferOwnerGuard& guard;
  std::stop_token stop;
};

// The owner's work once its row exists: receive, verify, cut, publish.
Result<VerifiedArchive> receive_and_publish(const Owned& job, const queue::QueueManager& queue,
                                            std::int64_t id,
                                            transfer_limits::RateLimiter& limiter) {
  const ShareItemGrant& grant = job.grant;
  const std::uint64_t max_size = limit(grant.content_type).value_or(0);
  auto opened = queue.open_row(id);
  if (!opened || !opened->mark_progress(0)) return fail("Could not start transfer record");
  queue::TransferRow& row = *opened;
  QUARN_TRY(const http::Client http_client, download_client());

  std::optional<TempArchive> temp;
  std::optional<Error> failure;
  digest::Sha256 hasher;
  std::uint64_t received = 0;
  // The disk starts on the archive while it arrives, so that the flush at its end mostly finds
  // it written.
  files::Writeback writeback;
  std::uint64_t reported = 0;
  std::chrono::steady_clock::time_point reported_at;
  {
    ProgressWriter progress(row);
    SpeedFloor floor(speed_floor_window());
    CancelWatch watch(row, floor, job.stop);
    const http::HeadHandler on_head = [&](const http::Head& head) {
      if (head.status < 200 || head.status > 299) {
        failure = Error(service::status_message("Item download failed", head.status));
        return false;
      }
      if (head.content_length && *head.content_length != grant.file_size) {
        failure = Error("Download byte count did not match the grant");
        return false;
      }
      auto made = create_temp_archive(job.opened, grant.sha256, grant.content_type);
      if (!made) {
        failure = made.error();
        return false;
      }
      job.guard.temp_files()->add(job.opened, made->path.filename());
      temp = std::move(*made);
      floor.head_in(head.bytes);
      reported_at = std::chrono::steady_clock::now();
      return true;
    };
    const http::ChunkHandler on_chunk = [&](std::string_view chunk) -> Status {
      auto refuse = [&](Error why) -> Status {
        failure = why;
        return fail(std::move(why));
      };
      if (chunk.size() > std::numeric_limits<std::uint64_t>::max() - received)
        return refuse(Error("Download size overflow"));
      received += chunk.size();
      floor.arrived(chunk.size());
      if (received > grant.file_size || received > max_size)
        return refuse(Error("Download exceeds its allowed size"));
      floor.hold();
      const bool let_through = limiter.wait_for_chunk(chunk.size(), watch.token());
      floor.release();
      if (!let_through) return refuse(watch.reason());
      hasher.update(chunk);
      if (auto written = files::write_all(temp->file.get(), {chunk.data(), chunk.size()});
          !written) {
        return refuse(written.error());
      }
      writeback.after(temp->file.get(), received, received == grant.file_size);
      const auto now = std::chrono::steady_clock::now();
      if (received - reported >= PROGRESS_STEP || received == grant.file_size ||
          now - reported_at >= PROGRESS_INTERVAL) {
        if (auto posted = progress.post(received); !posted) return refuse(posted.error());
        reported = received;
        reported_at = now;
      }
      return ok();
    };
    const http::Request get{.method = "GET", .url = job.address.href()};
    floor.start();
    const auto streamed = http_client.stream(get, on_head, on_chunk, watch.token());
    if (failure) return fail(*failure);
    if (!streamed) {
      switch (streamed.error().kind) {
        case http::Fault::stopped:
          return fail(watch.reason());
        case http::Fault::send:
          return fail("Could not download selected item");
        default:
          return fail(std::string(STREAM_FAILED));
      }
    }
    if (!temp) return fail("Could not download selected item");
    QUARN_TRY_STATUS(progress.drain());
  }

  // The file stays open until it is published: its descriptor holds the lock that tells a
  // sweep it is still this download's. Its flush and its checks are independent (the checks
  // read the bytes back from the page cache), so they run side by side; both end before
  // anything is published, and a failed flush is reported ahead of any check's failure, as when
  // it came first.
  Status flushed = ok();
  std::jthread flusher([&] {
    if (::fsync(temp->file.get()) != 0) flushed = fail(files::last_error_text());
  });
  files::Fd written;
  auto checked = [&]() -> Result<archive::ValidatedFile> {
    if (!row.mark_verifying()) return fail("Could not update transfer state");
    std::string sha256 = hasher.finish();
    if (received != grant.file_size || sha256 != text::ascii_lower(grant.sha256))
      return fail("Downloaded content failed size or SHA-256 verification");
    // The file validated is the one written, read by its name in the folder it was made in.
    written = files::Fd(::openat(job.opened.fd.get(), temp->path.filename().c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!written) return fail(files::last_error_text());
    // The file was made exclusively and every byte of it hashed as it went out through the
    // descriptor still held, so the check takes that digest rather than hashing it again.
    QUARN_TRY(
        archive::ValidatedFile valid,
        archive::validate_open_file(written.get(),
                                    grant.content_type == "beatmap" ? archive::ArchiveKind::beatmap
                                                                    : archive::ArchiveKind::skin,
                                    {.descriptor = temp->file.get(), .sha256 = std::move(sha256)}));
    if (valid.sha256 != text::ascii_lower(grant.sha256) || valid.size != grant.file_size)
      return fail("Archive validation did not match the granted item");
    return valid;
  }();
  flusher.join();
  QUARN_TRY_STATUS(flushed);
  QUARN_TRY(const archive::ValidatedFile valid, std::move(checked));

  std::string chosen = temp->path.filename().string();
  std::string chosen_sha256 = valid.sha256;
  files::Fd subset_lock;  // a cut's, until it is published
  if (job.selection) {
    const auto& wanted = *job.selection;
    if (grant.content_type != "beatmap")
      return fail("Difficulty selection is supported only for beatmaps");
    if (wanted.empty()) return fail("Select at least one difficulty");
    QUARN_TRY(const auto listed, archive::list_open_beatmap_difficulties(written.get()));
    const bool everything =
        wanted.size() == listed.size() &&
        std::all_of(listed.begin(), listed.end(), [&](const archive::BeatmapDifficulty& d) {
          return std::find(wanted.begin(), wanted.end(), d.path) != wanted.end();
        });
    if (!everything) {
      // Cut from the file verified, through its descriptor, into a new name in the folder
      // opened; the cut is validated through its own descriptor.
      const std::string subset = subset_temp_name(grant.sha256);
      QUARN_TRY(subset_lock,
                archive::package_selected_difficulties(written.get(), job.opened, subset, wanted));
      job.guard.temp_files()->add(job.opened, subset);
      QUARN_TRY(const archive::ValidatedFile cut,
                archive::validate_open_file(subset_lock.get(), archive::ArchiveKind::beatmap));
      // The list removes the cut when the transfer fails.
      if (cut.size == 0 || cut.size > archive::MAX_OSZ_SIZE)
        return fail("Selected subset exceeds allowed archive size");
      chosen = subset;
      chosen_sha256 = cut.sha256;
    }
  }

  QUARN_TRY_STATUS(check_not_cancelled(row));
  // Nothing already there is replaced: a taken name gives a numbered one.
  QUARN_TRY(const std::string published,
            publish_without_replacing(job.opened, chosen, job.final_path.filename().string(),
                                      grant.title, grant.sha256, grant.content_type));
  job.guard.temp_files()->forget(chosen);
  const bool all_removed = job.guard.temp_files()->delete_all();
  return VerifiedArchive{.path = text::decode_utf8_lossy((job.folder / published).string()),
                         .cleanup_warning = !all_removed,
                         .sha256 = std::move(chosen_sha256),
                         .task_id = id};
}

// What the grant must hold before anything is looked at or fetched.
Status check_grant(const ShareItemGrant& grant) {
  if (!digest::is_sha256_hex(grant.sha256) || grant.file_size == 0)
    return fail(std::string(INVALID_GRANT));
  QUARN_TRY(const std::uint64_t max_size, limit(grant.content_type));
  if (grant.file_size > max_size) return fail(std::string(INVALID_GRANT));
  if (!grant.download_url) return fail("Share response omitted a download grant");
  if (auto address = checked_download_url(*grant.download_url); !address)
    return fail(address.error());
  return ok();
}

TransferResult wait_for_owner(const TransferWaiter& waiter, const std::stop_token& stop) {
  // The owner always ends (its link has a connect, an idle and a head bound and a speed floor,
  // and it is cancellable),
  // and it always answers, so a waiter waits for as long as it takes.
  while (!stop.stop_requested()) {
    if (auto outcome = waiter.poll(250ms)) return *outcome;
  }
  return fail(cancelled());
}

}  // namespace

Result<http::Client> download_client() {
  return service::client({.total = std::chrono::milliseconds(0),
                          .connect = CONNECT_TIMEOUT,
                          .idle = IDLE_TIMEOUT,
                          .head = test_build::download_head_limit(HEAD_TIMEOUT)});
}

void record_import(const VerifiedArchive& staged, const Result<fs::path>& placed) {
  if (!staged.task_id) return;
  const auto queue = queue::QueueManager::create(queue::default_db_path());
  if (!queue) return;
  if (placed) {
    (void)queue->mark_destination(*staged.task_id, *placed);
  } else {
    (void)queue->mark_failed(*staged.task_id, placed.error().message());
  }
}

Result<files::OpenedFolder> open_existing_folder(const std::string& directory) {
  if (!files::is_directory(directory)) return fail(std::string(NO_FOLDER));
  return files::open_folder(fs::path(directory));
}

Result<DownloadOutcome> download_item(ShareItemGrant grant, std::string directory,
                                      std::optional<std::vector<std::string>> selection,
                                      std::stop_token stop) {
  QUARN_TRY_STATUS(check_grant(grant));
  QUARN_TRY(const files::OpenedFolder place, open_existing_folder(directory));
  return download_item(std::move(grant), place, std::move(selection), std::move(stop));
}

Result<DownloadOutcome> download_item(ShareItemGrant grant, const files::OpenedFolder& place,
                                      std::optional<std::vector<std::string>> selection,
                                      std::stop_token stop) {
  QUARN_TRY_STATUS(check_grant(grant));
  QUARN_TRY(const url::Url address, checked_download_url(*grant.download_url));
  const fs::path& folder = place.path;
  const bool subset = selection && !selection->empty();
  const fs::path name = subset ? subset_file_name(grant.title, grant.sha256, *selection)
                               : safe_filename(grant.title, grant.sha256, grant.content_type);
  const fs::path destination = folder / name;

  if (auto digest = reusable(place, name, grant, selection)) {
    return VerifiedArchive{.path = text::decode_utf8_lossy(destination.string()),
                           .cleanup_warning = false,
                           .sha256 = std::move(*digest),
                           .already_in_folder = true};
  }

  const fs::path& final_path = destination;
  auto registration = register_transfer(make_transfer_key(grant.sha256, selection, final_path));
  if (auto* waiter = std::get_if<TransferWaiter>(&registration))
    return wait_for_owner(*waiter, stop);
  auto& guard = std::get<TransferOwnerGuard>(registration);

  // Until the row exists a failure is the caller's alone: the guard tells waiters only that
  // the owner went away.
  QUARN_TRY(const auto limits, library::load_transfer_limits());
  QUARN_TRY(const auto limiter,
            transfer_limits::RateLimiter::shared(false, limits.download_bytes_per_second));
  auto opened = queue::QueueManager::create(queue::default_db_path());
  if (!opened) return fail("Could not initialize transfer history");
  const queue::QueueManager queue = std::move(*opened);
  // The row and its claim appear together, so no listing reports it interrupted meanwhile.
  auto row =
      queue.enqueue_claimed(grant.title, grant.sha256, address.href(), grant.file_size, final_path);
  if (!row) {
    // A full disk is the one cause the user can act on, so it is said as every call says it.
    if (sqlite::says_disk_full(row.error()))
      return fail("Could not create transfer record", row.error().message());
    return fail("Could not create transfer record");
  }
  const std::int64_t id = row->id;
  guard.attach_row(queue, id, std::move(row->claim));

  const Owned job{grant, address, place, folder, final_path, selection, guard, stop};
  auto published = receive_and_publish(job, queue, id, *limiter);
  TransferResult result = published ? TransferResult(DownloadOutcome(std::move(*published)))
                                    : TransferResult(fail(published.error()));
  if (result) {
    // A taken name gave a numbered one: the row names the file actually written.
    const auto* archive = std::get_if<VerifiedArchive>(&*result);
    if (archive && archive->path != text::decode_utf8_lossy(final_path.string()))
      (void)queue.mark_destination(id, fs::path(archive->path));
    (void)queue.mark_completed(id);
  } else {
    (void)guard.temp_files()->delete_all();
    const auto state = queue.is_cancelled(id);
    if (!(state && *state)) (void)queue.mark_failed(id, published.error().message());
  }
  guard.finish(result);
  return result;
}

}  // namespace quarn::share_download
