#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "quarn/archive/inflater.hpp"
#include "quarn/archive/names.hpp"
#include "quarn/archive/zip.hpp"
#include "quarn/common/test_switches.hpp"
#include "quarn/common/text.hpp"

namespace quarn::zip {
namespace {

constexpr std::uint32_t SIG_LOCAL = 0x04034B50;
constexpr std::uint32_t SIG_CENTRAL = 0x02014B50;
constexpr std::uint32_t SIG_END = 0x06054B50;
constexpr std::uint32_t SIG_END64 = 0x06064B50;
constexpr std::uint32_t SIG_LOCATOR64 = 0x07064B50;
constexpr std::uint32_t SIG_DESCRIPTOR = 0x08074B50;
constexpr std::uint16_t EXTRA_ZIP64 = 0x0001;
constexpr std::uint16_t EXTRA_UNICODE_PATH = 0x7075;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t LOCATOR64_SIZE = 20;
constexpr std::size_t END64_SIZE = 56;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::size_t MAX_COMMENT = 0xFFFF;
constexpr std::size_t CHUNK = 65536;
constexpr std::uint16_t MAX_VERSION_NEEDED = 45;

std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) |
         (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}

std::uint64_t u64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(u32(b, at)) |
         (static_cast<std::uint64_t>(u32(b, at + 4)) << 32);
}

Result<std::size_t> pread_some(int fd, char* out, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(files::last_error_text());
  }
}

// Code page 437 above 0x7F; the lower half is ASCII.
constexpr char16_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void append_utf8(std::string& out, char16_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Readers disagree on an extra area that is not an exact run of (tag, length, data) records:
// some refuse it, some stop at the first record that does not fit, some read past it. Only
// alignment padding of up to three zero bytes may follow the last record.
Status check_extra_area(std::string_view extra) {
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const std::size_t size = u16(extra, at + 2);
    if (size > extra.size() - at - 4) return fail("invalid ZIP archive: malformed extra field");
    // A ZIP64 field holds whole eight-byte values and a four-byte disk number; readers split
    // any other length each their own way.
    if (u16(extra, at) == EXTRA_ZIP64 && size != 8 && size != 16 && size != 24 && size != 28) {
      return fail("invalid ZIP archive: malformed extra field");
    }
    at += 4 + size;
  }
  if (extra.substr(at).find_first_not_of('\0') != std::string_view::npos) {
    return fail("invalid ZIP archive: malformed extra field");
  }
  return ok();
}

// The data of the first extra field with the given tag, in an area check_extra_area accepted.
std::optional<std::string_view> find_extra(std::string_view extra, std::uint16_t wanted) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t tag = u16(extra, at);
    const std::uint16_t size = u16(extra, at + 2);
    if (tag == wanted) return extra.substr(at + 4, size);
    at += 4 + size;
  }
  return std::nullopt;
}

// Extractors that know the Info-ZIP Unicode Path field take their name from it, so every
// such field must name the entry the gate checks: its UTF-8 text equals the stored name or
// the name as decoded.
Status check_unicode_paths(std::string_view extra, const Entry& entry) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t tag = u16(extra, at);
    const std::uint16_t size = u16(extra, at + 2);
    if (tag == EXTRA_UNICODE_PATH) {
      const std::string_view data = extra.substr(at + 4, size);
      const std::string_view path = data.size() >= 5 ? data.substr(5) : std::string_view();
      if (data.size() < 5 || (path != entry.raw_name && path != entry.name)) {
        return fail("invalid entry name: the Unicode Path extra field names another path");
      }
    }
    at += 4 + size;
  }
  return ok();
}

// The ZIP64 extended information of a central record: each field is present only when its
// 32-bit counterpart is saturated.
Status apply_zip64_extra(std::string_view extra, Entry& entry, bool need_uncompressed,
                         bool need_compressed, bool need_offset) {
  if (!need_uncompressed && !need_compressed && !need_offset) return ok();
  const auto data = find_extra(extra, EXTRA_ZIP64);
  if (!data) return fail("missing ZIP64 extra field");
  std::size_t pos = 0;
  auto take = [&](std::uint64_t& field) -> bool {
    if (pos + 8 > data->size()) return false;
    field = u64(*data, pos);
    pos += 8;
    return true;
  };
  if ((need_uncompressed && !take(entry.uncompressed_size)) ||
      (need_compressed && !take(entry.compressed_size)) ||
      (need_offset && !take(entry.local_header_offset))) {
    return fail("invalid ZIP64 extra field");
  }
  return ok();
}

struct ConverterClose {
  void operator()(UConverter* converter) const { ::ucnv_close(converter); }
};

// Shift-JIS as Windows reads it (code page 932); nullopt when the bytes are not such text.
std::optional<std::string> decode_shift_jis(std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UConverter, ConverterClose> converter(::ucnv_open("windows-31j", &status));
  if (U_FAILURE(status)) return std::nullopt;
  // Stop at the first byte sequence the code page does not map, instead of substituting.
  ::ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Every byte gives at most one UTF-16 unit.
  std::vector<UChar> wide(bytes.size() + 1);
  const int32_t wide_size =
      ::ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                      static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  int32_t out_size = 0;
  ::u_strToUTF8(nullptr, 0, &out_size, wide.data(), wide_size, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  status = U_ZERO_ERROR;
  std::string out(static_cast<std::size_t>(out_size), '\0');
  ::u_strToUTF8(out.data(), out_size, &out_size, wide.data(), wide_size, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
}

// The file a reference in a .osu names: quotes taken off, `\` read as the separator the game
// takes it for, beside the .osu's own folder, lower-cased as the game's file system compares.
std::string reference_path(std::string_view folder, std::string_view value) {
  value = text::trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  std::string path(folder);
  path += value;
  std::replace(path.begin(), path.end(), '\\', '/');
  return archive::unicode_lower(path);
}

// The files a .osu names by reference: its audio file, and its background, video and sample
// events. Every one of them stands before the timing points and hit objects.
void add_references(std::string_view content, std::string_view folder,
                    std::unordered_set<std::string>& out) {
  std::string_view section;
  for (std::string_view rest = text::strip_bom(content); !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with('[')) {
      section = line;
      if (section != "[General]" && section != "[Editor]" && section != "[Metadata]" &&
          section != "[Difficulty]" && section != "[Events]") {
        return;
      }
      continue;
    }
    if (section == "[General]" && line.starts_with("AudioFilename:")) {
      out.insert(reference_path(folder, line.substr(14)));
    } else if (section == "[Events]" && !line.starts_with("//")) {
      std::vector<std::string_view> fields;
      for (std::size_t at = 0;;) {
        const std::size_t comma = line.find(',', at);
        fields.push_back(line.substr(at, comma - at));
        if (comma == std::string_view::npos) break;
        at = comma + 1;
      }
      const std::string_view type = text::trim(fields[0]);
      std::size_t file_field = 0;
      if (type == "0" || type == "1" || type == "Video") file_field = 2;
      if (type == "5" || type == "Sample") file_field = 3;
      if (file_field != 0 && fields.size() > file_field) {
        out.insert(reference_path(folder, fields[file_field]));
      }
    }
  }
}

}  // namespace

std::string decode_unmarked_name(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  if (auto shift_jis = decode_shift_jis(bytes)) return std::move(*shift_jis);
  return decode_cp437(bytes);
}

std::string decode_cp437(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      append_utf8(out, CP437_HIGH[b - 0x80]);
    }
  }
  return out;
}

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, static_cast<const Bytef*>(data), static_cast<z_size_t>(size)));
}

bool Entry::is_directory() const {
  return name.ends_with('/') || name.ends_with('\\');
}

std::optional<std::uint32_t> Entry::unix_mode() const {
  const unsigned host = version_made_by >> 8;
  if ((host != HOST_UNIX && host != HOST_OSX) || external_attributes == 0) return std::nullopt;
  return external_attributes >> 16;
}

bool Entry::is_symlink() const {
  return ((external_attributes >> 16) & 0xF000) == 0xA000;
}

bool Entry::is_special_file() const {
  const std::uint32_t type = (external_attributes >> 16) & 0xF000;
  return type != 0 && type != 0x8000 && type != 0x4000;
}

Result<std::string> Reader::read_at(std::uint64_t offset, std::size_t size) const {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    QUARN_TRY(const std::size_t n, pread_some(fd_, out.data() + got, size - got, offset + got));
    if (n == 0) return fail("unexpected end of archive");
    got += n;
  }
  return out;
}

Result<Reader> Reader::open(int fd, std::uint64_t file_size) {
  Reader reader(fd, file_size);
  if (file_size < END_SIZE) return fail("invalid ZIP archive: end of central directory not found");

  // The end record sits within the last 64 KiB plus its own size. Readers disagree on which
  // record wins (the last signature, the last that fits, the one whose comment ends the file),
  // so only an archive in which all of them pick the same record is read: the last record is
  // the only one whose comment reaches exactly to the end of the file.
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, END_SIZE + MAX_COMMENT));
  const std::uint64_t tail_start = file_size - tail_size;
  QUARN_TRY(const std::string tail, reader.read_at(tail_start, tail_size));
  std::optional<std::size_t> last;
  std::optional<std::size_t> found;
  std::size_t ending_the_file = 0;
  // A signature too near the end to hold a whole record counts too: a reader that takes the
  // last signature finds it, and then no record.
  for (std::size_t at = tail_size - 4 + 1; at-- > 0;) {
    if (u32(tail, at) != SIG_END) continue;
    if (!last) last = at;
    if (at + END_SIZE <= tail_size && at + END_SIZE + u16(tail, at + 20) == tail_size) {
      found = at;
      ++ending_the_file;
    }
  }
  if (!last) return fail("invalid ZIP archive: end of central directory not found");
  if (!found) {
    return fail("invalid ZIP archive: end of central directory record does not end the file");
  }
  if (ending_the_file > 1 || *found != *last) {
    return fail("invalid ZIP archive: more than one end of central directory record");
  }

  const std::string_view end(tail.data() + *found, END_SIZE);
  const std::uint64_t end_offset = tail_start + *found;
  const std::uint16_t disk = u16(end, 4);
  const std::uint16_t directory_disk = u16(end, 6);
  std::uint64_t entries_on_disk = u16(end, 8);
  std::uint64_t entries = u16(end, 10);
  std::uint64_t directory_size = u32(end, 12);
  std::uint64_t directory_offset = u32(end, 16);
  std::uint64_t directory_end_limit = end_offset;
  reader.records_start_ = end_offset;
  bool zip64 = false;

  if (end_offset >= LOCATOR64_SIZE) {
    QUARN_TRY(const std::string locator,
              reader.read_at(end_offset - LOCATOR64_SIZE, LOCATOR64_SIZE));
    if (u32(locator, 0) == SIG_LOCATOR64) {
      const std::uint64_t end64_offset = u64(locator, 8);
      if (u32(locator, 4) != 0 || u32(locator, 16) > 1) {
        return fail("multi-disk ZIP archives are not supported");
      }
      if (end64_offset > end_offset - LOCATOR64_SIZE ||
          end_offset - LOCATOR64_SIZE - end64_offset < END64_SIZE) {
        return fail("invalid ZIP64 end of central directory locator");
      }
      QUARN_TRY(const std::string end64, reader.read_at(end64_offset, END64_SIZE));
      if (u32(end64, 0) != SIG_END64) return fail("invalid ZIP64 end of central directory record");
      // Some readers look for this record right before the locator instead of where the
      // locator points, so it must be there, without extensible data.
      if (u64(end64, 4) != END64_SIZE - 12 ||
          end64_offset + END64_SIZE != end_offset - LOCATOR64_SIZE) {
        return fail("invalid ZIP64 end of central directory record");
      }
      if (u32(end64, 16) != 0 || u32(end64, 20) != 0) {
        return fail("multi-disk ZIP archives are not supported");
      }
      entries_on_disk = u64(end64, 24);
      entries = u64(end64, 32);
      directory_size = u64(end64, 40);
      directory_offset = u64(end64, 48);
      // Readers without ZIP64 follow the classic record, so it must lead to the same central
      // directory: each of its fields equals the ZIP64 value or is saturated.
      auto agrees = [](std::uint64_t classic, std::uint64_t wide, std::uint64_t saturated) {
        return classic == wide || classic == saturated;
      };
      if (!agrees(disk, 0, 0xFFFF) || !agrees(directory_disk, 0, 0xFFFF) ||
          !agrees(u16(end, 8), entries_on_disk, 0xFFFF) || !agrees(u16(end, 10), entries, 0xFFFF) ||
          !agrees(u32(end, 12), directory_size, 0xFFFFFFFF) ||
          !agrees(u32(end, 16), directory_offset, 0xFFFFFFFF)) {
        return fail("invalid ZIP archive: the end of central directory records disagree");
      }
      zip64 = true;
      directory_end_limit = end64_offset;
      reader.records_start_ = end64_offset;
    }
  }
  if ((!zip64 && (disk != 0 || directory_disk != 0)) || entries_on_disk != entries) {
    return fail("multi-disk ZIP archives are not supported");
  }
  if (directory_offset > directory_end_limit ||
      directory_size > directory_end_limit - directory_offset) {
    return fail("invalid ZIP archive: central directory lies outside the file");
  }
  if (entries > directory_size / CENTRAL_SIZE) {
    return fail("invalid ZIP archive: central directory is too small for its entry count");
  }
  reader.entry_count_ = entries;
  reader.directory_offset_ = directory_offset;
  reader.directory_size_ = directory_size;
  reader.buffer_offset_ = 0;
  return reader;
}

void Reader::rewind() {
  entries_read_ = 0;
  cursor_ = 0;
}

Status Reader::fill_directory_buffer(std::size_t need) {
  if (cursor_ >= buffer_offset_ && cursor_ + need <= buffer_offset_ + buffer_.size()) return ok();
  if (cursor_ + need > directory_size_) {
    return fail("invalid ZIP archive: central directory record runs past its end");
  }
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::size_t>(need, CHUNK), directory_size_ - cursor_));
  QUARN_TRY(buffer_, read_at(directory_offset_ + cursor_, want));
  buffer_offset_ = cursor_;
  return ok();
}

Result<Entry> Reader::next_entry() {
  if (entries_read_ >= entry_count_) return fail("no more entries in the central directory");
  QUARN_TRY_STATUS(fill_directory_buffer(CENTRAL_SIZE));
  std::string_view record(buffer_.data() + (cursor_ - buffer_offset_), CENTRAL_SIZE);
  if (u32(record, 0) != SIG_CENTRAL) return fail("invalid central directory header signature");
  Entry entry;
  entry.version_made_by = u16(record, 4);
  entry.version_needed = u16(record, 6);
  entry.flags = u16(record, 8);
  entry.method = u16(record, 10);
  entry.crc32 = u32(record, 16);
  entry.compressed_size = u32(record, 20);
  entry.uncompressed_size = u32(record, 24);
  const std::size_t name_size = u16(record, 28);
  const std::size_t extra_size = u16(record, 30);
  const std::size_t comment_size = u16(record, 32);
  const std::uint16_t disk_start = u16(record, 34);
  entry.external_attributes = u32(record, 38);
  entry.local_header_offset = u32(record, 42);

  const std::size_t total = CENTRAL_SIZE + name_size + extra_size + comment_size;
  QUARN_TRY_STATUS(fill_directory_buffer(total));
  const std::string_view full(buffer_.data() + (cursor_ - buffer_offset_), total);
  entry.raw_name = std::string(full.substr(CENTRAL_SIZE, name_size));
  const std::string_view extra = full.substr(CENTRAL_SIZE + name_size, extra_size);
  QUARN_TRY_STATUS(check_extra_area(extra));
  QUARN_TRY_STATUS(apply_zip64_extra(extra, entry, entry.uncompressed_size == 0xFFFFFFFF,
                                     entry.compressed_size == 0xFFFFFFFF,
                                     entry.local_header_offset == 0xFFFFFFFF));
  if (disk_start != 0 && disk_start != 0xFFFF) {
    return fail("multi-disk ZIP archives are not supported");
  }
  // A NUL would cut the name short wherever it meets a C string, so the name is not trusted.
  if (entry.raw_name.find('\0') != std::string::npos) {
    return fail("invalid entry name: contains a NUL byte");
  }
  if (entry.flags & FLAG_UTF8) {
    if (!text::is_valid_utf8(entry.raw_name)) return fail("invalid entry name: not UTF-8");
    entry.name = entry.raw_name;
  } else {
    entry.name = decode_unmarked_name(entry.raw_name);
    // Bytes that read as both UTF-8 and Shift-JIS: the game reads Shift-JIS, and a .osu of
    // the set naming the file in that reading shows that its writer meant it.
    if (!plain_names_ && entry.name == entry.raw_name) {
      if (auto shift_jis = decode_shift_jis(entry.raw_name);
          shift_jis && *shift_jis != entry.name) {
        if (references().contains(archive::unicode_lower(*shift_jis))) {
          entry.name = std::move(*shift_jis);
        }
      }
    }
  }
  QUARN_TRY_STATUS(check_unicode_paths(extra, entry));
  cursor_ += total;
  ++entries_read_;
  // Readers that walk the directory by its size rather than its count must meet the same
  // records, so the counted records fill the directory exactly.
  if (entries_read_ == entry_count_ && cursor_ != directory_size_) {
    return fail("invalid ZIP archive: central directory size differs from its records");
  }
  return entry;
}

const std::unordered_set<std::string>& Reader::references() {
  if (references_) return *references_;
  references_.emplace();
  // Bounds the inflation an archive can ask for before the gate has checked its entries.
  constexpr std::size_t MAX_OSU_PREFIX = std::size_t{4} << 20;
  constexpr std::uint64_t MAX_TOTAL = std::uint64_t{32} << 20;
  Reader walk = *this;
  walk.plain_names_ = true;
  walk.rewind();
  std::uint64_t total = 0;
  std::vector<char> buffer(CHUNK);
  for (std::uint64_t i = 0; i < walk.entry_count_ && total < MAX_TOTAL; ++i) {
    // A damaged record is the caller's to report, from its own walk.
    auto entry = walk.next_entry();
    if (!entry) break;
    if (entry->is_directory() || !text::ends_with_ascii_ci(entry->name, ".osu")) continue;
    auto content = walk.open_entry(*entry);
    if (!content) continue;
    std::string text;
    while (text.size() < MAX_OSU_PREFIX && total < MAX_TOTAL) {
      const auto n = content->read(buffer.data(), buffer.size());
      if (!n || *n == 0) break;
      text.append(buffer.data(), *n);
      total += *n;
    }
    const std::size_t slash = entry->name.rfind('/');
    add_references(text, slash == std::string::npos ? "" : entry->name.substr(0, slash + 1),
                   *references_);
  }
  return *references_;
}

struct EntryReader::State {
  int fd = -1;
  std::uint16_t method = 0;
  std::uint64_t position = 0;   // next stored byte in the file
  std::uint64_t remaining = 0;  // stored bytes not yet taken from the file
  std::uint32_t expected_crc = 0;
  std::uint32_t crc = 0;
  Extent extent;
  bool ended = false;
  std::optional<Inflater> inflater;

  Status finish() {
    ended = true;
    if (crc != expected_crc) return fail("invalid checksum: CRC-32 mismatch");
    return ok();
  }

  Result<std::size_t> read_stored(char* out, std::size_t size) {
    if (remaining == 0) {
      QUARN_TRY_STATUS(finish());
      return std::size_t{0};
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining));
    QUARN_TRY(const std::size_t n, pread_some(fd, out, want, position));
    if (n == 0) return fail("unexpected end of archive");
    position += n;
    remaining -= n;
    crc = crc32_update(crc, out, n);
    return n;
  }

  Result<std::size_t> read_deflate(char* out, std::size_t size) {
    QUARN_TRY(const std::size_t n, inflater->read(out, size));
    if (n > 0) return n;
    crc = inflater->crc();
    QUARN_TRY_STATUS(finish());
    return std::size_t{0};
  }

  Result<std::size_t> read(char* out, std::size_t size) {
    if (ended || size == 0) return std::size_t{0};
    if (method == METHOD_STORED) return read_stored(out, size);
    return read_deflate(out, size);
  }
};

EntryReader::EntryReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

Result<std::size_t> EntryReader::read(char* out, std::size_t size) {
  return state_->read(out, size);
}

Extent EntryReader::extent() const {
  return state_->extent;
}

Result<std::size_t> Reader::descriptor_length(const Entry& entry, std::uint64_t offset,
                                              bool zip64) const {
  // The signature is optional. Streaming readers take eight-byte sizes after a ZIP64 local
  // header and four-byte sizes otherwise; the share package writes four saturated bytes after
  // a ZIP64 local header instead, which sends readers to the ZIP64 records.
  constexpr std::size_t LONGEST = 24;
  const std::size_t available =
      static_cast<std::size_t>(std::min<std::uint64_t>(LONGEST, file_size_ - offset));
  QUARN_TRY(const std::string bytes, read_at(offset, available));
  for (const std::size_t start : {std::size_t{4}, std::size_t{0}}) {
    if (start == 4 && (bytes.size() < 4 || u32(bytes, 0) != SIG_DESCRIPTOR)) continue;
    // A CRC-32 equal to the signature reads as a signature to every reader that looks for one.
    if (start == 0 && entry.crc32 == SIG_DESCRIPTOR) break;
    for (const std::size_t width : {std::size_t{8}, std::size_t{4}}) {
      if (width == 8 && !zip64) continue;
      const std::size_t length = start + 4 + 2 * width;
      if (length > bytes.size() || u32(bytes, start) != entry.crc32) continue;
      auto agrees = [&](std::size_t at, std::uint64_t central) {
        if (width == 8) return u64(bytes, at) == central;
        const std::uint32_t value = u32(bytes, at);
        return zip64 ? value == 0xFFFFFFFF : value == central;
      };
      if (agrees(start + 4, entry.compressed_size) &&
          agrees(start + 4 + width, entry.uncompressed_size)) {
        return length;
      }
    }
  }
  return fail("invalid data descriptor: differs from the central directory");
}

Status Reader::check_tiling(std::vector<Extent> entries) const {
  entries.push_back(Extent{directory_offset_, directory_offset_ + directory_size_});
  std::sort(entries.begin(), entries.end(),
            [](const Extent& a, const Extent& b) { return a.begin < b.begin; });
  std::uint64_t covered = 0;
  for (const Extent& extent : entries) {
    if (extent.begin < covered) return fail("invalid ZIP archive: entries overlap");
    if (extent.begin > covered) return fail("invalid ZIP archive: bytes outside the entries");
    covered = extent.end;
  }
  // The end records were placed back to back up to the end of the file when they were read.
  if (covered != records_start_) return fail("invalid ZIP archive: bytes outside the entries");
  return ok();
}

Result<Reader::Located> Reader::locate(const Entry& entry) const {
  if (entry.flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION)) {
    return fail("unsupported archive: encrypted entries are not supported");
  }
  // Readers that know no later version refuse or skip such an entry.
  if (entry.version_needed > MAX_VERSION_NEEDED) {
    return fail("unsupported archive: version needed to extract is above 4.5");
  }
  if (entry.flags & FLAG_PATCHED) {
    return fail("unsupported archive: patched data is not supported");
  }
  if (entry.method != METHOD_STORED && entry.method != METHOD_DEFLATE) {
    return fail("unsupported archive: compression method " + std::to_string(entry.method) +
                " is not supported");
  }
  if (entry.local_header_offset > file_size_ ||
      file_size_ - entry.local_header_offset < LOCAL_SIZE) {
    return fail("invalid local file header: outside the archive");
  }
  QUARN_TRY(const std::string local, read_at(entry.local_header_offset, LOCAL_SIZE));
  if (u32(local, 0) != SIG_LOCAL) return fail("invalid local file header signature");
  const std::uint16_t local_flags = u16(local, 6);
  const std::uint16_t local_method = u16(local, 8);
  const std::uint32_t local_crc = u32(local, 14);
  std::uint64_t local_compressed = u32(local, 18);
  std::uint64_t local_uncompressed = u32(local, 22);
  const std::size_t name_size = u16(local, 26);
  const std::size_t extra_size = u16(local, 28);
  if (local_flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION)) {
    return fail("unsupported archive: encrypted entries are not supported");
  }
  if (local_flags & FLAG_PATCHED) {
    return fail("unsupported archive: patched data is not supported");
  }
  // Streaming extractors read only the local header (and the data descriptor), so it must
  // describe the entry exactly as the central record does.
  if (local_method != entry.method) {
    return fail("invalid local file header: compression method differs from the central directory");
  }
  constexpr std::uint16_t AGREED_FLAGS = FLAG_DATA_DESCRIPTOR | FLAG_UTF8;
  if ((local_flags & AGREED_FLAGS) != (entry.flags & AGREED_FLAGS)) {
    return fail("invalid local file header: flags differ from the central directory");
  }
  const std::uint64_t name_offset = entry.local_header_offset + LOCAL_SIZE;
  if (name_size != entry.raw_name.size()) {
    return fail("invalid local file header: name differs from the central directory");
  }
  if (file_size_ - name_offset < name_size + extra_size) {
    return fail("invalid local file header: outside the archive");
  }
  QUARN_TRY(const std::string local_rest, read_at(name_offset, name_size + extra_size));
  const std::string_view local_name = std::string_view(local_rest).substr(0, name_size);
  const std::string_view local_extra = std::string_view(local_rest).substr(name_size);
  if (local_name != entry.raw_name) {
    return fail("invalid local file header: name differs from the central directory");
  }
  QUARN_TRY_STATUS(check_extra_area(local_extra));
  QUARN_TRY_STATUS(check_unicode_paths(local_extra, entry));
  const auto local_zip64 = find_extra(local_extra, EXTRA_ZIP64);
  // With only one size saturated, readers disagree on which value the ZIP64 field holds first.
  if ((local_compressed == 0xFFFFFFFF) != (local_uncompressed == 0xFFFFFFFF) &&
      !test_build::archive_reading_checks_off()) {
    return fail("invalid local file header: sizes differ from the central directory");
  }
  if (local_compressed == 0xFFFFFFFF || local_uncompressed == 0xFFFFFFFF) {
    if (!local_zip64 || local_zip64->size() < 16) {
      return fail("invalid local file header: missing ZIP64 extra field");
    }
    local_uncompressed = u64(*local_zip64, 0);
    local_compressed = u64(*local_zip64, 8);
  }
  // With a data descriptor the local fields may be left zero; the descriptor then carries them.
  const bool descriptor = (entry.flags & FLAG_DATA_DESCRIPTOR) != 0;
  auto agrees = [&](std::uint64_t local_value, std::uint64_t central_value) {
    return local_value == central_value || (descriptor && local_value == 0);
  };
  if (!agrees(local_crc, entry.crc32)) {
    return fail("invalid local file header: CRC-32 differs from the central directory");
  }
  if (!agrees(local_compressed, entry.compressed_size) ||
      !agrees(local_uncompressed, entry.uncompressed_size)) {
    return fail("invalid local file header: sizes differ from the central directory");
  }
  const std::uint64_t data_offset = name_offset + name_size + extra_size;
  if (data_offset > file_size_ || file_size_ - data_offset < entry.compressed_size) {
    return fail("invalid ZIP archive: entry data lies outside the file");
  }
  std::uint64_t entry_end = data_offset + entry.compressed_size;
  // Stored data says nothing of where it ends, so a streaming reader has to guess where the
  // descriptor starts; an empty entry leaves nothing to guess (Info-ZIP streams empty files so).
  if (descriptor && entry.method == METHOD_STORED && entry.compressed_size != 0) {
    return fail("invalid data descriptor: differs from the central directory");
  }
  if (descriptor) {
    QUARN_TRY(const std::size_t length,
              descriptor_length(entry, entry_end, local_zip64.has_value()));
    entry_end += length;
  }
  return Located{data_offset, Extent{entry.local_header_offset, entry_end}};
}

Result<Extent> Reader::entry_extent(const Entry& entry) const {
  QUARN_TRY(const Located located, locate(entry));
  return located.extent;
}

Result<EntryReader> Reader::open_entry(const Entry& entry) const {
  QUARN_TRY(const Located located, locate(entry));
  auto state = std::make_unique<EntryReader::State>();
  state->fd = fd_;
  state->method = entry.method;
  state->position = located.data_offset;
  state->remaining = entry.compressed_size;
  state->expected_crc = entry.crc32;
  state->extent = located.extent;
  if (entry.method == METHOD_DEFLATE) {
    const int fd = fd_;
    const std::uint64_t data_offset = located.data_offset;
    state->inflater.emplace(
        [fd, data_offset](std::uint64_t offset, char* out, std::size_t size) {
          return pread_some(fd, out, size, data_offset + offset);
        },
        entry.compressed_size);
  }
  return EntryReader(std::move(state));
}

}  // namespace quarn::zip
