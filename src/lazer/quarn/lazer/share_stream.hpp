// A lazer beatmap set or skin streamed out of one companion run into a bounded in-memory pipe,
// for uploading. A task on the shared pool copies the companion's standard output into the
// pipe under an idle limit (which also bounds each write into the pipe), an exit deadline
// after the end of output and an overall limit, and ends with success or one message.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "quarn/common/limits.hpp"
#include "quarn/common/result.hpp"

namespace quarn::lazer_library {

inline constexpr std::size_t SHARE_PIPE_CAPACITY = limits::SHARE_PIPE_CAPACITY;

struct ShareStreamState;

// The consumer end. End of data comes when the task ends, on failure too, so the completion
// must be awaited after it. Closing or dropping the reader tells the task the consumer has gone.
class ShareStreamReader {
 public:
  explicit ShareStreamReader(std::shared_ptr<ShareStreamState> state);
  ~ShareStreamReader();
  ShareStreamReader(ShareStreamReader&& other) noexcept = default;
  ShareStreamReader& operator=(ShareStreamReader&& other) noexcept;
  ShareStreamReader(const ShareStreamReader&) = delete;
  ShareStreamReader& operator=(const ShareStreamReader&) = delete;

  // Up to size bytes; 0 means end of data. Waits at most `idle` when given.
  Result<std::size_t> read(char* data, std::size_t size, std::stop_token stop = {},
                           std::optional<std::chrono::milliseconds> idle = std::nullopt);
  void close();

 private:
  std::shared_ptr<ShareStreamState> state_;
};

// The task's outcome. Dropping it does not stop the task.
class ShareStreamCompletion {
 public:
  explicit ShareStreamCompletion(std::shared_ptr<ShareStreamState> state);

  Status wait() const;
  // None while the task still runs after `timeout`.
  std::optional<Status> wait_for(std::chrono::milliseconds timeout) const;
  // Stops the task and its companion; the outcome is then "cancelled".
  void abort() const;

 private:
  std::shared_ptr<ShareStreamState> state_;
};

struct LazerShareStream {
  ShareStreamReader reader;
  ShareStreamCompletion completion;
};

// item_type is "beatmap" or "skin"; item_id the set's or skin's UUID; difficulty_keys (beatmap
// sets only) the .osu file names of the chosen difficulties, blank ones skipped. Fails directly
// only before the task starts: companion not located, unsupported item type, or an id or data
// folder that may not reach the companion; every later failure comes through the completion.
Result<LazerShareStream> create_lazer_share_stream(const std::filesystem::path& data_dir,
                                                   const std::string& item_type,
                                                   const std::string& item_id,
                                                   const std::vector<std::string>& difficulty_keys);

}  // namespace quarn::lazer_library
