#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <optional>
#include <string>
#include <string_view>

#include "indexer_text.hpp"
#include "quarn/common/beneath.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/text.hpp"
#include "quarn/library/indexer.hpp"

namespace quarn::indexer {
namespace {

constexpr std::uint64_t MAX_OSU_BYTES = 2'097'152;
constexpr std::size_t MAX_TAG_CHARACTERS = 512;

struct BeatmapFields {
  std::string title;
  std::string artist;
  std::string title_romanised;
  std::string artist_romanised;
  std::string creator;
  std::string version;
  std::string tags;
  std::optional<std::string> title_unicode;
  std::optional<std::string> artist_unicode;
};

// The first max_characters Unicode scalar values of valid UTF-8.
std::string first_characters(std::string_view text, std::size_t max_characters) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == max_characters) return std::string(text.substr(0, i));
    ++characters;
  }
  return std::string(text);
}

std::string_view strip_leading_boms(std::string_view line) {
  while (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  return line;
}

void apply_key(BeatmapFields& fields, std::string_view key, std::string_view value) {
  if (text::ascii_iequals(key, "Title")) {
    fields.title = value;
  } else if (text::ascii_iequals(key, "Artist")) {
    fields.artist = value;
  } else if (text::ascii_iequals(key, "Creator")) {
    fields.creator = value;
  } else if (text::ascii_iequals(key, "Version")) {
    fields.version = value;
  } else if (text::ascii_iequals(key, "Tags")) {
    fields.tags = first_characters(value, MAX_TAG_CHARACTERS);
  } else if (text::ascii_iequals(key, "TitleUnicode")) {
    fields.title_unicode = std::string(value);
  } else if (text::ascii_iequals(key, "ArtistUnicode")) {
    fields.artist_unicode = std::string(value);
  }
}

// The next line at or after `at`, without its line feed and one carriage return before it;
// `at` moves past the line feed.
std::string_view next_line(std::string_view bytes, std::size_t& at) {
  const std::size_t lf = bytes.find('\n', at);
  const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
  std::string_view line = bytes.substr(at, end - at);
  if (line.ends_with('\r')) line.remove_suffix(1);
  at = lf == std::string_view::npos ? bytes.size() : lf + 1;
  return line;
}

// Takes a file's bytes as they are read, in pieces of any length, and gives the same fields as
// one look at the whole file would.
//
// Old files carry comments and storyboard lines in legacy encodings, so a line that is not
// UTF-8 outside [Metadata] is passed over; inside it the values must be text.
class FieldReader {
 public:
  void feed(std::string_view bytes) {
    if (failed_) return;
    const std::size_t last = bytes.rfind('\n');
    if (last == std::string_view::npos) {
      carry_.append(bytes);
      return;
    }
    std::size_t start = 0;
    // A line begun in an earlier piece ends in this one.
    if (!carry_.empty()) {
      start = bytes.find('\n') + 1;
      carry_.append(bytes.substr(0, start));
      read_lines(carry_);
      carry_.clear();
    }
    read_lines(bytes.substr(start, last + 1 - start));
    carry_.assign(bytes.substr(last + 1));
  }

  Result<BeatmapFields> finish() {
    if (!failed_ && !carry_.empty()) read_lines(carry_);
    if (failed_) return fail("stream did not contain valid UTF-8");
    if (!seen_metadata_ || fields_.title.empty() || fields_.artist.empty() ||
        fields_.version.empty()) {
      return fail("osu! file has incomplete [Metadata] fields");
    }
    // The plain names are kept beside the Unicode ones for search, unless they are the same.
    if (fields_.title_unicode && !fields_.title_unicode->empty()) {
      if (*fields_.title_unicode != fields_.title)
        fields_.title_romanised = std::move(fields_.title);
      fields_.title = *fields_.title_unicode;
    }
    if (fields_.artist_unicode && !fields_.artist_unicode->empty()) {
      if (*fields_.artist_unicode != fields_.artist)
        fields_.artist_romanised = std::move(fields_.artist);
      fields_.artist = *fields_.artist_unicode;
    }
    if (fields_.creator.empty()) fields_.creator = "Unknown creator";
    return std::move(fields_);
  }

 private:
  // Whole lines, the last one ending the bytes with or without its line feed.
  //
  // Outside [Metadata] only a section header can matter, and a header holds a '['; the lines
  // before the next '[' are passed over without being looked at. The hit objects that make up
  // most of a file hold none.
  void read_lines(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      if (!in_metadata_) {
        const std::size_t bracket = bytes.find('[', at);
        if (bracket == std::string_view::npos) break;
        const std::size_t lf = bytes.rfind('\n', bracket);
        if (lf != std::string_view::npos && lf >= at) at = lf + 1;
      }
      const std::string_view raw = next_line(bytes, at);
      if (!text::is_valid_utf8(raw)) {
        if (in_metadata_) {
          failed_ = true;
          return;
        }
        continue;
      }
      const std::string_view line = text::trim(strip_leading_boms(raw));
      if (!line.empty() && line.front() == '[' && line.back() == ']') {
        in_metadata_ = text::ascii_iequals(line, "[Metadata]");
        seen_metadata_ = seen_metadata_ || in_metadata_;
        continue;
      }
      if (!in_metadata_) continue;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      apply_key(fields_, text::trim(line.substr(0, colon)), text::trim(line.substr(colon + 1)));
    }
  }

  BeatmapFields fields_;
  bool in_metadata_ = false;
  bool seen_metadata_ = false;
  bool failed_ = false;
  std::string carry_;
};

Result<BeatmapFields> read_fields(std::string_view bytes) {
  FieldReader reader;
  reader.feed(bytes);
  return reader.finish();
}

// The next bytes of an open file, up to the room given: how many, 0 at its end.
Result<std::size_t> read_some(const files::Fd& fd, char* into, std::size_t room) {
  for (;;) {
    const ssize_t n = ::read(fd.get(), into, room);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(files::last_error_text());
  }
}

Error too_large_read() {
  return Error("file is larger than " + std::to_string(MAX_OSU_BYTES) + " bytes",
               ErrorKind::too_large);
}

// Reads the rest of an open regular file as files::read_file does, but appended straight to
// `out`, with room made from the size just taken, so that the bytes are copied once; a file
// that grew meanwhile is still read to its end, up to the cap. On failure `out` is as it was.
Status read_open_file(const files::Fd& fd, const struct stat& st, std::string& out) {
  const std::size_t start = out.size();
  // One byte more than expected, so that the read at the end of an unchanged file finds it.
  std::size_t capacity = start + static_cast<std::size_t>(st.st_size) + 1;
  std::size_t filled = start;
  for (;;) {
    if (filled == capacity) capacity += 65536;
    // The read fills the buffer, so it is not cleared first: clearing fresh pages cost more
    // than reading into them.
    Result<std::size_t> n = 0;
    out.resize_and_overwrite(capacity, [&](char* bytes, std::size_t) {
      n = read_some(fd, bytes + filled, capacity - filled);
      return filled + (n ? *n : 0);
    });
    if (!n) {
      out.resize(start);
      return fail(std::move(n).error());
    }
    if (*n == 0) break;
    filled += *n;
    if (filled - start > MAX_OSU_BYTES) {
      out.resize(start);
      return fail(too_large_read());
    }
  }
  return ok();
}

std::string folder_name_of(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  return parent.empty() ? "Unknown" : display_name(parent, NameKind::folder);
}

// The whole file, when it can be read and is not larger than the cap. The file is opened
// first and its size taken from the open file, one query fewer per file; when it cannot be
// opened, the size is asked of the path, so that the failure is the one it would be had the
// size been asked first.
Result<files::Fd> open_osu(const detail::ScanRoot& root, const std::filesystem::path& at) {
  if (root.beneath()) return files::open_beneath(root.fd, at, O_RDONLY | O_NONBLOCK);
  files::Fd fd(::open(at.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(files::last_error_text());
  return fd;
}

// 0, or the errno of the failure.
int stat_osu(const detail::ScanRoot& root, const std::filesystem::path& at, struct stat& st) {
  if (root.beneath()) return files::stat_beneath(root.fd, at, st);
  return ::stat(at.c_str(), &st) == 0 ? 0 : errno;
}

// The file opened for reading, when it is a regular file not larger than the cap.
Result<files::Fd> open_checked(const detail::ScanRoot& root, const std::filesystem::path& at,
                               struct stat& st) {
  auto fd = open_osu(root, at);
  if (!fd) {
    if (const int error = stat_osu(root, at, st); error != 0) return fail(files::errno_text(error));
    if (static_cast<std::uint64_t>(st.st_size) > MAX_OSU_BYTES) {
      return fail("osu! file is too large");
    }
    return fail(fd.error());
  }
  if (::fstat(fd->get(), &st) != 0) return fail(files::last_error_text());
  if (static_cast<std::uint64_t>(st.st_size) > MAX_OSU_BYTES) {
    return fail("osu! file is too large");
  }
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return fd;
}

// What a failed read of an opened file is reported as.
Error read_failure(const detail::ScanRoot& root, const std::filesystem::path& path,
                   const std::filesystem::path& at, Error error) {
  // Grown past the cap since the size was taken.
  struct stat st {};
  const bool there = root.beneath() ? stat_osu(root, at, st) == 0 : files::exists_no_follow(path);
  if (there && error.is(ErrorKind::too_large)) return Error("osu! file is too large");
  return error;
}

std::filesystem::path at_of(const detail::ScanRoot& root, const std::filesystem::path& path) {
  return root.beneath() ? root.relative(path.native()) : path;
}

// Appends the file's bytes to `out`; on failure `out` is as it was.
Status read_osu_bytes(const detail::ScanRoot& root, const std::filesystem::path& path,
                      std::string& out) {
  const std::filesystem::path at = at_of(root, path);
  struct stat st {};
  QUARN_TRY(files::Fd fd, open_checked(root, at, st));
  auto read = read_open_file(fd, st, out);
  if (!read) return fail(read_failure(root, path, at, std::move(read).error()));
  return ok();
}

// One file of a batch, read a chunk at a time as the lanes ask for its bytes; each chunk is
// parsed as it comes in.
struct StreamedFile {
  files::Fd fd;
  bool opened = false;
  std::uint64_t bytes = 0;
  std::optional<Error> error;
  FieldReader fields;

  std::optional<std::size_t> read(const detail::ScanRoot& root, const std::filesystem::path& path,
                                  std::span<char> into) {
    const std::filesystem::path at = at_of(root, path);
    if (!opened) {
      opened = true;
      struct stat st {};
      auto open = open_checked(root, at, st);
      if (!open) return failed(std::move(open).error());
      fd = std::move(*open);
    }
    auto n = read_some(fd, into.data(), into.size());
    if (!n) return failed(read_failure(root, path, at, std::move(n).error()));
    bytes += *n;
    if (bytes > MAX_OSU_BYTES) return failed(read_failure(root, path, at, too_large_read()));
    if (*n == 0) {
      fd.reset();
      return 0;
    }
    fields.feed(std::string_view(into.data(), *n));
    return *n;
  }

 private:
  std::nullopt_t failed(Error why) {
    error = std::move(why);
    fd.reset();
    return std::nullopt;
  }
};

LocalBeatmapMeta record_of(const std::filesystem::path& path, BeatmapFields fields,
                           std::string md5) {
  LocalBeatmapMeta meta;
  meta.title = std::move(fields.title);
  meta.artist = std::move(fields.artist);
  meta.title_romanised = std::move(fields.title_romanised);
  meta.artist_romanised = std::move(fields.artist_romanised);
  meta.creator = std::move(fields.creator);
  meta.version = std::move(fields.version);
  meta.tags = std::move(fields.tags);
  meta.folder_name = folder_name_of(path);
  meta.osu_file_path = path.string();
  meta.source = "stable";
  meta.md5 = std::move(md5);
  return meta;
}

}  // namespace

Result<LocalBeatmapMeta> parse_osu_metadata(const std::filesystem::path& path) {
  std::string bytes;
  QUARN_TRY_STATUS(read_osu_bytes({}, path, bytes));
  std::string md5 = digest::md5_hex(bytes);
  QUARN_TRY(BeatmapFields fields, read_fields(bytes));
  return record_of(path, std::move(fields), std::move(md5));
}

namespace detail {

std::vector<Result<LocalBeatmapMeta>> parse_osu_files(const ScanRoot& root,
                                                      std::span<const std::filesystem::path> paths,
                                                      std::string& buffer) {
  std::vector<StreamedFile> files(paths.size());
  std::vector<std::string> digests = digest::md5_hex_each_read(
      paths.size(),
      [&](std::size_t i, std::span<char> into) { return files[i].read(root, paths[i], into); },
      buffer);
  std::vector<Result<LocalBeatmapMeta>> out;
  out.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (files[i].error) {
      out.push_back(std::unexpected(std::move(*files[i].error)));
      continue;
    }
    auto fields = files[i].fields.finish();
    if (!fields) {
      out.push_back(std::unexpected(std::move(fields).error()));
      continue;
    }
    out.push_back(record_of(paths[i], std::move(*fields), std::move(digests[i])));
  }
  return out;
}

}  // namespace detail

}  // namespace quarn::indexer
