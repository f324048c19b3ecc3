/*
 * Turns a skin or beatmap folder into a ZIP64 archive that is read through a pipe while a pool
 * task still writes it. collect_entries runs first, on the caller's thread, and fixes the list of
 * files with their sizes, times and identities, so a bad folder fails before a stream exists.
 * write_package then reopens each listed file, compares it with that list and feeds it to
 * PackageWriter, whose bytes go into the pipe. The reader sees just bytes and an end; whether the
 * package is complete is told by the task's result.
 */
#include "quarn/archive/share_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <set>

#include "quarn/archive/files_io.hpp"
#include "quarn/archive/names.hpp"
#include "quarn/archive/parallel_deflate.hpp"
#include "quarn/archive/zip.hpp"
#include "quarn/common/beneath.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/text.hpp"
#include "quarn/common/walker.hpp"

namespace quarn::share_stream {
namespace fs = std::filesystem;
namespace {

using zip::put_u16;
using zip::put_u32;
using zip::put_u64;

// The high byte is 3, the same value as zip::HOST_UNIX; the low byte 0x3F is 63, which stands for
// version 6.3 of the format.
constexpr std::uint16_t VERSION_MADE_BY = 0x033F;
constexpr std::uint16_t VERSION_NEEDED = 20;
constexpr std::uint16_t FLAGS = zip::FLAG_DATA_DESCRIPTOR | zip::FLAG_UTF8;
// All ones in a 32-bit size or offset field sends a ZIP reader to the 64-bit value in the ZIP64
// extra field.
constexpr std::uint32_t SATURATED = 0xFFFFFFFF;
constexpr std::size_t OUT_BUFFER = 65536;

// Resolves links and dot parts, and fails when the path does not exist. realpath allocates the
// result, so it is copied and freed here.
Result<fs::path> canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(files::last_error_text());
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

bool has_osu_extension(const fs::path& path) {
  const auto ext = archive::extension_of(path.native());
  return ext && text::ascii_iequals(*ext, "osu");
}

// Iterating a path yields an empty part for a trailing slash, so "a/" is refused as well as
// "a/../b" and an absolute path.
bool is_plain_relative(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  for (const auto& part : relative) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// A backslash is an ordinary character in a Unix file name but becomes a separator here. A file
// called "..\x" turns into "../x", which is why the finished name is checked again by
// is_unsafe_archive_name.
std::string archive_name_of(const fs::path& relative) {
  std::string name = text::decode_utf8_lossy(relative.native());
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

bool is_unsafe_archive_name(std::string_view name) {
  return name.starts_with('/') || archive::has_parent_part(name);
}

struct OpenedState {
  FileIdentity identity;
  std::uint64_t size;
  std::int64_t modified_ns;
};

std::int64_t modified_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Result<OpenedState> state_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(files::last_error_text());
  return OpenedState{
      {st.st_dev, st.st_ino}, static_cast<std::uint64_t>(st.st_size), modified_of(st)};
}

// All three must agree: the identity catches a replaced file, while the size and time catch one
// edited in place.
bool matches(const SourceEntry& entry, const OpenedState& now) {
  return now.identity == entry.identity && now.size == entry.size &&
         now.modified_ns == entry.modified_ns;
}

// The package's own layout: a streamed local header with a ZIP64 extra of zeros, the Deflate
// data, a data descriptor; then the central directory and the ZIP64 and classic end records.
// Entries are compressed ahead on worker threads; headers and descriptors are queued between
// their compressed blocks, so the records take their offsets and sizes as the bytes go out.
class PackageWriter {
 public:
  PackageWriter(runtime::BytePipe& pipe, std::stop_token stop, std::size_t threads)
      : pipe_(pipe), stop_(stop), deflater_(sink(), threads) {
    out_.reserve(OUT_BUFFER * 2);
  }

  // Queues the local header: 30 fixed bytes, the name and 20 bytes of extra field. CRC and sizes
  // are not known yet, so the header carries zeros and saturated fields, and FLAG_DATA_DESCRIPTOR
  // announces that a descriptor follows the data.
  Status begin_entry(const std::string& name) {
    std::string header;
    put_u32(header, 0x04034B50);
    put_u16(header, VERSION_NEEDED);
    put_u16(header, FLAGS);
    put_u16(header, zip::METHOD_DEFLATE);
    put_u16(header, 0);
    put_u16(header, 0);
    put_u32(header, 0);
    put_u32(header, SATURATED);
    put_u32(header, SATURATED);
    put_u16(header, static_cast<std::uint16_t>(name.size()));
    // The extra field's length: 2 bytes of id, 2 of length and two 8-byte sizes, 4 + 16 = 20.
    put_u16(header, 20);
    header += name;
    put_u16(header, 0x0001);
    put_u16(header, 16);
    put_u64(header, 0);
    put_u64(header, 0);
    // The offset is taken when the callback runs, not now: blocks of earlier entries may still be
    // compressing, so offset_ does not yet show where this header will land.
    return deflater_.then([this, name, header = std::move(header)]() -> Status {
      entry_offset_ = offset_;
      return emit(header);
    });
  }

  Status write(const char* data, std::size_t size) { return deflater_.write(data, size); }

  // The totals exist once the entry's last block is done, so the descriptor and the central record
  // are both made in the callback. entry_offset_ still belongs to this entry then, as the next
  // header is queued behind it.
  Status end_entry(const std::string& name) {
    return deflater_.end_stream([this, name](const zip::StreamTotals& totals) -> Status {
      std::string descriptor;
      put_u32(descriptor, 0x08074B50);
      put_u32(descriptor, totals.crc32);
      put_u32(descriptor, SATURATED);
      put_u32(descriptor, SATURATED);
      records_.push_back(
          Record{name, totals.crc32, totals.uncompressed, totals.compressed, entry_offset_});
      return emit(descriptor);
    });
  }

  Status finish() {
    // Waits for the queued work before records_ and offset_ are read. Without it the directory
    // could miss entries and its offset would be too small.
    QUARN_TRY_STATUS(deflater_.drain());
    const std::uint64_t directory_offset = offset_;
    for (const Record& r : records_) {
      std::string header;
      put_u32(header, 0x02014B50);
      put_u16(header, VERSION_MADE_BY);
      put_u16(header, VERSION_NEEDED);
      put_u16(header, FLAGS);
      put_u16(header, zip::METHOD_DEFLATE);
      put_u16(header, 0);
      put_u16(header, 0);
      put_u32(header, r.crc32);
      put_u32(header, SATURATED);
      put_u32(header, SATURATED);
      put_u16(header, static_cast<std::uint16_t>(r.name.size()));
      // 4 bytes of id and length plus three 8-byte values, 4 + 24 = 28. The values must stand in
      // the order uncompressed size, compressed size, header offset.
      put_u16(header, 28);
      put_u16(header, 0);
      put_u16(header, 0);
      put_u16(header, 0);
      put_u32(header, 0);
      put_u32(header, SATURATED);
      header += r.name;
      put_u16(header, 0x0001);
      put_u16(header, 24);
      put_u64(header, r.uncompressed);
      put_u64(header, r.compressed);
      put_u64(header, r.offset);
      QUARN_TRY_STATUS(emit(header));
    }
    const std::uint64_t directory_size = offset_ - directory_offset;
    const std::uint64_t end64_offset = offset_;
    const std::uint64_t count = records_.size();
    std::string end;
    put_u32(end, 0x06064B50);
    // The record's size without its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put_u64(end, 44);
    put_u16(end, VERSION_MADE_BY);
    put_u16(end, 46);
    put_u32(end, 0);
    put_u32(end, 0);
    put_u64(end, count);
    put_u64(end, count);
    put_u64(end, directory_size);
    put_u64(end, directory_offset);
    // The ZIP64 locator. A reader finds the classic end record first, steps back to this locator
    // and follows its offset to the ZIP64 record.
    put_u32(end, 0x07064B50);
    put_u32(end, 0);
    put_u64(end, end64_offset);
    put_u32(end, 1);
    put_u32(end, 0x06054B50);
    put_u16(end, 0);
    put_u16(end, 0);
    // The classic fields are capped, not wrapped: 3 entries are written as 3, while 70000 become
    // 65535 and the true count stands in the ZIP64 record.
    put_u16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
    put_u16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
    put_u32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(directory_size, SATURATED)));
    put_u32(end, directory_offset >= SATURATED ? SATURATED
                                               : static_cast<std::uint32_t>(directory_offset));
    put_u16(end, 0);
    QUARN_TRY_STATUS(emit(end));
    // The end records are usually shorter than OUT_BUFFER and would otherwise stay in out_.
    return flush();
  }

 private:
  struct Record {
    std::string name;
    std::uint32_t crc32;
    std::uint64_t uncompressed;
    std::uint64_t compressed;
    std::uint64_t offset;
  };

  zip::Sink sink() {
    return [this](const char* d, std::size_t n) { return emit(std::string_view(d, n)); };
  }

  Status emit(std::string_view bytes) {
    // Counts bytes still waiting in out_ too, so offset_ is the position in the package and not
    // the amount already piped.
    offset_ += bytes.size();
    // A compressed block goes straight into the pipe when nothing small waits before it.
    if (out_.empty() && bytes.size() >= OUT_BUFFER) {
      return pipe_.write(bytes.data(), bytes.size(), stop_);
    }
    // With something waiting, even a large block is appended behind it to keep the order: a
    // 90-byte header and a 100000-byte block leave together as 100090 bytes.
    out_.append(bytes);
    if (out_.size() >= OUT_BUFFER) return flush();
    return ok();
  }

  Status flush() {
    if (out_.empty()) return ok();
    QUARN_TRY_STATUS(pipe_.write(out_.data(), out_.size(), stop_));
    out_.clear();
    return ok();
  }

  runtime::BytePipe& pipe_;
  std::stop_token stop_;
  std::vector<Record> records_;
  std::uint64_t offset_ = 0;
  std::uint64_t entry_offset_ = 0;
  std::string out_;
  // Declared last so that it is destroyed first: its sink and callbacks use the members above.
  zip::ParallelDeflater deflater_;
};

// Streams one file, checked through its open descriptor before and after the copy, so a path
// swapped in between does not matter.
Status package_one(PackageWriter& writer, const SourceEntry& entry, std::vector<char>& buffer) {
  // A link or FIFO put in the file's place since the scan is not followed or waited on.
  files::Fd fd(::open(entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(files::last_error_text());
  // Compared before begin_entry, so a file that changed since the scan adds no header.
  QUARN_TRY(const OpenedState before, state_of(fd.get()));
  if (!matches(entry, before)) return fail("Selected content changed since the scan started");
  QUARN_TRY_STATUS(writer.begin_entry(entry.archive_name));
  QUARN_TRY(const std::uint64_t copied,
            archive::copy_fd(
                fd.get(), buffer,
                [&](const char* data, std::size_t size) { return writer.write(data, size); },
                entry.size));
  // Catches a change made during the copy, even one that keeps the size. Part of the entry may
  // already be in the pipe, so the failure can only be reported, not undone; no central directory
  // follows.
  QUARN_TRY(const OpenedState after, state_of(fd.get()));
  if (copied != entry.size || !matches(entry, after)) {
    return fail("Selected content changed during packaging");
  }
  return writer.end_entry(entry.archive_name);
}

}  // namespace

std::optional<FileIdentity> identity_for_handle(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// Lists the files to package, sorted by archive name, or fails as a whole on the first entry that
// breaks a rule. An empty selection means the whole folder.
Result<std::vector<SourceEntry>> collect_entries(const fs::path& folder, bool is_skin,
                                                 const std::vector<fs::path>& selection) {
  if (!files::is_directory(folder)) return fail("Selected local content is unavailable");
  // The root is resolved as the files are, since the prefix tests below compare resolved paths.
  QUARN_TRY(const fs::path root, canonical_path(folder));
  const auto root_fd = files::open_without_links(root, O_PATH | O_DIRECTORY);
  if (!root_fd) return fail("Selected local content is unavailable");
  // Resolving into a set merges different spellings of one file: "a.osu" and "./a.osu" count once,
  // which the comparison with selected.size() further down relies on.
  std::set<fs::path> selected;
  for (const auto& path : selection) {
    QUARN_TRY(fs::path resolved, canonical_path(path));
    selected.insert(std::move(resolved));
  }
  for (const auto& path : selected) {
    if (!archive::path_starts_with(path, root) || path == root || !has_osu_extension(path)) {
      return fail("Selected difficulties must be .osu files inside their source folder");
    }
  }

  // A selection narrows beatmap folders only, and there it drops just the unselected .osu files;
  // audio, images and the rest stay in.
  const bool filter = !is_skin && !selected.empty();
  const std::uint64_t limit = is_skin ? MAX_SKIN_PACKAGE : MAX_BEATMAP_PACKAGE;
  std::vector<SourceEntry> entries;
  std::uint64_t total = 0;
  bool marker = false;
  walker::Walker walk(
      root,
      {.max_depth = MAX_DEPTH, .follow_start = true, .yield_start = false, .read_status = true});
  while (auto step = walk.next()) {
    if (!*step) return fail(step->error().describe());
    const walker::Entry& item = **step;
    // Folders are walked into, links never followed; FIFOs, sockets and devices are not
    // content and would block the packaging task.
    if (!item.is_file()) continue;
    // Stands before the filter, so once MAX_FILES entries are held, even a difficulty that would
    // be left out fails the scan.
    if (entries.size() >= MAX_FILES) return fail("Selected content has too many files");
    QUARN_TRY(fs::path path, canonical_path(item.path));
    if (filter && has_osu_extension(path) && !selected.contains(path)) continue;
    if (!archive::path_starts_with(path, root)) {
      return fail("Selected content resolves outside its source folder");
    }
    const fs::path relative = path.lexically_relative(root);
    if (!is_plain_relative(relative)) return fail("Selected content contains an unsafe path");
    std::string name = archive_name_of(relative);
    if (is_unsafe_archive_name(name))
      return fail("Selected content contains an unsafe archive path");
    if (archive::has_executable_ending(name))
      return fail("Executable content is not allowed: " + name);
    if (is_skin ? archive::names_skin_ini(name) : text::ends_with_ascii_ci(name, ".osu")) {
      marker = true;
    }
    // Opened beneath the folder's own descriptor: a link put on the way since the walk cannot
    // lead out of it, and the packaging takes only the file known by this identity.
    const auto fd = files::open_beneath(root_fd->get(), relative, O_RDONLY | O_NONBLOCK);
    // The descriptor is closed at the end of this round; package_one opens the path again and must
    // find the same device and inode.
    const auto identity = fd ? identity_for_handle(fd->get()) : std::nullopt;
    if (!identity) return fail("Unable to securely identify selected file");
    // Tested by subtraction because total + item.size could wrap around and slip under the limit.
    if (total > std::numeric_limits<std::uint64_t>::max() - item.size) {
      return fail("Package size overflow");
    }
    total += item.size;
    // The limit applies to the uncompressed sizes, and a total exactly at the limit passes.
    if (total > limit) {
      return fail(std::string("Selected content exceeds the .") + (is_skin ? "osk" : "osz") +
                  " sharing size limit");
    }
    entries.push_back(
        SourceEntry{std::move(path), std::move(name), item.size, item.modified_ns, *identity});
  }
  // Makes the entry order independent of the order in which the walk met the files. Names compare
  // by bytes, so "B.osu" comes before "a.osu".
  std::stable_sort(entries.begin(), entries.end(), [](const SourceEntry& a, const SourceEntry& b) {
    return a.archive_name < b.archive_name;
  });
  if (!selected.empty()) {
    const auto listed = std::count_if(entries.begin(), entries.end(), [](const SourceEntry& e) {
      return has_osu_extension(e.path);
    });
    // A selected file the walk did not deliver, for instance one below MAX_DEPTH, shows up here: 3
    // selected but 2 listed fails.
    if (static_cast<std::size_t>(listed) != selected.size()) {
      return fail("One or more selected difficulties are missing from the source folder");
    }
  }
  if (!marker || entries.empty()) {
    return fail(is_skin ? "Selected folder contains no skin.ini file"
                        : "Selected folder contains no .osu beatmap file");
  }
  return entries;
}

Status write_package(runtime::BytePipe& pipe, const std::vector<SourceEntry>& entries,
                     std::stop_token stop) {
  return write_package(pipe, entries, stop, zip::default_deflate_threads());
}

// A stop is noticed between entries here and is also handed to the pipe writes. On any failure
// finish is not reached, so the bytes sent so far have no end records.
Status write_package(runtime::BytePipe& pipe, const std::vector<SourceEntry>& entries,
                     std::stop_token stop, std::size_t threads) {
  PackageWriter writer(pipe, stop, threads);
  std::vector<char> buffer(archive::COPY_BUFFER);
  for (const auto& entry : entries) {
    if (stop.stop_requested()) return fail("cancelled");
    QUARN_TRY_STATUS(package_one(writer, entry, buffer));
  }
  return writer.finish();
}

PackageReader::~PackageReader() {
  // A moved-from reader holds no pipe and has nothing to close.
  if (pipe_) pipe_->close_read();
}

Result<std::size_t> PackageReader::read(char* out, std::size_t size, std::stop_token stop) {
  return pipe_->read(out, size, stop);
}

// Scan errors are returned directly; errors after that arrive through the PackageTask. The pipe
// and the result are shared, so they live as long as either the pool task or the caller needs
// them.
Result<PackageStream> stable_package_stream_selected(const fs::path& folder, bool is_skin,
                                                     const std::vector<fs::path>& selection) {
  QUARN_TRY(auto entries, collect_entries(folder, is_skin, selection));
  auto pipe = std::make_shared<runtime::BytePipe>(PIPE_CAPACITY);
  auto result = std::make_shared<runtime::OneShot<Status>>();
  std::stop_source stop;
  runtime::TaskPool::shared().spawn(
      [pipe, result, entries = std::move(entries), token = stop.get_token()] {
        Status status = write_package(*pipe, entries, token);
        // The reader sees the end of the stream either way; only the result tells them apart.
        pipe->close_write();
        result->set(std::move(status));
      },
      [pipe, result](const std::string& what) {
        // Both signals are given on this path too, or a reader and whoever awaits the result could
        // wait for an end that never comes.
        pipe->close_write();
        result->set(fail("Package stream failed", what));
      });
  // Moving the stop source keeps its link to the token captured above, so the PackageTask can
  // still stop the writer.
  return PackageStream{PackageReader(std::move(pipe)),
                       PackageTask(std::move(result), std::move(stop))};
}

Result<PackageStream> stable_package_stream(const fs::path& folder, bool is_skin) {
  return stable_package_stream_selected(folder, is_skin, {});
}

}  // namespace quarn::share_stream
