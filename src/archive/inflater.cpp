#include "quarn/archive/inflater.hpp"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quarn/archive/zip.hpp"

namespace quarn::zip {
namespace {

constexpr std::size_t CHUNK = 65536;
constexpr std::size_t MAX_STEP = std::size_t{1} << 30;

}  // namespace

struct Inflater::State {
  StreamSource source;
  std::uint64_t compressed_size = 0;
  std::uint64_t position = 0;   // next compressed byte to take from the source
  std::uint64_t delivered = 0;  // bytes handed to the caller
  std::uint32_t crc = 0;        // of the delivered bytes
  bool ended = false;
  std::vector<char> input;
  // Made on the first read: an entry opened only for its checks costs neither state nor buffer.
  std::unique_ptr<inflate_state> isal;
  // Set once ISA-L has given up on the stream; replays it from its start.
  bool replaying = false;
  bool zlib_started = false;
  std::uint64_t discard = 0;  // replayed bytes the caller already has
  z_stream z{};

  ~State() {
    if (zlib_started) ::inflateEnd(&z);
  }

  Result<std::size_t> take_input() {
    if (input.empty()) {
      input.resize(static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, compressed_size)));
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), compressed_size - position));
    QUARN_TRY(const std::size_t n, source(position, input.data(), want));
    if (n == 0) return fail("unexpected end of archive");
    position += n;
    return n;
  }

  Result<std::size_t> deliver(std::size_t produced, std::uint32_t crc_after) {
    delivered += produced;
    crc = crc_after;
    return produced;
  }

  Result<std::size_t> read_isal(char* out, std::size_t size) {
    if (!isal) {
      isal.reset(new inflate_state);  // NOLINT: the library initialises it, not a zeroing
      ::isal_inflate_init(isal.get());
      isal->crc_flag = ISAL_GZIP_NO_HDR;
    }
    inflate_state& s = *isal;
    for (;;) {
      if (s.avail_in == 0 && position < compressed_size) {
        QUARN_TRY(const std::size_t n, take_input());
        s.next_in = reinterpret_cast<std::uint8_t*>(input.data());
        s.avail_in = static_cast<std::uint32_t>(n);
      }
      s.next_out = reinterpret_cast<std::uint8_t*>(out);
      s.avail_out = static_cast<std::uint32_t>(std::min(size, MAX_STEP));
      const std::uint32_t in_before = s.avail_in;
      const std::uint32_t out_before = s.avail_out;
      const int rc = ::isal_inflate(&s);
      const std::size_t produced = out_before - s.avail_out;
      if (rc != ISAL_DECOMP_OK && rc != ISAL_END_INPUT && rc != ISAL_OUT_OVERFLOW) {
        return replay(out, size);
      }
      if (s.block_state == ISAL_BLOCK_FINISH) {
        // Streaming readers end the entry where the stream ends, so nothing may follow it. ISA-L
        // keeps whole bytes it read ahead in its bit buffer; only the last byte's padding may
        // be left there.
        const bool rest = s.avail_in != 0 || s.read_in_length >= 8 || s.tmp_in_size != 0;
        if (rest || position != compressed_size) return replay(out, size);
        ended = true;
        return deliver(produced, s.crc);
      }
      if (produced > 0) return deliver(produced, s.crc);
      // Out of input before the final block, or stuck: zlib says which.
      if (s.avail_in == 0 ? position == compressed_size : s.avail_in == in_before) {
        return replay(out, size);
      }
    }
  }

  Result<std::size_t> replay(char* out, std::size_t size) {
    isal.reset();
    replaying = true;
    position = 0;
    discard = delivered;
    if (::inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("cannot start the inflater");
    zlib_started = true;
    return read_zlib(out, size);
  }

  Result<std::size_t> read_zlib(char* out, std::size_t size) {
    for (;;) {
      if (z.avail_in == 0 && position < compressed_size) {
        QUARN_TRY(const std::size_t n, take_input());
        z.next_in = reinterpret_cast<Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(n);
      }
      // The bytes the caller already has are decoded again into its buffer and dropped; no
      // more of them at once, so what is kept starts at the buffer's start.
      const std::size_t room = static_cast<std::size_t>(
          discard > 0 ? std::min<std::uint64_t>(discard, std::min(size, MAX_STEP))
                      : std::min(size, MAX_STEP));
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = static_cast<uInt>(room);
      const int rc = ::inflate(&z, Z_NO_FLUSH);
      std::size_t produced = room - z.avail_out;
      const std::size_t dropped =
          static_cast<std::size_t>(std::min<std::uint64_t>(discard, produced));
      discard -= dropped;
      produced -= dropped;
      const std::uint32_t crc_after = crc32_update(crc, out, produced);
      if (rc == Z_STREAM_END) {
        if (z.avail_in != 0 || position != compressed_size) {
          return fail("invalid deflate data: stream ends before the entry's compressed size");
        }
        ended = true;
        return deliver(produced, crc_after);
      }
      if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
        return fail(std::string("invalid deflate data: ") + (z.msg ? z.msg : "corrupt stream"));
      }
      if (rc == Z_MEM_ERROR) return fail("out of memory while inflating");
      if (produced > 0) return deliver(produced, crc_after);
      if (dropped == 0 && z.avail_in == 0 && position == compressed_size) {
        return fail("invalid deflate data: stream ends before its final block");
      }
    }
  }
};

Inflater::Inflater(StreamSource source, std::uint64_t compressed_size)
    : state_(std::make_unique<State>()) {
  state_->source = std::move(source);
  state_->compressed_size = compressed_size;
}
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;
Inflater::~Inflater() = default;

Result<std::size_t> Inflater::read(char* out, std::size_t size) {
  if (state_->ended || size == 0) return std::size_t{0};
  return state_->replaying ? state_->read_zlib(out, size) : state_->read_isal(out, size);
}

std::uint32_t Inflater::crc() const {
  return state_->crc;
}

}  // namespace quarn::zip
