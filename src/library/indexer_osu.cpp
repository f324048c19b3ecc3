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

// Old files carry comments and storyboard lines in legacy encodings, so a line that is not
// UTF-8 outside [Metadata] is passed over; inside it the values must be text.
//
// Outside [Metadata] only a section header can matter, and a header holds a '['; the lines
// before the next '[' are passed over without being looked at. The hit objects that make up
// most of a file hold none.
Result<BeatmapFields> read_fields(std::string_view bytes) {
  BeatmapFields fields;
  bool in_metadata = false;
  bool seen_metadata = false;
  for (std::size_t at = 0; at < bytes.size();) {
    if (!in_metadata) {
      const std::size_t bracket = bytes.find('[', at);
      if (bracket == std::string_view::npos) break;
      const std::size_t lf = bytes.rfind('\n', bracket);
      if (lf != std::string_view::npos && lf >= at) at = lf + 1;
    }
    const std::string_view raw = next_line(bytes, at);
    if (!text::is_valid_utf8(raw)) {
      if (in_metadata) return fail("stream did not contain valid UTF-8");
      continue;
    }
    const std::string_view line = text::trim(strip_leading_boms(raw));
    if (!line.empty() && line.front() == '[' && line.back() == ']') {
      in_metadata = text::ascii_iequals(line, "[Metadata]");
      seen_metadata = seen_metadata || in_metadata;
      continue;
    }
    if (!in_metadata) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    apply_key(fields, text::trim(line.substr(0, colon)), text::trim(line.substr(colon + 1)));
  }
  if (!seen_metadata || fields.title.empty() || fields.artist.empty() || fields.version.empty()) {
    return fail("osu! file has incomplete [Metadata] fields");
  }
  // The plain names are kept beside the Unicode ones for search, unless they are the same.
  if (fields.title_unicode && !fields.title_unicode->empty()) {
    if (*fields.title_unicode != fields.title) fields.title_romanised = std::move(fields.title);
    fields.title = *fields.title_unicode;
  }
  if (fields.artist_unicode && !fields.artist_unicode->empty()) {
    if (*fields.artist_unicode != fields.artist) fields.artist_romanised = std::move(fields.artist);
    fields.artist = *fields.artist_unicode;
  }
  if (fields.creator.empty()) fields.creator = "Unknown creator";
  return fields;
}

// Reads the rest of an open regular file as files::read_file does, but appended straight to
// `out`, with room made from the size just taken, so that the bytes are copied once; a file
// that grew meanwhile is still read to its end, up to the cap. On failure `out` is as it was.
Status read_open_file(const files::Fd& fd, const struct stat& st, std::string& out) {
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const std::size_t start = out.size();
  // One byte more than expected, so that the read at the end of an unchanged file finds it.
  std::size_t capacity = start + static_cast<std::size_t>(st.st_size) + 1;
  std::size_t filled = start;
  for (;;) {
    if (filled == capacity) capacity += 65536;
    // The read fills the buffer, so it is not cleared first: clearing fresh pages cost more
    // than reading into them.
    ssize_t n = 0;
    int error = 0;
    out.resize_and_overwrite(capacity, [&](char* bytes, std::size_t) {
      n = ::read(fd.get(), bytes + filled, capacity - filled);
      if (n < 0) error = errno;
      return n > 0 ? filled + static_cast<std::size_t>(n) : filled;
    });
    if (n < 0) {
      if (error == EINTR) continue;
      out.resize(start);
      errno = error;
      return fail(files::last_error_text());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled - start > MAX_OSU_BYTES) {
      out.resize(start);
      return fail(ErrorKind::too_large,
                  "file is larger than " + std::to_string(MAX_OSU_BYTES) + " bytes");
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

// Appends the file's bytes to `out`; on failure `out` is as it was.
Status read_osu_bytes(const detail::ScanRoot& root, const std::filesystem::path& path,
                      std::string& out) {
  const std::filesystem::path at = root.beneath() ? root.relative(path.native()) : path;
  auto fd = open_osu(root, at);
  struct stat st {};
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
  auto read = read_open_file(*fd, st, out);
  if (!read) {
    // Grown past the cap since the size was taken.
    const bool there = root.beneath() ? stat_osu(root, at, st) == 0 : files::exists_no_follow(path);
    if (there && read.error().is(ErrorKind::too_large)) {
      return fail("osu! file is too large");
    }
    return read;
  }
  return ok();
}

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
  std::vector<Result<LocalBeatmapMeta>> out(paths.size());
  std::vector<BeatmapFields> fields(paths.size());
  // The files are read one after the other into the one buffer; where each lies is known once
  // all are in, as the buffer may move while it grows.
  buffer.clear();
  std::vector<std::pair<std::size_t, std::size_t>> spans(paths.size());
  // Only the files that read as beatmaps are hashed: the digest of the others is never used.
  std::vector<std::size_t> readable;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::size_t start = buffer.size();
    if (auto read = read_osu_bytes(root, paths[i], buffer); !read) {
      out[i] = std::unexpected(std::move(read).error());
      continue;
    }
    auto parsed = read_fields(std::string_view(buffer).substr(start));
    if (!parsed) {
      buffer.resize(start);
      out[i] = std::unexpected(std::move(parsed).error());
      continue;
    }
    spans[i] = {start, buffer.size() - start};
    fields[i] = std::move(*parsed);
    readable.push_back(i);
  }
  std::vector<std::string_view> hashed;
  hashed.reserve(readable.size());
  for (const std::size_t i : readable) {
    hashed.push_back(std::string_view(buffer).substr(spans[i].first, spans[i].second));
  }
  std::vector<std::string> digests = digest::md5_hex_each(hashed);
  for (std::size_t k = 0; k < readable.size(); ++k) {
    const std::size_t i = readable[k];
    out[i] = record_of(paths[i], std::move(fields[i]), std::move(digests[k]));
  }
  return out;
}

}  // namespace detail

}  // namespace quarn::indexer
