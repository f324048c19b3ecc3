#include "quarn/archive/extract.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "quarn/archive/files_io.hpp"
#include "quarn/common/beneath.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/runtime.hpp"

namespace quarn::zip {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t MAX_EXTRACT_THREADS = 4;
// One worker's output buffer; large writes keep the system calls few.
constexpr std::size_t WRITE_BUFFER = std::size_t{1} << 20;
constexpr std::size_t REREAD_BUFFER = std::size_t{1} << 20;
constexpr std::size_t NO_FAILURE = std::numeric_limits<std::size_t>::max();

// A planned file: the entry, where its bytes lie in the archive and where they go.
struct Job {
  Entry entry;
  Extent extent;
  fs::path file;
};

Result<files::Fd> open_placed(int root, const fs::path& path, int flags) {
  if (root != AT_FDCWD) return files::open_beneath(root, path, flags | O_NOFOLLOW);
  files::Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(files::last_error_text());
  return fd;
}

Status create_folders(int root, const fs::path& path) {
  if (root == AT_FDCWD) return files::create_folders(path);
  QUARN_TRY_STATUS(files::make_folders_beneath(root, path));
  return ok();
}

Status create_empty_file(int root, const fs::path& path) {
  // The modes a plain creation gives.
  if (root != AT_FDCWD) {
    QUARN_TRY_STATUS(files::create_file_beneath(root, path, O_WRONLY, 0666));
    return ok();
  }
  QUARN_TRY_STATUS(files::create_folders(path.parent_path()));
  const files::Fd out = files::create_new(files::FolderEntry::of(path), O_WRONLY, 0666);
  if (!out) return fail(files::last_error_text());
  return ok();
}

Status write_content(const Reader& reader, int root, const Job& job, const std::string& mismatch) {
  QUARN_TRY(EntryReader content, reader.open_entry(job.entry));
  QUARN_TRY(const files::Fd out, open_placed(root, job.file, O_WRONLY));
  const std::uint64_t declared = job.entry.uncompressed_size;
  // Room for one byte past the declared size, so that a longer content shows at once; left
  // unset, as every byte written is first read into it.
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(WRITE_BUFFER, declared + 1));
  const auto buffer = std::make_unique_for_overwrite<char[]>(size);
  std::uint64_t written = 0;
  // The disk starts on these bytes while the rest is written, so that the flush before the
  // files are placed mostly finds them there.
  files::Writeback writeback;
  std::size_t filled = 0;
  for (bool ended = false; !ended;) {
    QUARN_TRY(const std::size_t n, content.read(buffer.get() + filled, size - filled));
    ended = n == 0;
    filled += n;
    // Stop at once: an entry is never allowed to write more than it declared.
    if (written + filled > declared) return fail(mismatch);
    // Whole buffers are written, so that each write is large.
    if (filled < size && !ended) continue;
    QUARN_TRY_STATUS(files::write_all(out.get(), {buffer.get(), filled}));
    written += filled;
    filled = 0;
    writeback.after(out.get(), written, ended);
  }
  if (written != declared) return fail(mismatch);
  return ok();
}

// The second reading of the archive, trailing the workers: bytes below the start of the first
// file (in file order) not written yet are never read by the extraction again.
class Rereader {
 public:
  Rereader(int fd, const std::vector<Job>& jobs, Sink sink) : fd_(fd), sink_(std::move(sink)) {
    order_.resize(jobs.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
      return jobs[a].extent.begin < jobs[b].extent.begin;
    });
    for (const Job& job : jobs) begins_.push_back(job.extent.begin);
    done_.assign(jobs.size(), false);
    thread_ = std::jthread([this] { result_ = run(); });
  }
  ~Rereader() {
    cancel();
    if (thread_.joinable()) thread_.join();
  }

  void finished(std::size_t job) {
    {
      std::lock_guard lock(mutex_);
      done_[job] = true;
    }
    wake_.notify_one();
  }
  // From any thread: the reading is no longer wanted.
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
  }
  // On the thread that made it, once every job has finished.
  Status result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  Status run() {
    std::vector<char> buffer(REREAD_BUFFER);
    std::uint64_t offset = 0;
    std::size_t pending = 0;  // into order_
    for (;;) {
      std::uint64_t limit = 0;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] {
          while (pending < order_.size() && done_[order_[pending]]) ++pending;
          return stopping_ || pending == order_.size() || begins_[order_[pending]] > offset;
        });
        if (stopping_) return ok();
        limit = pending == order_.size() ? std::numeric_limits<std::uint64_t>::max()
                                         : begins_[order_[pending]];
      }
      QUARN_TRY(const std::uint64_t read, archive::copy_range(fd_, buffer, sink_, offset, limit));
      offset += read;
      if (offset < limit) return ok();  // the end of the file
    }
  }

  int fd_;
  Sink sink_;
  std::vector<std::size_t> order_;
  std::vector<std::uint64_t> begins_;
  std::vector<bool> done_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  Status result_ = ok();
  std::jthread thread_;
};

// Every file's data and every folder's names from the placed paths up to `root`, waited for
// together on several threads.
Status sync_all(const std::vector<Job>& jobs, const std::vector<fs::path>& folders,
                const fs::path& under, int root, std::size_t threads) {
  std::set<fs::path> holding;
  auto add_parents = [&](fs::path path) {
    while (path != under && path.has_parent_path() && path.parent_path() != path) {
      path = path.parent_path();
      if (!holding.insert(path).second) break;
    }
  };
  holding.insert(under);
  for (const Job& job : jobs) add_parents(job.file);
  for (const fs::path& folder : folders) add_parents(folder);
  std::vector<std::pair<fs::path, bool>> targets;
  for (const Job& job : jobs) targets.emplace_back(job.file, false);
  for (const fs::path& folder : holding) targets.emplace_back(folder, true);
  std::vector<Status> results(targets.size(), ok());
  // Waiting on the disk takes no processor: more waits than workers may be in flight.
  runtime::parallel_for(targets.size(), std::max<std::size_t>(threads, 8), [&](std::size_t i) {
    results[i] = sync_path(targets[i].first, targets[i].second, root);
  });
  for (const Status& result : results) QUARN_TRY_STATUS(result);
  return ok();
}

}  // namespace

Status sync_path(const fs::path& path, bool folder, int root) {
  QUARN_TRY(const files::Fd fd, open_placed(root, path, O_RDONLY | (folder ? O_DIRECTORY : 0)));
  if ((folder ? ::fsync(fd.get()) : ::fdatasync(fd.get())) != 0) {
    return fail(files::last_error_text());
  }
  return ok();
}

std::size_t default_extract_threads() {
  return runtime::usable_processors(MAX_EXTRACT_THREADS);
}

Result<Extracted> extract_entries(Reader& reader, int fd, const EntryPlan& plan,
                                  const ExtractOptions& options) {
  std::vector<Job> jobs;
  std::vector<fs::path> folders;
  // A planning failure ends the planning; the files planned before it are still written, since
  // a failure among them comes first.
  Status planning = ok();
  for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
    planning = [&]() -> Status {
      QUARN_TRY(Entry entry, reader.next_entry());
      QUARN_TRY(const EntryReader content, reader.open_entry(entry));
      QUARN_TRY(const std::optional<Placement> placement, plan(entry));
      if (!placement) return ok();
      if (placement->folder) {
        QUARN_TRY_STATUS(create_folders(options.root, placement->path));
        folders.push_back(placement->path);
        return ok();
      }
      QUARN_TRY_STATUS(create_empty_file(options.root, placement->path));
      jobs.push_back(Job{std::move(entry), content.extent(), placement->path});
      return ok();
    }();
    if (!planning) break;
  }

  std::optional<Rereader> rereader;
  if (options.reread && planning) rereader.emplace(fd, jobs, options.reread);
  std::vector<Status> results(jobs.size(), ok());
  std::atomic<std::size_t> first_failure = NO_FAILURE;
  const std::size_t threads = std::max<std::size_t>(options.threads, 1);
  runtime::parallel_for(jobs.size(), threads, [&](std::size_t i) {
    // A later entry's outcome no longer matters once an earlier one failed.
    if (first_failure.load() < i) return;
    results[i] = write_content(reader, options.root, jobs[i], options.size_mismatch);
    if (!results[i]) {
      std::size_t seen = first_failure.load();
      while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
      }
      if (rereader) rereader->cancel();
      return;
    }
    if (rereader) rereader->finished(i);
  });
  if (const std::size_t failed = first_failure.load(); failed != NO_FAILURE) {
    return fail(results[failed].error());
  }
  QUARN_TRY_STATUS(planning);
  if (options.durable_under) {
    QUARN_TRY_STATUS(sync_all(jobs, folders, *options.durable_under, options.root, threads));
  }
  return Extracted{rereader ? rereader->result() : ok()};
}

}  // namespace quarn::zip
