/*
 * Writes a ZIP archive to a file descriptor, one deflated entry after another, keeping sizes and
 * offsets within 32 bits. Entry data passes through a raw deflate stream into a pending buffer,
 * which goes to the descriptor in chunks. Each local header goes out with zero CRC and sizes, and
 * these are patched in place once the entry ends, so the descriptor must allow positioned writes.
 * Entries are opened, written and ended in turn; finishing then writes the central directory from
 * the records gathered on the way.
 */
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "quarn/archive/files_io.hpp"
#include "quarn/archive/zip.hpp"
#include "quarn/common/files.hpp"

namespace quarn::zip {
namespace {

constexpr std::size_t CHUNK = 65536;
constexpr std::uint16_t VERSION_NEEDED = 20;
constexpr std::uint16_t VERSION_MADE_BY = (HOST_UNIX << 8) | 20;
// 1980-01-01 00:00:00 in DOS form.
constexpr std::uint16_t DOS_TIME = 0;
// The day sits in the low five bits and the month above them; the year counts from 1980, so its
// bits stay zero.
constexpr std::uint16_t DOS_DATE = (1 << 5) | 1;
// A plain file with mode 644.
constexpr std::uint32_t EXTERNAL_ATTRIBUTES = 0100644u << 16;
constexpr std::uint64_t MAX_32 = 0xFFFFFFFF;

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test without the
    // cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

// Low half first, so the result is little-endian on any host: 0x04034B50 comes out as 50 4B 03 04.
void put_u32(std::string& out, std::uint32_t value) {
  put_u16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  put_u16(out, static_cast<std::uint16_t>(value >> 16));
}

void put_u64(std::string& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFF));
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
}

// zlib keeps a pointer back to its z_stream, so this must stay at one address while the stream is
// live.
struct Deflater::State {
  z_stream z{};
  bool ready = false;
  std::vector<char> out = std::vector<char>(CHUNK);
  ~State() {
    if (ready) ::deflateEnd(&z);
  }
};

Deflater::Deflater(int level) : state_(std::make_unique<State>()) {
  // Negative window bits give raw deflate without the zlib header and trailer, as ZIP entries
  // need. A failure is only remembered here and reported by run.
  state_->ready =
      ::deflateInit2(&state_->z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

Deflater::~Deflater() = default;

void Deflater::reset() {
  if (state_->ready) ::deflateReset(&state_->z);
}

Status Deflater::run(const char* data, std::size_t size, bool finish, const Sink& sink) {
  if (!state_->ready) return fail("cannot start the deflate compressor");
  z_stream& z = state_->z;
  // Large inputs go in pieces that fit zlib's 32-bit counters.
  do {
    const std::size_t piece = std::min<std::size_t>(size, 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(piece);
    data += piece;
    size -= piece;
    // Only the last piece may finish the stream. With finish set, 2.5 GiB goes in as two 1 GiB
    // pieces without flush and a 0.5 GiB piece with Z_FINISH.
    const int flush = finish && size == 0 ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(state_->out.data());
      z.avail_out = static_cast<uInt>(state_->out.size());
      const int rc = ::deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return fail("deflate compressor failed");
      const std::size_t produced = state_->out.size() - z.avail_out;
      if (produced > 0) QUARN_TRY_STATUS(sink(state_->out.data(), produced));
      // Without finish, spare output room shows that zlib holds back no output for lack of space.
      // If the input ends just as the buffer fills, one more round runs; it may return
      // Z_BUF_ERROR, which is harmless and so not treated as failure.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
    }
  } while (size > 0);
  return ok();
}

Status Deflater::write(const char* data, std::size_t size, const Sink& sink) {
  if (size == 0) return ok();
  return run(data, size, false, sink);
}

Status Deflater::finish(const Sink& sink) {
  // The empty input still takes one pass through run's do-while loop, which drains what zlib has
  // buffered.
  return run(nullptr, 0, true, sink);
}

FileWriter::FileWriter(int fd) : fd_(fd) {}
FileWriter::~FileWriter() = default;

Status FileWriter::flush() {
  if (out_.empty()) return ok();
  QUARN_TRY_STATUS(files::write_all(fd_, {out_.data(), out_.size()}));
  out_.clear();
  return ok();
}

// offset_ also counts bytes still waiting in out_, so it is the archive position of the next byte,
// not how much has reached the descriptor.
Status FileWriter::emit(const char* data, std::size_t size) {
  out_.append(data, size);
  offset_ += size;
  if (out_.size() >= CHUNK) return flush();
  return ok();
}

Status FileWriter::begin_entry(std::string_view name) {
  if (in_entry_) QUARN_TRY_STATUS(end_entry());
  if (name.size() > 0xFFFF) return fail("ZIP entry name is too long");
  if (records_.size() >= 0xFFFF) return fail("too many ZIP entries without ZIP64");
  if (offset_ > MAX_32) return fail("archive is too large without ZIP64");
  const std::uint16_t flags = is_ascii(name) ? 0 : FLAG_UTF8;
  std::string header;
  put_u32(header, 0x04034B50);
  put_u16(header, VERSION_NEEDED);
  put_u16(header, flags);
  put_u16(header, METHOD_DEFLATE);
  put_u16(header, DOS_TIME);
  put_u16(header, DOS_DATE);
  put_u32(header, 0);  // CRC-32 and sizes are patched in by end_entry
  put_u32(header, 0);
  put_u32(header, 0);
  put_u16(header, static_cast<std::uint16_t>(name.size()));
  put_u16(header, 0);
  header += name;
  // The offset is taken before the header is emitted, so it points at the header's first byte;
  // both the patch and the central directory rely on that.
  records_.push_back(Record{std::string(name), flags, 0, 0, 0, offset_});
  QUARN_TRY_STATUS(emit(header.data(), header.size()));
  deflater_.reset();
  in_entry_ = true;
  crc_ = 0;
  entry_in_ = 0;
  // Taken after the header, so that the compressed size counts deflate output alone.
  entry_start_ = offset_;
  return ok();
}

Status FileWriter::write(const char* data, std::size_t size) {
  if (!in_entry_) return fail("no ZIP entry is open");
  crc_ = crc32_update(crc_, data, size);
  entry_in_ += size;
  if (entry_in_ > MAX_32) return fail("ZIP entry is too large without ZIP64");
  return deflater_.write(data, size, [this](const char* d, std::size_t n) { return emit(d, n); });
}

Status FileWriter::end_entry() {
  if (!in_entry_) return ok();
  in_entry_ = false;
  QUARN_TRY_STATUS(deflater_.finish([this](const char* d, std::size_t n) { return emit(d, n); }));
  const std::uint64_t compressed = offset_ - entry_start_;
  if (compressed > MAX_32) return fail("ZIP entry is too large without ZIP64");
  Record& record = records_.back();
  record.crc32 = crc_;
  record.compressed_size = compressed;
  record.uncompressed_size = entry_in_;
  // The header may still be in out_. Patching first would let the later flush overwrite the patch
  // with zeros.
  QUARN_TRY_STATUS(flush());
  std::string patch;
  put_u32(patch, record.crc32);
  put_u32(patch, static_cast<std::uint32_t>(record.compressed_size));
  put_u32(patch, static_cast<std::uint32_t>(record.uncompressed_size));
  // The CRC follows the signature (4 bytes) and five 16-bit fields (10 bytes). For a header at
  // 100, the patch covers bytes 114 to 125.
  const off_t at = static_cast<off_t>(record.offset + 14);
  for (std::size_t done = 0; done < patch.size();) {
    // pwrite leaves the file position alone, so the next flush still continues at the end. Short
    // writes resume after the bytes already done.
    const ssize_t n =
        ::pwrite(fd_, patch.data() + done, patch.size() - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::last_error_text());
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Status FileWriter::finish() {
  QUARN_TRY_STATUS(end_entry());
  const std::uint64_t directory_offset = offset_;
  if (directory_offset > MAX_32) return fail("archive is too large without ZIP64");
  for (const Record& r : records_) {
    std::string header;
    put_u32(header, 0x02014B50);
    put_u16(header, VERSION_MADE_BY);
    put_u16(header, VERSION_NEEDED);
    put_u16(header, r.flags);
    put_u16(header, METHOD_DEFLATE);
    put_u16(header, DOS_TIME);
    put_u16(header, DOS_DATE);
    put_u32(header, r.crc32);
    put_u32(header, static_cast<std::uint32_t>(r.compressed_size));
    put_u32(header, static_cast<std::uint32_t>(r.uncompressed_size));
    put_u16(header, static_cast<std::uint16_t>(r.name.size()));
    put_u16(header, 0);
    put_u16(header, 0);
    put_u16(header, 0);
    put_u16(header, 0);
    put_u32(header, EXTERNAL_ATTRIBUTES);
    put_u32(header, static_cast<std::uint32_t>(r.offset));
    header += r.name;
    QUARN_TRY_STATUS(emit(header.data(), header.size()));
  }
  // Measured before the end record is emitted, so it covers the directory headers only.
  const std::uint64_t directory_size = offset_ - directory_offset;
  if (offset_ > MAX_32) return fail("archive is too large without ZIP64");
  std::string end;
  put_u32(end, 0x06054B50);
  put_u16(end, 0);
  put_u16(end, 0);
  put_u16(end, static_cast<std::uint16_t>(records_.size()));
  put_u16(end, static_cast<std::uint16_t>(records_.size()));
  put_u32(end, static_cast<std::uint32_t>(directory_size));
  put_u32(end, static_cast<std::uint32_t>(directory_offset));
  put_u16(end, 0);
  QUARN_TRY_STATUS(emit(end.data(), end.size()));
  return flush();
}

}  // namespace quarn::zip
