/*
 * Compresses deflate streams in blocks on several pool workers and hands the output to the sink in
 * input order. Input collects in current_; a filled block enters both the ordered queue and the
 * workers' job list, and results leave only from the front of the queue. Steps and stream ends
 * travel in the same queue, so they run at their place between blocks. The sink and callbacks run
 * on the calling thread. The first failure seen while emitting is kept in failed_ and returned by
 * later calls.
 */
#include "quarn/archive/parallel_deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quarn/common/runtime.hpp"

namespace quarn::zip {

std::size_t default_deflate_threads() {
  return runtime::usable_processors(16);
}

// One place in the output order. The queue owns it while a worker holds a bare pointer, so a block
// must stay queued until it is done.
struct ParallelDeflater::Item {
  enum class Kind : std::uint8_t { block, step, end };
  Kind kind = Kind::block;
  // A block: its input, the dictionary it starts from, and once done its compressed bytes.
  std::vector<char> input;
  // The valid part of the buffer: vectors keep their full length when a block is reused, and the
  // sizes beside them say how much counts.
  std::size_t input_size = 0;
  std::vector<char> dictionary;
  std::size_t dictionary_size = 0;
  bool last = false;
  std::vector<char> output;
  std::size_t output_size = 0;
  std::uint32_t crc32 = 0;
  bool done = false;  // guarded by Shared::mutex
  std::optional<Error> error;
  Step step;
  StreamEnd end;
};

namespace {

// One zlib state, reset for every block it compresses.
class BlockCompressor {
 public:
  // Negative window bits give raw deflate without header or trailer, so the outputs of successive
  // blocks can be joined. A failed start is reported by each block that is run.
  BlockCompressor() {
    ready_ = ::deflateInit2(&z_, PARALLEL_DEFLATE_LEVEL, Z_DEFLATED, -MAX_WBITS, 8,
                            Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~BlockCompressor() {
    if (ready_) ::deflateEnd(&z_);
  }
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;

  // Turns exceptions, such as a failed allocation, into the block's error. The worker can then
  // still mark the block done, and the caller waiting for it wakes up.
  template <typename Block>
  void run(Block& block) noexcept {
    try {
      if (auto done = compress(block); !done) block.error = done.error();
    } catch (...) {
      block.error = Error(runtime::exception_text(std::current_exception()));
    }
  }

 private:
  template <typename Block>
  Status compress(Block& block) {
    if (!ready_) return fail("cannot start the deflate compressor");
    if (::deflateReset(&z_) != Z_OK) return fail("deflate compressor failed");
    // The dictionary has to be set after the reset and before the first deflate call. It lets
    // matches reach back into the preceding block, which the decoder will have just produced.
    if (block.dictionary_size > 0 &&
        ::deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(block.dictionary.data()),
                               static_cast<uInt>(block.dictionary_size)) != Z_OK) {
      return fail("deflate compressor failed");
    }
    // Room for the whole block in one call, with some to spare for the flush marker.
    const std::size_t bound = ::deflateBound(&z_, static_cast<uLong>(block.input_size)) + 64;
    if (block.output.size() < bound) block.output.resize(bound);
    z_.next_in = reinterpret_cast<Bytef*>(block.input.data());
    z_.avail_in = static_cast<uInt>(block.input_size);
    std::size_t used = 0;
    // A sync flush ends on a byte boundary without closing the stream, so the next block can
    // follow directly. Only the last block writes the final marker.
    const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(block.output.data() + used);
      z_.avail_out = static_cast<uInt>(block.output.size() - used);
      const int rc = ::deflate(&z_, flush);
      used = block.output.size() - z_.avail_out;
      if (rc != Z_OK && rc != Z_STREAM_END) return fail("deflate compressor failed");
      // A sync flush is complete only if output space remains; a full buffer may mean more is
      // pending, so it is doubled and deflate is called again.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
      if (z_.avail_out == 0) block.output.resize(block.output.size() * 2);
    }
    block.output_size = used;
    // Covers this block alone; emit_front joins the checksums in order.
    block.crc32 =
        static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(block.input.data()),
                                           static_cast<uInt>(block.input_size)));
    return ok();
  }

  z_stream z_{};
  bool ready_ = false;
};

}  // namespace

// Each worker task holds a shared pointer to this, so it outlives the last use by a worker.
struct ParallelDeflater::Shared {
  std::mutex mutex;
  std::condition_variable work;      // a job came, or the workers are to stop
  std::condition_variable finished;  // a block is done, or a worker left
  std::deque<Item*> jobs;
  // Tasks that have not yet left, including those the pool has not started.
  std::size_t workers = 0;
  bool stopping = false;

  // The rest belongs to the calling thread alone.
  std::deque<std::unique_ptr<Item>> queue;  // in order, not yet handed to the sink
  std::vector<std::unique_ptr<Item>> spare;
  std::size_t blocks = 0;  // block items in the queue, plus the one being filled
  std::size_t spawned = 0;
  std::unique_ptr<BlockCompressor> local;  // when no worker could be started

  static void work_loop(const std::shared_ptr<Shared>& self) {
    BlockCompressor compressor;
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->work.wait(lock, [&] { return self->stopping || !self->jobs.empty(); });
      // Checked before taking a job, so stopping abandons whatever is still waiting.
      if (self->stopping) break;
      Item* item = self->jobs.front();
      self->jobs.pop_front();
      // Compression runs unlocked, or the workers would take turns.
      lock.unlock();
      compressor.run(*item);
      lock.lock();
      // Setting this under the mutex also makes the block's output, checksum and error visible to
      // the thread that reads the flag.
      item->done = true;
      self->finished.notify_all();
    }
    --self->workers;
    self->finished.notify_all();
  }
};

// Asks for at least one worker, even when threads is zero. If the pool refuses, the workers
// already started are used, and with none the caller compresses.
ParallelDeflater::ParallelDeflater(Sink sink, std::size_t threads)
    : shared_(std::make_shared<Shared>()), sink_(std::move(sink)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    {
      std::lock_guard lock(shared_->mutex);
      // Counted before the task exists, so that its own decrement can never come first.
      ++shared_->workers;
    }
    try {
      runtime::TaskPool::shared().spawn([shared = shared_] { Shared::work_loop(shared); });
      ++shared_->spawned;
    } catch (...) {
      // Without a thread of its own the block is compressed by the caller.
      std::lock_guard lock(shared_->mutex);
      --shared_->workers;
      break;
    }
  }
}

// Waits for blocks being compressed, but drops waiting jobs and emits nothing. Call drain first if
// the output is wanted.
ParallelDeflater::~ParallelDeflater() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->jobs.clear();
  shared_->work.notify_all();
  shared_->finished.wait(lock, [&] { return shared_->workers == 0; });
}

// Queue position fixes the output order, whichever worker finishes first. Since ready items are
// emitted before returning, a step pushed onto an empty queue runs within this call.
Status ParallelDeflater::push(std::unique_ptr<Item> item) {
  Item* raw = item.get();
  shared_->queue.push_back(std::move(item));
  if (raw->kind == Item::Kind::block) {
    if (shared_->spawned == 0) {
      if (!shared_->local) shared_->local = std::make_unique<BlockCompressor>();
      shared_->local->run(*raw);
      std::lock_guard lock(shared_->mutex);
      raw->done = true;
    } else {
      std::lock_guard lock(shared_->mutex);
      shared_->jobs.push_back(raw);
      shared_->work.notify_one();
    }
  }
  return emit_ready();
}

Status ParallelDeflater::make_room() {
  // Bounds the memory in use by waiting for the oldest block. Steps and ends ahead of it are
  // emitted on the way.
  while (shared_->blocks >= BLOCKS_IN_FLIGHT && !shared_->queue.empty()) {
    QUARN_TRY_STATUS(emit_front(true));
  }
  std::unique_ptr<Item> next;
  if (shared_->spare.empty()) {
    next = std::make_unique<Item>();
    next->input.resize(DEFLATE_BLOCK);
  } else {
    next = std::move(shared_->spare.back());
    shared_->spare.pop_back();
  }
  ++shared_->blocks;
  // A filled block goes to the workers only once more input shows it is not the last.
  if (current_) {
    // The tail is copied, not referenced, because the filled block may be emitted and reused while
    // its successor is still being compressed. If the block held 100 bytes and the dictionary 30,
    // the copy would start at byte 70.
    next->dictionary.resize(DEFLATE_DICTIONARY);
    next->dictionary_size = std::min(DEFLATE_DICTIONARY, current_->input_size);
    std::memcpy(next->dictionary.data(),
                current_->input.data() + current_->input_size - next->dictionary_size,
                next->dictionary_size);
    // A reused block may still carry true from the end of an earlier stream.
    current_->last = false;
    std::unique_ptr<Item> filled = std::move(current_);
    current_ = std::move(next);
    return push(std::move(filled));
  }
  current_ = std::move(next);
  return ok();
}

// Leaves current_ empty, so the next stream begins with a fresh block and no dictionary.
Status ParallelDeflater::submit_last() {
  // An empty stream is one empty block.
  if (!current_) QUARN_TRY_STATUS(make_room());
  current_->last = true;
  return push(std::move(current_));
}

// Emits the oldest item. Without wait, an unfinished block stays where it is and the call still
// succeeds, so callers must look at the queue size to tell.
Status ParallelDeflater::emit_front(bool wait) {
  Item& item = *shared_->queue.front();
  if (item.kind == Item::Kind::block) {
    std::unique_lock lock(shared_->mutex);
    if (!item.done) {
      if (!wait) return ok();
      shared_->finished.wait(lock, [&] { return item.done; });
    }
  }
  std::unique_ptr<Item> front = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  Status status = ok();
  switch (front->kind) {
    case Item::Kind::block:
      if (front->error) {
        status = fail(*front->error);
        break;
      }
      status = sink_(front->output.data(), front->output_size);
      // Combining needs the length of the appended part: the checksum of "ab" and that of "cde"
      // with length 3 give that of "abcde".
      totals_.crc32 = static_cast<std::uint32_t>(
          ::crc32_combine(totals_.crc32, front->crc32, static_cast<z_off_t>(front->input_size)));
      totals_.uncompressed += front->input_size;
      totals_.compressed += front->output_size;
      break;
    case Item::Kind::step:
      status = front->step();
      break;
    case Item::Kind::end: {
      const StreamTotals totals = totals_;
      // Cleared before the callback, so the next stream counts from zero.
      totals_ = {};
      status = front->end(totals);
      break;
    }
  }
  // Blocks are recycled with their buffers; steps and ends are freed here.
  if (front->kind == Item::Kind::block) {
    --shared_->blocks;
    front->input_size = 0;
    front->dictionary_size = 0;
    front->output_size = 0;
    front->done = false;
    front->error.reset();
    shared_->spare.push_back(std::move(front));
  }
  if (!status) failed_ = status;
  return status;
}

Status ParallelDeflater::emit_ready() {
  while (!shared_->queue.empty()) {
    const std::size_t before = shared_->queue.size();
    QUARN_TRY_STATUS(emit_front(false));
    if (shared_->queue.size() == before) break;  // the front block is still being compressed
  }
  return ok();
}

// Runs after everything queued so far. Input still in current_ is not queued yet and would come
// out after the step, so call this between streams.
Status ParallelDeflater::then(Step step) {
  QUARN_TRY_STATUS(failed_);
  auto item = std::make_unique<Item>();
  item->kind = Item::Kind::step;
  item->step = std::move(step);
  return push(std::move(item));
}

// Copies the data, so the caller may reuse its buffer at once. If blocks held 100 bytes, writing
// 250 would queue two blocks and leave 50 bytes in current_.
Status ParallelDeflater::write(const char* data, std::size_t size) {
  QUARN_TRY_STATUS(failed_);
  while (size > 0) {
    // A block that is exactly full waits for the next byte, so it can still be sent as the last
    // one.
    if (!current_ || current_->input_size == DEFLATE_BLOCK) QUARN_TRY_STATUS(make_room());
    const std::size_t piece = std::min(size, DEFLATE_BLOCK - current_->input_size);
    std::memcpy(current_->input.data() + current_->input_size, data, piece);
    current_->input_size += piece;
    data += piece;
    size -= piece;
  }
  return ok();
}

// The callback gets the stream's totals once its last block has gone to the sink, which may be
// during a later call.
Status ParallelDeflater::end_stream(StreamEnd done) {
  QUARN_TRY_STATUS(failed_);
  QUARN_TRY_STATUS(submit_last());
  auto item = std::make_unique<Item>();
  item->kind = Item::Kind::end;
  item->end = std::move(done);
  return push(std::move(item));
}

// Waits for queued items only; input not yet closed by end_stream stays in current_.
Status ParallelDeflater::drain() {
  QUARN_TRY_STATUS(failed_);
  while (!shared_->queue.empty()) QUARN_TRY_STATUS(emit_front(true));
  return ok();
}

}  // namespace quarn::zip
