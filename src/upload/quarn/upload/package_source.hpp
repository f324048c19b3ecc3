// Where an upload's bytes come from, and how its progress reaches the page. A stable folder
// is packaged by the share package stream, a lazer item is streamed out of the companion;
// either way the upload reads a bounded pipe to its end and then awaits the task that fills it,
// whose result alone says whether the bytes read form the whole package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn/archive/share_stream.hpp"
#include "quarn/common/app_handle.hpp"
#include "quarn/common/result.hpp"
#include "quarn/lazer/share_stream.hpp"
#include "quarn/upload/wire_records.hpp"

namespace quarn::upload {

inline constexpr std::string_view PROGRESS_EVENT = "upload-progress";

// A second pass that does not end exactly where the first did: the files changed in between,
// or the packaging stopped early.
inline constexpr std::string_view PACKAGE_ENDED_EARLY =
    "Generated package stream ended before its declared size";
inline constexpr std::string_view PACKAGE_RAN_LONG = "Generated package exceeded its verified size";

// The reading end of a package. Dropping it early tells the task the upload has gone.
class PackageReader {
 public:
  explicit PackageReader(share_stream::PackageReader reader) : reader_(std::move(reader)) {}
  explicit PackageReader(lazer_library::ShareStreamReader reader) : reader_(std::move(reader)) {}

  // Up to size bytes; 0 at the end of the stream, which by itself does not mean success.
  Result<std::size_t> read(char* data, std::size_t size, std::stop_token stop = {});

 private:
  std::variant<share_stream::PackageReader, lazer_library::ShareStreamReader> reader_;
};

// The task that writes the package.
class PackageTask {
 public:
  explicit PackageTask(share_stream::PackageTask task) : task_(std::move(task)) {}
  explicit PackageTask(lazer_library::ShareStreamCompletion task) : task_(std::move(task)) {}

  Status wait() const;
  void abort();

 private:
  std::variant<share_stream::PackageTask, lazer_library::ShareStreamCompletion> task_;
};

struct PackageStream {
  PackageReader reader;
  PackageTask task;

  // Reads exactly `size` bytes into `out`, failing at once when the stream ends first: with the
  // packaging task's own failure as the cause when it had one, or the read error's.
  Status read_exactly(char* out, std::size_t size, std::stop_token stop = {});
  // After the last declared byte: fails when the stream still holds more (and stops the task).
  Status expect_end(std::stop_token stop = {});
};

// A new package from the current files. `source` is a stable folder, or a lazer set or skin
// identifier ("lazer:..."); `difficulties` are .osu paths of a stable set, or lazer difficulty
// identifiers of the same set; empty for the whole item. Fails before any task exists.
[[nodiscard]] Result<PackageStream> package_stream(
    const std::filesystem::path& source, bool is_skin,
    const std::vector<std::filesystem::path>& difficulties);

// "bytesTransferred" is held to "totalBytes" once the total is known.
UploadProgress upload_progress(std::string_view stage, std::uint64_t transferred,
                               std::uint64_t total);

// Sends "upload-progress" to every window; a failure to send is no failure of the upload.
void emit_upload_progress(AppHandle& app, std::string_view stage, std::uint64_t transferred,
                          std::uint64_t total);

}  // namespace quarn::upload
