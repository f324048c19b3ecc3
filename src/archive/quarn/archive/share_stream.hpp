// The share package of a local beatmap set or skin folder: a ZIP stream written on the fly
// into a bounded in-memory pipe. The scan fixes which files go in, in which order and under
// which names; the writer adds nothing that varies between runs, so two packages of unchanged
// files are byte-identical. A file that is no longer the one the scan listed is refused.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "quarn/common/limits.hpp"
#include "quarn/common/result.hpp"
#include "quarn/common/runtime.hpp"

namespace quarn::share_stream {

inline constexpr std::size_t PIPE_CAPACITY = limits::SHARE_PIPE_CAPACITY;
inline constexpr std::uint64_t MAX_BEATMAP_PACKAGE = limits::MAX_BEATMAP_PACKAGE;
inline constexpr std::uint64_t MAX_SKIN_PACKAGE = limits::MAX_SKIN_PACKAGE;
inline constexpr std::size_t MAX_FILES = limits::MAX_PACKAGED_FILES;
inline constexpr std::size_t MAX_DEPTH = limits::MAX_PACKAGE_DEPTH;

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// One file of a scan.
struct SourceEntry {
  std::filesystem::path path;  // canonical
  std::string archive_name;    // relative to the canonical folder, "/" between parts
  std::uint64_t size = 0;      // as the listing reported it
  std::int64_t modified_ns = 0;
  FileIdentity identity;
};

// The scan: the files of the folder that belong in the package, sorted by archive name bytes.
// A non-empty selection of .osu paths keeps only those difficulties of a beatmap set.
Result<std::vector<SourceEntry>> collect_entries(
    const std::filesystem::path& folder, bool is_skin,
    const std::vector<std::filesystem::path>& selection);

// The identity of an open file, none when it cannot be read.
std::optional<FileIdentity> identity_for_handle(int fd);

// Writes the package of the listed files into the pipe; the first failure ends it. The pipe's
// write side is not closed here.
Status write_package(runtime::BytePipe& pipe, const std::vector<SourceEntry>& entries,
                     std::stop_token stop = {});
// The same on a given number of compression threads; the bytes do not depend on it.
Status write_package(runtime::BytePipe& pipe, const std::vector<SourceEntry>& entries,
                     std::stop_token stop, std::size_t threads);

// The reading end of a package. Dropping it makes the packaging task's next write fail.
class PackageReader {
 public:
  explicit PackageReader(std::shared_ptr<runtime::BytePipe> pipe) : pipe_(std::move(pipe)) {}
  ~PackageReader();
  PackageReader(PackageReader&&) noexcept = default;
  PackageReader& operator=(PackageReader&&) noexcept = default;

  // Up to size bytes; 0 at the end of the stream, after a complete package or a failure alike.
  Result<std::size_t> read(char* out, std::size_t size, std::stop_token stop = {});

 private:
  std::shared_ptr<runtime::BytePipe> pipe_;
};

// The packaging task. Only a successful result says the bytes read form the whole package.
class PackageTask {
 public:
  PackageTask(std::shared_ptr<runtime::OneShot<Status>> result, std::stop_source stop)
      : result_(std::move(result)), stop_(std::move(stop)) {}
  Status wait() const { return result_->wait(); }
  void abort() { stop_.request_stop(); }

 private:
  std::shared_ptr<runtime::OneShot<Status>> result_;
  std::stop_source stop_;
};

struct PackageStream {
  PackageReader reader;
  PackageTask task;
};

// Scans on the calling thread (a scan failure starts nothing), then starts the packaging task
// on the shared task pool.
Result<PackageStream> stable_package_stream_selected(
    const std::filesystem::path& folder, bool is_skin,
    const std::vector<std::filesystem::path>& selection);
Result<PackageStream> stable_package_stream(const std::filesystem::path& folder, bool is_skin);

}  // namespace quarn::share_stream
