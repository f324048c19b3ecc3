#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "indexer_text.hpp"
#include "quarn/common/beneath.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/runtime.hpp"
#include "quarn/common/text.hpp"
#include "quarn/common/walker.hpp"
#include "quarn/library/indexer.hpp"

namespace quarn::indexer {
namespace {

namespace fs = std::filesystem;

// Set folders are walked and files read this many at a time at most; a short list stays on
// the calling thread alone.
constexpr std::size_t MAX_WORKERS = 16;
constexpr std::size_t ITEMS_PER_WORKER = 32;

std::size_t worker_count(std::size_t items) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(items / ITEMS_PER_WORKER, 1, std::min(cores, MAX_WORKERS));
}

bool has_osu_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return text::ascii_iequals(name.substr(dot + 1), "osu");
}

// Gone from the tree, as opposed to present but unreadable.
bool vanished(const detail::ScanRoot& root, const std::string& path) {
  struct stat st {};
  const int error = root.beneath() ? files::stat_beneath(root.fd, root.relative(path), st)
                                   : (::lstat(path.c_str(), &st) == 0 ? 0 : errno);
  return error == ENOENT || error == ENOTDIR;
}

Result<FileFingerprint> fingerprint_of(const detail::ScanRoot& root, const std::string& path) {
  if (root.beneath()) return FileFingerprint::read_beneath(root.fd, root.relative(path));
  return FileFingerprint::read(path);
}

// The path itself or one of its parent folders is in the set.
bool at_or_below_any(std::string_view path, const PathSet& folders) {
  for (std::string_view prefix = path;;) {
    if (folders.contains(prefix)) return true;
    const std::size_t slash = prefix.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    prefix = prefix.substr(0, slash);
  }
}

// The previous paths at or below a folder the walk could not read keep their records: the
// folder may only be unreadable for the moment. They get no fingerprint, so they are read
// again once the folder can be read.
void keep_previous_below(const PathSet& unreadable, const FingerprintMap& previous, PathSet& seen) {
  if (unreadable.empty()) return;
  for (const auto& [path, fingerprint] : previous) {
    if (at_or_below_any(path, unreadable)) seen.insert(path);
  }
}

// A .osu file the walk found, with the fingerprint taken when it was found.
struct Found {
  std::string path;
  Result<FileFingerprint> first;
};

// What a walk of one part of the Songs folder found, in walk order.
struct WalkPart {
  std::vector<Found> found;
  // The folders that could not be read.
  std::vector<std::string> unreadable;
};

// What the walk of the whole Songs folder found, in walk order. The files stay in the parts
// that found them: gathering tens of thousands of them into one list would take the walk's
// thread a good while.
struct Walked {
  // One part per entry of the Songs folder; each stays where it is as the listing adds more.
  std::deque<WalkPart> parts;
  std::vector<Found*> found;
  std::vector<std::string> unreadable;
};

// Takes one entry of the walk: a .osu file with a UTF-8 path is kept with its fingerprint.
void take_entry(const walker::Entry& entry, WalkPart& part) {
  const std::string& path = entry.path.native();
  if (!entry.is_file() || !has_osu_extension(path)) return;
  // Paths cross JSON and reach other programs, so a name that is not UTF-8 is left out rather
  // than altered.
  if (!text::is_valid_utf8(path)) return;
  if (files::beyond_path_max(entry.path)) {
    part.found.push_back({path, fail(files::errno_text(ENAMETOOLONG))});
  } else if (entry.folder >= 0) {
    const char* name = path.c_str() + path.rfind('/') + 1;
    part.found.push_back({path, FileFingerprint::read(entry.folder, name)});
  } else {
    part.found.push_back({path, FileFingerprint::read(path)});
  }
}

walker::Walker walker_of(const detail::ScanRoot& root, const fs::path& folder,
                         walker::WalkOptions options) {
  if (!root.beneath()) return walker::Walker(folder, options);
  return walker::Walker(root.fd, root.relative(folder.native()), folder, options);
}

// Walks one folder directly below the Songs folder, which the listing already counted; a link
// put in its place meanwhile is not followed. Stops once the shared count passes the limit.
void walk_set_folder(const detail::ScanRoot& root, const fs::path& folder,
                     std::atomic<std::size_t>& entries, std::size_t max_entries, WalkPart& part) {
  walker::Walker walk = walker_of(root, folder, {.max_depth = std::nullopt, .follow_start = false});
  bool start = true;
  while (auto step = walk.next()) {
    if (!start && entries.fetch_add(1, std::memory_order_relaxed) >= max_entries) return;
    start = false;
    if (!*step) {
      part.unreadable.push_back(step->error().path.native());
      continue;
    }
    take_entry(step->value(), part);
  }
}

// A few set folders listed one after another, each with the part its walk fills; handed to the
// workers together, so that waking a worker is paid for once for all of them.
using FolderGroup = std::vector<std::pair<fs::path, WalkPart*>>;
constexpr std::size_t FOLDERS_PER_GROUP = 8;

// The groups of set folders listed and not yet taken. Workers take them while the listing goes
// on: listing a Songs folder of thousands of sets takes a while of its own.
class ListedFolders {
 public:
  void add(FolderGroup group) {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(std::move(group));
    }
    ready_.notify_one();
  }
  // No folder is added any more; with `abandon`, none is taken any more either.
  void close(bool abandon = false) {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
      if (abandon) queue_.clear();
    }
    ready_.notify_all();
  }
  // The next group, once there is one; none once the list is closed and taken.
  std::optional<FolderGroup> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    auto next = std::move(queue_.front());
    queue_.pop_front();
    return next;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<FolderGroup> queue_;
  bool closed_ = false;
};

// The walk of the whole Songs folder in its depth-first, byte-wise order. The set folders are
// walked several at a time: listing thousands of small folders is what a warm scan spends most
// of its time on.
Status walk_songs(const detail::ScanRoot& root, const fs::path& songs,
                  const SongsScanLimits& limits, Walked& out) {
  struct stat st {};
  const bool folder = root.beneath() ? ::fstat(root.fd, &st) == 0 && S_ISDIR(st.st_mode)
                                     : files::is_directory(songs);
  if (!folder) return fail("Beatmap folder is unavailable: " + songs.string());
  const auto too_many = [&] {
    return fail("Beatmap scan exceeded the " + std::to_string(limits.max_entries) +
                " entry safety limit");
  };
  std::atomic<std::size_t> entries{0};
  ListedFolders listed;
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto walk_listed = [&] {
    try {
      while (auto group = listed.take()) {
        for (auto& [folder, part] : *group) {
          walk_set_folder(root, folder, entries, limits.max_entries, *part);
        }
      }
    } catch (...) {
      const std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      listed.close(true);
    }
  };
  // Workers join as the folders listed call for them; a short list stays on this thread alone.
  std::vector<std::jthread> workers;
  const std::size_t most = worker_count(std::numeric_limits<std::size_t>::max());
  std::size_t folders = 0;
  // However the listing ends, the workers take no more folders and are gone when it returns.
  struct Stop {
    ListedFolders& listed;
    std::vector<std::jthread>& workers;
    ~Stop() {
      listed.close(true);
      workers.clear();
    }
  } stop{listed, workers};
  // Each entry of the Songs folder becomes one part, walked on its own and joined in order.
  std::deque<WalkPart>& parts = out.parts;
  walker::Walker listing = walker_of(root, songs, {.max_depth = 1});
  FolderGroup group;
  while (auto step = listing.next()) {
    if (entries.fetch_add(1, std::memory_order_relaxed) >= limits.max_entries) return too_many();
    if (!*step) {
      const walker::WalkError& error = step->error();
      if (error.path == songs) return fail("Could not read beatmap library", error.describe());
      if (!detail::is_hidden(error.path))
        parts.emplace_back().unreadable.push_back(error.path.native());
      continue;
    }
    walker::Entry& entry = step->value();
    if (entry.depth == 0 || detail::is_hidden(entry.path)) continue;
    if (entry.is_directory()) {
      group.emplace_back(std::move(entry.path), &parts.emplace_back());
      if (group.size() == FOLDERS_PER_GROUP) listed.add(std::exchange(group, {}));
      const std::size_t wanted = std::clamp<std::size_t>(++folders / ITEMS_PER_WORKER, 1, most);
      if (workers.size() + 1 < wanted) workers.emplace_back(walk_listed);
    } else {
      take_entry(entry, parts.emplace_back());
    }
  }
  if (!group.empty()) listed.add(std::move(group));
  listed.close();
  walk_listed();
  workers.clear();
  if (failure) std::rethrow_exception(failure);
  if (entries.load() > limits.max_entries) return too_many();
  std::size_t found = 0;
  for (const auto& part : parts) found += part.found.size();
  out.found.reserve(found);
  for (auto& part : parts) {
    for (auto& file : part.found) out.found.push_back(&file);
    for (auto& folder : part.unreadable) out.unreadable.push_back(std::move(folder));
  }
  return ok();
}

// One file to read: its path and the fingerprint taken when the walk found it, both held by
// the walk's list.
struct Pending {
  std::string& path;
  FileFingerprint& first;
};

// What became of a file given to the reader.
enum class ReadOutcome : unsigned char {
  // Not read, or changed while it was read: the stored record stays.
  none,
  // Read, and unchanged while it was read: its record is in.
  read,
  // Gone from the tree, so its stored record goes too.
  gone,
};

// Files are read a batch at a time, so that their digests are taken together; a batch ends
// after this many files or bytes, so that the batches share out the work among the workers.
// The files are read in small chunks, so a batch's size no longer bounds what a worker holds;
// a longer batch leaves the lanes idle less often at its end.
constexpr std::size_t BATCH_FILES = 128;
constexpr std::uint64_t BATCH_BYTES = 16 * 1024 * 1024;

// The batches of a list of files of the given sizes, as [begin, end) index ranges in order.
std::vector<std::pair<std::size_t, std::size_t>> batches_of(std::size_t count,
                                                            const auto& size_of) {
  std::vector<std::pair<std::size_t, std::size_t>> batches;
  for (std::size_t begin = 0; begin < count;) {
    std::size_t end = begin;
    std::uint64_t bytes = 0;
    while (end < count && end - begin < BATCH_FILES && bytes < BATCH_BYTES) {
      bytes += size_of(end);
      ++end;
    }
    batches.emplace_back(begin, end);
    begin = end;
  }
  return batches;
}

// The read buffers of one list's batches, handed from batch to batch: a fresh buffer for every
// batch would be paid for again in page faults and would not be in the cache. They go with the
// list.
class ReadBuffers {
 public:
  std::string take() {
    const std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    std::string buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  void give(std::string buffer) {
    const std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> free_;
};

// Reads every file of a list on the workers, a batch at a time; `take` gets each file's index
// and the reader's result, on the worker that read it.
void read_in_batches(const detail::ScanRoot& root, std::size_t count, const auto& path_of,
                     const auto& size_of, const auto& take) {
  const auto batches = batches_of(count, size_of);
  ReadBuffers buffers;
  runtime::parallel_for(batches.size(), std::min(batches.size(), worker_count(count)),
                        [&](std::size_t b) {
                          const auto [begin, end] = batches[b];
                          std::vector<fs::path> paths;
                          paths.reserve(end - begin);
                          for (std::size_t i = begin; i < end; ++i) paths.emplace_back(path_of(i));
                          std::string buffer = buffers.take();
                          auto read = detail::parse_osu_files(root, paths, buffer);
                          buffers.give(std::move(buffer));
                          for (std::size_t i = begin; i < end; ++i) {
                            take(i, std::move(read[i - begin]));
                          }
                        });
}

ReadOutcome outcome_of(const detail::ScanRoot& root, const Pending& pending,
                       const Result<LocalBeatmapMeta>& meta) {
  const auto gone_or_none = [&] {
    return vanished(root, pending.path) ? ReadOutcome::gone : ReadOutcome::none;
  };
  if (!meta) return gone_or_none();
  auto second = fingerprint_of(root, pending.path);
  if (!second) return gone_or_none();
  // Being rewritten: keep the stored record and read the file again next time.
  if (*second != pending.first) return ReadOutcome::none;
  return ReadOutcome::read;
}

// Records are moved into the scan's list this many at a time on each worker.
constexpr std::size_t RECORDS_PER_MOVE = 2048;

// The previous fingerprints are the ones given, or else read by `load` beside the walk, which
// does not need them; a failure to read them is the scan's before any of the walk's own.
Result<SongsScan> scan_incremental(const detail::ScanRoot& root, const fs::path& songs,
                                   const FingerprintMap* given, const PreviousFingerprints* load,
                                   const SongsScanLimits& limits) {
  std::optional<Result<FingerprintMap>> loaded;
  std::future<void> reading;
  if (given == nullptr) reading = std::async(std::launch::async, [&] { loaded = (*load)(); });
  Walked walked;
  const Status walk = walk_songs(root, songs, limits, walked);
  if (reading.valid()) {
    reading.get();
    if (!*loaded) return fail(std::move(*loaded).error());
    given = &**loaded;
  }
  const FingerprintMap& previous = *given;
  QUARN_TRY_STATUS(walk);

  // Which files need reading depends only on the walk and the stored fingerprints, so the
  // seen set is filled on a helper while the workers read; its insertions keep their order. The
  // fingerprints of the files read are put in beside it, and taken out again for those that do
  // not count once they are read.
  std::vector<Pending> pending;
  std::vector<bool> kept(walked.found.size(), false);
  for (std::size_t i = 0; i < walked.found.size(); ++i) {
    auto& [path, first] = *walked.found[i];
    if (!first) continue;
    if (first->file_identity) {
      if (const auto it = previous.find(path); it != previous.end() && it->second == *first) {
        kept[i] = true;
        continue;
      }
    }
    pending.push_back({path, *first});
  }

  SongsScan scan;
  auto seen = std::async(std::launch::async, [&] {
    scan.seen_paths.reserve(walked.found.size());
    scan.fingerprints.reserve(walked.found.size());
    for (std::size_t i = 0; i < walked.found.size(); ++i) {
      auto& [path, first] = *walked.found[i];
      // A file that is gone is no longer seen, so its stored record goes; one that is there but
      // cannot be fingerprinted keeps its record.
      if (!first) {
        if (!vanished(root, path)) scan.seen_paths.insert(std::move(path));
        continue;
      }
      scan.seen_paths.insert(path);
      // Only files that are not read are moved from; the workers read the others' paths.
      if (kept[i]) {
        scan.fingerprints.emplace(std::move(path), std::move(*first));
      } else {
        scan.fingerprints.emplace(path, *first);
      }
    }
    const PathSet unreadable(walked.unreadable.begin(), walked.unreadable.end());
    keep_previous_below(unreadable, previous, scan.seen_paths);
  });

  // The list is made on a helper while the workers read: made on one thread before the reading,
  // a large library's list would hold it up while the list's fresh memory is faulted in. A record
  // read once the list is made goes straight into it; one read before is kept by its worker.
  std::vector<ReadOutcome> outcomes(pending.size(), ReadOutcome::none);
  std::vector<std::unique_ptr<LocalBeatmapMeta>> held(pending.size());
  std::atomic<bool> listed{false};
  auto list = std::async(std::launch::async, [&] {
    scan.records.resize(pending.size());
    listed.store(true, std::memory_order_release);
  });
  read_in_batches(
      root, pending.size(), [&](std::size_t i) -> const std::string& { return pending[i].path; },
      [&](std::size_t i) { return pending[i].first.size; },
      [&](std::size_t i, Result<LocalBeatmapMeta> meta) {
        outcomes[i] = outcome_of(root, pending[i], meta);
        if (outcomes[i] != ReadOutcome::read) return;
        if (listed.load(std::memory_order_acquire)) {
          scan.records[i] = std::move(*meta);
        } else {
          held[i] = std::make_unique<LocalBeatmapMeta>(std::move(*meta));
        }
      });
  seen.get();
  list.get();
  if (std::any_of(held.begin(), held.end(), [](const auto& record) { return record != nullptr; })) {
    const std::size_t moves = (pending.size() + RECORDS_PER_MOVE - 1) / RECORDS_PER_MOVE;
    runtime::parallel_for(moves, worker_count(pending.size()), [&](std::size_t move) {
      const std::size_t end = std::min(pending.size(), (move + 1) * RECORDS_PER_MOVE);
      for (std::size_t i = move * RECORDS_PER_MOVE; i < end; ++i) {
        if (!held[i]) continue;
        scan.records[i] = std::move(*held[i]);
        held[i].reset();
      }
    });
  }
  // The records that count close up in walk order.
  std::size_t records = 0;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (outcomes[i] == ReadOutcome::read) {
      if (records != i) scan.records[records] = std::move(scan.records[i]);
      ++records;
      continue;
    }
    if (outcomes[i] == ReadOutcome::gone) scan.seen_paths.erase(pending[i].path);
    scan.fingerprints.erase(pending[i].path);
  }
  scan.records.resize(records);
  // The walk's paths, tens of thousands of small allocations, are freed off the scan's way.
  runtime::TaskPool::shared().spawn([done = std::make_shared<Walked>(std::move(walked))] {});
  return scan;
}

}  // namespace

Result<SongsScan> scan_local_songs_incremental(const fs::path& songs,
                                               const FingerprintMap& previous,
                                               const SongsScanLimits& limits) {
  return scan_incremental({}, songs, &previous, nullptr, limits);
}

Result<SongsScan> scan_local_songs_incremental(const files::OpenedFolder& songs,
                                               const FingerprintMap& previous,
                                               const SongsScanLimits& limits) {
  return scan_incremental(detail::ScanRoot::of(songs), songs.path, &previous, nullptr, limits);
}

Result<SongsScan> scan_local_songs_reading_previous(const files::OpenedFolder& songs,
                                                    const PreviousFingerprints& previous,
                                                    const SongsScanLimits& limits) {
  return scan_incremental(detail::ScanRoot::of(songs), songs.path, nullptr, &previous, limits);
}

Result<std::vector<LocalBeatmapMeta>> scan_local_songs_checked(const fs::path& songs,
                                                               const SongsScanLimits& limits) {
  Walked walked;
  QUARN_TRY_STATUS(walk_songs({}, songs, limits, walked));
  std::vector<std::optional<LocalBeatmapMeta>> read(walked.found.size());
  read_in_batches(
      {}, walked.found.size(),
      [&](std::size_t i) -> const std::string& { return walked.found[i]->path; },
      [&](std::size_t i) {
        const auto& first = walked.found[i]->first;
        return first ? first->size : 0;
      },
      [&](std::size_t i, Result<LocalBeatmapMeta> meta) {
        if (meta) read[i] = std::move(*meta);
      });
  std::vector<LocalBeatmapMeta> records;
  for (auto& meta : read) {
    if (meta) records.push_back(std::move(*meta));
  }
  return records;
}

std::vector<LocalBeatmapMeta> scan_local_songs_directory(const fs::path& songs) {
  auto records = scan_local_songs_checked(songs);
  return records ? std::move(*records) : std::vector<LocalBeatmapMeta>{};
}

}  // namespace quarn::indexer
