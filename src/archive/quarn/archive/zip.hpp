// The ZIP core: a central-directory reader (ZIP64, Stored and Deflate only, CRC-32 checked at
// the end of every entry, names decoded as UTF-8, Shift-JIS or code page 437), a Deflate compressor
// shared by the writers, and a writer for archives on disk. Every archive the program trusts passes
// through this reader, so it refuses what it does not fully understand instead of guessing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quarn/common/files.hpp"
#include "quarn/common/result.hpp"

namespace quarn::zip {

inline constexpr std::uint16_t METHOD_STORED = 0;
inline constexpr std::uint16_t METHOD_DEFLATE = 8;
inline constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;
inline constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 0x0008;
inline constexpr std::uint16_t FLAG_PATCHED = 0x0020;
inline constexpr std::uint16_t FLAG_STRONG_ENCRYPTION = 0x0040;
inline constexpr std::uint16_t FLAG_UTF8 = 0x0800;
inline constexpr std::uint8_t HOST_UNIX = 3;
inline constexpr std::uint8_t HOST_OSX = 19;

// A byte range [begin, end) of the archive file.
struct Extent {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// One central-directory record.
struct Entry {
  std::string raw_name;  // the name's bytes as stored
  std::string name;      // decoded: UTF-8 when FLAG_UTF8 is set, else decode_unmarked_name
  std::uint16_t version_made_by = 0;
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;

  bool is_directory() const;
  // The Unix mode, for an entry made on a Unix-mode host with non-zero external attributes.
  std::optional<std::uint32_t> unix_mode() const;
  // A link mode in the upper attribute bits, whatever host the entry claims: extractors take
  // Unix modes from there for other hosts too.
  bool is_symlink() const;
  // A file type in the upper attribute bits (whatever the host, as for links) other than a
  // regular file or a folder. No type at all is read as a regular file by extractors.
  bool is_special_file() const;
};

// Code page 437 bytes as UTF-8.
std::string decode_cp437(std::string_view bytes);

// A name stored without FLAG_UTF8: kept when it is valid UTF-8 (what most writers of such names
// meant), else read as Shift-JIS (code page 932, as the game reads archives its older client
// wrote), else as code page 437. The reader takes the Shift-JIS reading of a name valid in both
// when one of the archive's .osu files names the file so.
std::string decode_unmarked_name(std::string_view bytes);

// CRC-32 as used by ZIP.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size);

class EntryReader;

// Reads an archive from an open file through positioned reads, so the descriptor may be
// shared with other readers. The descriptor must outlive the reader.
class Reader {
 public:
  // Reads the end records; the central directory itself is read entry by entry.
  static Result<Reader> open(int fd, std::uint64_t file_size);

  std::uint64_t entry_count() const { return entry_count_; }

  // The next central-directory record; at most entry_count() of them.
  Result<Entry> next_entry();
  // Starts over at the first record.
  void rewind();

  // Checks that the entry can be read (no encryption, a supported method, a local header and
  // data descriptor that agree with the central record) and opens its decompressed content.
  Result<EntryReader> open_entry(const Entry& entry) const;
  // The same checks without opening the content: the entry's bytes in the file.
  Result<Extent> entry_extent(const Entry& entry) const;

  // Checks that the given entry extents, the central directory and the end records cover the
  // whole file without gaps or overlaps, so nothing can hide where no central record points.
  Status check_tiling(std::vector<Extent> entries) const;

 private:
  struct Located {
    std::uint64_t data_offset;
    Extent extent;
  };
  Reader(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size) {}
  Result<Located> locate(const Entry& entry) const;
  Result<std::string> read_at(std::uint64_t offset, std::size_t size) const;
  Status fill_directory_buffer(std::size_t need);
  // The length of the data descriptor at offset, which must agree with the central record.
  Result<std::size_t> descriptor_length(const Entry& entry, std::uint64_t offset, bool zip64) const;
  // The lower-cased paths the archive's .osu files name, read once when a name needs them.
  const std::unordered_set<std::string>& references();

  int fd_;
  std::uint64_t file_size_;
  std::uint64_t entry_count_ = 0;
  std::uint64_t directory_offset_ = 0;
  std::uint64_t directory_size_ = 0;
  std::uint64_t records_start_ = 0;  // the first end record (ZIP64 or classic)
  std::uint64_t entries_read_ = 0;
  std::uint64_t cursor_ = 0;  // offset of the next record within the central directory
  std::string buffer_;        // central-directory bytes from buffer_offset_
  std::uint64_t buffer_offset_ = 0;
  bool plain_names_ = false;  // unmarked names read without the .osu files' references
  std::optional<std::unordered_set<std::string>> references_;
};

// The decompressed content of one entry. The CRC-32 is checked when the content ends; a
// mismatch is a read failure.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  // Up to size bytes; 0 once the content has ended and its CRC-32 matched.
  Result<std::size_t> read(char* out, std::size_t size);

  // The entry's bytes in the file: local header, data and any data descriptor.
  Extent extent() const;

 private:
  friend class Reader;
  struct State;
  explicit EntryReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

using Sink = std::function<Status(const char* data, std::size_t size)>;

// Raw Deflate at a fixed level; equal input gives equal output.
class Deflater {
 public:
  explicit Deflater(int level = 6);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses data into sink; finish ends the stream.
  Status write(const char* data, std::size_t size, const Sink& sink);
  Status finish(const Sink& sink);
  // Ready for a new stream.
  void reset();

 private:
  Status run(const char* data, std::size_t size, bool finish, const Sink& sink);
  struct State;
  std::unique_ptr<State> state_;
};

// Writes an archive into a file on disk: Deflate at level 6, every entry dated
// 1980-01-01 00:00:00, Unix mode 644, no ZIP64, no encryption. Sizes and CRC are patched into
// each local header once the entry is complete, so no data descriptors are written.
class FileWriter {
 public:
  // The descriptor must be open for writing at offset 0 and outlive the writer.
  explicit FileWriter(int fd);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  Status begin_entry(std::string_view name);
  Status write(const char* data, std::size_t size);
  Status end_entry();
  // Writes the central directory and the end record.
  Status finish();

 private:
  Status emit(const char* data, std::size_t size);
  Status flush();

  struct Record {
    std::string name;
    std::uint16_t flags;
    std::uint32_t crc32;
    std::uint64_t compressed_size;
    std::uint64_t uncompressed_size;
    std::uint64_t offset;
  };
  int fd_;
  Deflater deflater_;
  std::vector<Record> records_;
  std::string out_;
  std::uint64_t offset_ = 0;
  bool in_entry_ = false;
  std::uint32_t crc_ = 0;
  std::uint64_t entry_in_ = 0;
  std::uint64_t entry_start_ = 0;
};

// Little-endian field writers shared by the archive writers.
void put_u16(std::string& out, std::uint16_t value);
void put_u32(std::string& out, std::uint32_t value);
void put_u64(std::string& out, std::uint64_t value);

}  // namespace quarn::zip
