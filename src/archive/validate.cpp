#include "quarn/archive/validate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "quarn/archive/files_io.hpp"
#include "quarn/archive/names.hpp"
#include "quarn/archive/parallel_deflate.hpp"
#include "quarn/archive/zip.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/runtime.hpp"
#include "quarn/common/test_switches.hpp"
#include "quarn/common/text.hpp"

namespace quarn::archive {
namespace {

constexpr std::size_t PIECE = 65536;

bool is_unsafe_entry_path(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return true;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (first && part.size() >= 2 && part[1] == ':') return true;
    if (part.empty() || part == "." || part == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
    first = false;
  }
}

// Stops at the first piece after a stop is requested; its outcome is then no longer looked at.
Status hash_whole_file(int fd, std::uint64_t expected_size, std::string& digest_out,
                       std::stop_token stop) {
  std::vector<char> buffer(PIECE);
  digest::Sha256 hash;
  Sha256Writer writer(hash);
  QUARN_TRY(const std::uint64_t offset,
            copy_fd(fd, buffer, [&](const char* data, std::size_t size) -> Status {
              if (stop.stop_requested()) return fail(ErrorKind::cancelled, "cancelled");
              return writer(data, size);
            }));
  // A digest of other bytes than the size reports would pair two different files.
  if (offset != expected_size) return fail("Archive changed while it was being validated");
  digest_out = hash.finish();
  return ok();
}

// Damage anywhere in the central directory belongs to opening the archive: it is reported
// before the entry count, the hash or any entry is looked at.
Status read_central_directory(zip::Reader& reader) {
  for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
    if (auto entry = reader.next_entry(); !entry) return std::unexpected(std::move(entry).error());
  }
  reader.rewind();
  return ok();
}

// The name an entry goes by in the later checks and messages: a folder's without its trailing
// slashes.
std::string_view entry_path_of(const zip::Entry& entry) {
  std::string_view path = entry.name;
  if (entry.is_directory()) {
    while (path.ends_with('/')) path.remove_suffix(1);
  }
  return path;
}

constexpr unsigned HOST_DOS = 0;

// Extractors drop control characters or write them into the file system as they stand.
bool has_control_character(const zip::Entry& entry) {
  for (const char c : entry.raw_name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  for (const char32_t c : utf8_to_u32(entry.name)) {
    if (c >= 0x80 && c <= 0x9F) return true;
  }
  return false;
}

// The stored name without its bytes at or above 0x80, as unzip writes some MS-DOS-host names.
std::string ascii_bytes_of(std::string_view raw) {
  std::string out;
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
  }
  return out;
}

// The name unzip writes for an MS-DOS-host entry, as UTF-8: an unmarked name through its OEM
// table, control characters and 0xFF dropped, `\` a separator when the name has no `/`. Other
// entries go by the gate's own reading.
std::string unzip_reading(const zip::Entry& entry) {
  if ((entry.version_made_by >> 8) != HOST_DOS) return entry.name;
  const bool unmarked = (entry.flags & zip::FLAG_UTF8) == 0;
  std::string out;
  for (const char c : entry.raw_name) {
    unsigned b = static_cast<unsigned char>(c);
    if (unmarked && b >= 0x80) b = UNZIP_OEM_TO_LATIN1[b - 0x80];
    if (b < 0x20 || b == 0x7F || (unmarked && b == 0xFF)) continue;
    if (unmarked && b >= 0x80) {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  if (out.find('/') == std::string::npos) std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Lower-cased paths of one archive. A path may name one entry only, and a file may not stand
// where another entry's path needs a folder, since an extractor writes one over the other.
class PathSet {
 public:
  explicit PathSet(std::uint64_t count) { seen_.reserve(static_cast<std::size_t>(count)); }

  // False when the path collides with one seen before.
  bool add(std::string_view path, bool directory) {
    std::string lower = unicode_lower(path);
    if (!directory && folders_.contains(lower)) return false;
    for (std::size_t slash = lower.find('/'); slash != std::string::npos;
         slash = lower.find('/', slash + 1)) {
      std::string folder = lower.substr(0, slash);
      if (files_.contains(folder)) return false;
      folders_.insert(std::move(folder));
    }
    if (!seen_.insert(lower).second) return false;
    if (!directory) files_.insert(std::move(lower));
    return true;
  }

 private:
  std::unordered_set<std::string> seen_;
  std::unordered_set<std::string> files_;
  std::unordered_set<std::string> folders_;  // every folder some path lies in
};

// The archive's paths in each reading that some extractor writes: the gate's own, code page
// 437 for every unmarked name (as Python and libzip read them), and unzip's for MS-DOS-host
// names. Two entries may land on one file in none of them.
class Readings {
 public:
  explicit Readings(std::uint64_t count) : gate_(count), cp437_(count), unzip_(count) {}

  bool add(const zip::Entry& entry, std::string_view entry_path) {
    if (!gate_.add(entry_path, entry.is_directory())) return false;
    if (test_build::archive_reading_checks_off()) return true;
    return add_reading(cp437_, entry,
                       (entry.flags & zip::FLAG_UTF8) != 0 ? entry.name
                                                           : zip::decode_cp437(entry.raw_name)) &&
           add_reading(unzip_, entry, unzip_reading(entry));
  }

 private:
  static bool add_reading(PathSet& set, const zip::Entry& entry, std::string_view path) {
    const bool directory = entry.is_directory() || path.ends_with('/');
    while (path.ends_with('/')) path.remove_suffix(1);
    return set.add(path, directory);
  }

  PathSet gate_;
  PathSet cp437_;
  PathSet unzip_;
};

// A type in the mode or the MS-DOS attributes that extractors follow against the name's, or a
// mode bit that a restoring extractor would give the file.
bool has_unsafe_type_or_mode(const zip::Entry& entry) {
  if (test_build::archive_reading_checks_off()) return false;
  const std::uint32_t mode = entry.external_attributes >> 16;
  constexpr std::uint32_t FOLDER_ATTRIBUTE = 0x10;
  const bool folder = (mode & 0xF000) == 0x4000 || (entry.external_attributes & FOLDER_ATTRIBUTE);
  return (folder && !entry.is_directory()) || (mode & 07000) != 0;
}

struct CheckedEntries {
  std::vector<zip::Entry> entries;
  bool marker = false;  // the kind's marker entry was found
};

// Everything about the entries that needs no decompression, entry by entry in directory order:
// the local headers, names, types, declared sizes, and at last that the entries tile the file,
// so a crafted archive is refused before any of it is inflated.
Result<CheckedEntries> check_entries(zip::Reader& reader, ArchiveKind kind) {
  const std::uint64_t count = reader.entry_count();
  Readings paths(count);
  CheckedEntries checked;
  checked.entries.reserve(static_cast<std::size_t>(count));
  std::vector<zip::Extent> extents;
  extents.reserve(static_cast<std::size_t>(count));
  std::uint64_t expanded = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    QUARN_TRY(zip::Entry entry, reader.next_entry());
    QUARN_TRY(const zip::Extent extent, reader.entry_extent(entry));
    extents.push_back(extent);

    const std::string& name = entry.name;
    if (name.empty() || name.find('\\') != std::string::npos ||
        (has_control_character(entry) && !test_build::archive_reading_checks_off())) {
      return fail("Archive contains an unsafe path");
    }
    const std::string_view entry_path = entry_path_of(entry);
    if (is_unsafe_entry_path(entry_path)) return fail("Archive contains an unsafe path");
    if (!paths.add(entry, entry_path)) {
      return fail("Archive contains duplicate or case-colliding paths");
    }
    if (entry.is_symlink()) return fail("Archive contains a symbolic link");
    if (entry.is_special_file() || has_unsafe_type_or_mode(entry)) {
      return fail("invalid ZIP archive: entry is not a regular file or folder");
    }
    if (has_executable_ending(entry_path) ||
        (has_executable_ending(ascii_bytes_of(entry.raw_name)) &&
         !test_build::archive_reading_checks_off())) {
      return fail("Executable content is not allowed: " + std::string(entry_path));
    }

    const std::uint64_t declared = entry.uncompressed_size;
    const std::uint64_t compressed = entry.compressed_size == 0 ? 1 : entry.compressed_size;
    if (compressed <= std::numeric_limits<std::uint64_t>::max() / 1000 &&
        declared > compressed * 1000) {
      return fail("Archive compression ratio exceeds the safety limit");
    }
    if (expanded > std::numeric_limits<std::uint64_t>::max() - declared) {
      return fail("Archive size overflow");
    }
    expanded += declared;
    if (expanded > MAX_EXPANDED_SIZE) return fail("Archive expands beyond safety limit");

    if (kind == ArchiveKind::beatmap ? text::ends_with_ascii_ci(entry_path, ".osu")
                                     : names_skin_ini(entry_path)) {
      checked.marker = true;
    }
    checked.entries.push_back(std::move(entry));
  }
  QUARN_TRY_STATUS(reader.check_tiling(std::move(extents)));
  return checked;
}

// An entry's content: no executable's first bytes, exactly its declared size, its CRC-32.
Status check_content(zip::EntryReader& content, std::string_view entry_path, std::uint64_t declared,
                     std::vector<char>& buffer, const std::stop_token& stop) {
  std::string prefix;
  std::uint64_t delivered = 0;
  for (;;) {
    if (stop.stop_requested()) return fail(ErrorKind::cancelled, "cancelled");
    QUARN_TRY(const std::size_t n, content.read(buffer.data(), buffer.size()));
    if (n == 0) break;
    if (prefix.size() < 8) {
      prefix.append(buffer.data(), std::min<std::size_t>(n, 8 - prefix.size()));
      if (is_executable_magic(prefix)) {
        return fail("Executable content is not allowed: " + std::string(entry_path));
      }
    }
    if (delivered > std::numeric_limits<std::uint64_t>::max() - n) {
      return fail("Archive entry size overflow");
    }
    delivered += n;
    if (delivered > declared) {
      return fail("Archive entry exceeds declared size: " + std::string(entry_path));
    }
  }
  if (delivered != declared) {
    return fail("Archive entry size mismatch: " + std::string(entry_path));
  }
  return ok();
}

// Every entry's content, on several threads; the failure reported is that of the earliest
// failing entry, as if they had been read one after the other. Once a stop is requested the
// outcome is no longer looked at, and the checks end early.
Status check_contents(const zip::Reader& reader, const std::vector<zip::Entry>& entries,
                      const std::stop_token& stop) {
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  std::vector<Status> results(entries.size(), ok());
  std::atomic<std::size_t> first_failure = NONE;
  runtime::parallel_for(entries.size(), zip::default_deflate_threads(), [&](std::size_t i) {
    // A later entry's outcome no longer matters once an earlier one failed.
    if (first_failure.load() < i || stop.stop_requested()) return;
    thread_local std::vector<char> buffer(PIECE);
    results[i] = [&]() -> Status {
      QUARN_TRY(zip::EntryReader content, reader.open_entry(entries[i]));
      return check_content(content, entry_path_of(entries[i]), entries[i].uncompressed_size, buffer,
                           stop);
    }();
    if (!results[i]) {
      std::size_t seen = first_failure.load();
      while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
      }
    }
  });
  if (const std::size_t failed = first_failure.load(); failed != NONE) return results[failed];
  return ok();
}

}  // namespace

ordered_json to_json(const ValidatedFile& file) {
  ordered_json out;
  out["sha256"] = file.sha256;
  out["size"] = file.size;
  out["archive_entries"] = file.archive_entries;
  return out;
}

std::optional<ArchiveKind> archive_kind_of(const std::filesystem::path& path) {
  const auto ext = extension_of(path.native());
  if (!ext) return std::nullopt;
  const std::string lower = text::ascii_lower(*ext);
  if (lower == "osz") return ArchiveKind::beatmap;
  if (lower == "osk") return ArchiveKind::skin;
  return std::nullopt;
}

bool is_executable_magic(std::string_view p) {
  auto starts = [&](std::array<unsigned char, 4> magic) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (static_cast<unsigned char>(p[i]) != magic[i]) return false;
    }
    return true;
  };
  if (p.size() >= 2 && p[0] == 'M' && p[1] == 'Z') return true;
  if (p.size() < 4) return false;
  return starts({0x7F, 0x45, 0x4C, 0x46}) || starts({0xFE, 0xED, 0xFA, 0xCE}) ||
         starts({0xFE, 0xED, 0xFA, 0xCF}) || starts({0xCE, 0xFA, 0xED, 0xFE}) ||
         starts({0xCF, 0xFA, 0xED, 0xFE}) || starts({0xCA, 0xFE, 0xBA, 0xBE});
}

Result<files::Fd> open_archive_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO in place of the archive from hanging the open; such a file then
  // reports size 0 and is refused by the size check.
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(files::last_error_text());
  return fd;
}

Result<ValidatedFile> validate_content(const std::filesystem::path& path) {
  const auto kind = archive_kind_of(path);
  if (!kind) return fail("Choose an .osz or .osk archive");
  QUARN_TRY(const files::Fd fd, open_archive_file(path));
  return validate_open_file(fd.get(), *kind);
}

namespace {

// The gate; with `written_sha256` the writer's digest stands for the whole-file hash.
Result<ValidatedFile> validate(int fd, ArchiveKind kind,
                               std::optional<std::string> written_sha256) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(files::last_error_text());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 1 || size > size_limit(kind)) {
    return fail("Archive size is empty or exceeds its allowed limit");
  }

  QUARN_TRY(zip::Reader reader, zip::Reader::open(fd, size));
  QUARN_TRY_STATUS(read_central_directory(reader));
  const std::uint64_t count = reader.entry_count();
  if (count < 1 || count > MAX_ARCHIVE_ENTRIES) {
    return fail("Archive entry count is outside the allowed range");
  }

  ValidatedFile result;
  result.size = size;
  result.archive_entries = count;
  const auto check_all_entries = [&](const std::stop_token& stop) -> Status {
    QUARN_TRY(const CheckedEntries checked, check_entries(reader, kind));
    QUARN_TRY_STATUS(check_contents(reader, checked.entries, stop));
    if (!checked.marker) {
      return fail(kind == ArchiveKind::beatmap ? "No .osu difficulty found" : "No skin.ini found");
    }
    return ok();
  };
  if (written_sha256) {
    const Status entries = check_all_entries({});
    // What the hash would have refused, ahead of any entry's failure.
    struct stat after {};
    if (::fstat(fd, &after) != 0) return fail(files::last_error_text());
    if (after.st_size != st.st_size) return fail("Archive changed while it was being validated");
    QUARN_TRY_STATUS(entries);
    result.sha256 = std::move(*written_sha256);
    return result;
  }
  // The whole file is hashed on a thread of its own beside the entry checks, so that one big
  // entry's inflation does not wait for it. A failure of the hash is still reported ahead of any
  // entry's, as when the hash ran first, and once it has failed the entry checks are stopped.
  std::stop_source entries_stop;
  Status hashed = ok();
  // Joined below, or stopped and joined when an exception unwinds past it.
  std::jthread hasher([&](std::stop_token stop) {
    hashed = hash_whole_file(fd, size, result.sha256, stop);
    if (!hashed) entries_stop.request_stop();
  });
  const Status entries = check_all_entries(entries_stop.get_token());
  hasher.join();
  QUARN_TRY_STATUS(hashed);
  QUARN_TRY_STATUS(entries);
  return result;
}

}  // namespace

Result<ValidatedFile> validate_open_file(int fd, ArchiveKind kind) {
  return validate(fd, kind, std::nullopt);
}

Result<ValidatedFile> validate_open_file(int fd, ArchiveKind kind, WrittenBy writer) {
  struct stat checked {};
  struct stat written {};
  if (::fstat(fd, &checked) != 0 || ::fstat(writer.descriptor, &written) != 0)
    return validate(fd, kind, std::nullopt);
  const bool same_file = checked.st_dev == written.st_dev && checked.st_ino == written.st_ino;
  return validate(fd, kind,
                  same_file ? std::optional<std::string>(std::move(writer.sha256)) : std::nullopt);
}

}  // namespace quarn::archive
