// Deflate at level 6 on several threads, with bytes that depend on the input alone. A stream's
// input is cut into blocks of a fixed size; every block after the first is compressed with the
// last 32 KiB of the block before it as its dictionary, every block but the last ends with a sync
// flush on a byte boundary and the last one ends the stream, so the compressed blocks joined in
// order form one raw Deflate stream. Neither the block size nor the dictionary depends on the
// number of threads, so one thread and many give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "quarn/archive/zip.hpp"
#include "quarn/common/result.hpp"

namespace quarn::zip {

inline constexpr int PARALLEL_DEFLATE_LEVEL = 6;
inline constexpr std::size_t DEFLATE_BLOCK = std::size_t{128} * 1024;
inline constexpr std::size_t DEFLATE_DICTIONARY = std::size_t{32} * 1024;
// Blocks held at once, the one being filled included: the memory bound of a deflater.
inline constexpr std::size_t BLOCKS_IN_FLIGHT = 32;

// The processors this process may run on, at least 1 and at most 16.
std::size_t default_deflate_threads();

// A stream's totals once its last compressed byte has gone to the sink; the CRC-32 is combined
// from those of its blocks.
struct StreamTotals {
  std::uint32_t crc32 = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t compressed = 0;
};

// One Deflate stream after another, compressed block by block on worker threads of the shared
// task pool and handed to the sink strictly in the order of the calls. All calls come from one
// thread, and the sink and the steps run on it. The first failure (of a block, of the sink or of
// a step) is returned by that call and every later one.
class ParallelDeflater {
 public:
  using Step = std::function<Status()>;
  using StreamEnd = std::function<Status(const StreamTotals&)>;

  explicit ParallelDeflater(Sink sink, std::size_t threads = default_deflate_threads());
  // Waits for the blocks being compressed; whatever has not gone to the sink is dropped.
  ~ParallelDeflater();
  ParallelDeflater(const ParallelDeflater&) = delete;
  ParallelDeflater& operator=(const ParallelDeflater&) = delete;

  // Runs `step` once everything queued before it has gone to the sink.
  Status then(Step step);
  // Input of the current stream.
  Status write(const char* data, std::size_t size);
  // Ends the current stream; `done` runs once its last compressed byte has gone to the sink.
  // The next write begins a new stream.
  Status end_stream(StreamEnd done);
  // Returns once everything queued has gone to the sink.
  Status drain();

 private:
  struct Shared;
  struct Item;
  Status submit_last();
  Status make_room();
  Status emit_front(bool wait);
  Status emit_ready();
  Status push(std::unique_ptr<Item> item);

  std::shared_ptr<Shared> shared_;
  Sink sink_;
  std::unique_ptr<Item> current_;
  StreamTotals totals_;
  Status failed_;
};

}  // namespace quarn::zip
