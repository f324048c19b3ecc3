/*
 * Lists the difficulties in a beatmap archive and cuts new archives that hold only the chosen
 * ones. The archive is validated first, then its entries are walked in order and each difficulty
 * is unpacked in memory to get its version name and MD5. A cut runs that same listing, compares
 * the selection with it, copies the entries into a temporary in the output's folder, and links the
 * temporary to the output name once it has been flushed and validated. Each public operation takes
 * either a path or an already open descriptor.
 */
#include "quarn/archive/difficulties.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "quarn/archive/files_io.hpp"
#include "quarn/archive/names.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/archive/zip.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/temp_names.hpp"
#include "quarn/common/text.hpp"

namespace quarn::archive {
namespace fs = std::filesystem;
namespace {

// Decides both what is listed and what write_subset may leave out, so the two agree on what a
// difficulty is. ASCII case is ignored and a bare ".osu" is long enough to count.
bool is_difficulty_entry(const zip::Entry& entry) {
  return !entry.is_directory() && entry.name.size() >= 4 &&
         text::ends_with_ascii_ci(entry.name, ".osu");
}

// The validated size is kept beside the difficulties because each zip reader over the same
// descriptor is opened with it. The difficulties stay in archive order.
struct Listing {
  ValidatedFile file;
  std::vector<BeatmapDifficulty> difficulties;
};

// Validates the file behind fd and lists its difficulties from the same descriptor.
Result<Listing> list_open_archive(int fd, ArchiveKind kind) {
  Listing listing;
  QUARN_TRY(listing.file, validate_open_file(fd, kind));
  QUARN_TRY(zip::Reader reader, zip::Reader::open(fd, listing.file.size));
  auto& out = listing.difficulties;
  std::string content;
  std::vector<char> buffer(COPY_BUFFER);
  for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
    QUARN_TRY(const zip::Entry entry, reader.next_entry());
    // Opened before the filter, so an entry that cannot be opened fails the listing even when it
    // is not a difficulty.
    QUARN_TRY(zip::EntryReader data, reader.open_entry(entry));
    if (!is_difficulty_entry(entry)) continue;
    // The declared size refuses a large entry before anything is unpacked. The loop below counts
    // the bytes that really come out, which may differ from the declaration.
    if (entry.uncompressed_size > MAX_DIFFICULTY_SIZE) {
      return fail("Beatmap difficulty metadata exceeds the allowed size");
    }
    content.clear();
    for (;;) {
      // At most one byte past the limit is read, enough to tell an over-long entry.
      const std::size_t want =
          std::min<std::size_t>(buffer.size(), MAX_DIFFICULTY_SIZE + 1 - content.size());
      // With exactly MAX_DIFFICULTY_SIZE bytes held, one more is asked for: reading 0 accepts the
      // entry, reading 1 refuses it. The size asked for thus never drops to 0, which would look
      // like the end of the entry.
      QUARN_TRY(const std::size_t n, data.read(buffer.data(), want));
      if (n == 0) break;
      content.append(buffer.data(), n);
      if (content.size() > MAX_DIFFICULTY_SIZE) {
        return fail("Beatmap difficulty metadata exceeds the allowed size");
      }
    }
    // The hash covers the raw unpacked bytes, while the version is taken from a decoded copy.
    out.push_back(BeatmapDifficulty{entry.name, difficulty_version(content, entry.name),
                                    digest::md5_hex(content)});
  }
  if (out.empty()) return fail("Beatmap archive contains no difficulty files");
  return listing;
}

// The kind comes from the path alone; the content is checked against it later, in
// validate_open_file.
Result<files::Fd> open_for_listing(const fs::path& path, ArchiveKind& kind) {
  const auto found = archive_kind_of(path);
  if (!found) return fail("Choose an .osz or .osk archive");
  kind = *found;
  return open_archive_file(path);
}

// The clock is read once and the attempt number goes into the name, so retries differ by that
// number.
Result<ReservedFile> reserve_subset_file(int folder) {
  const std::uint64_t nanos = temp_names::clock_nanoseconds();
  return reserve_new_file(files::FolderEntry{folder, fs::path(), fs::path()}, [&](int attempt) {
    return temp_names::make(temp_names::Form::subset_cut,
                            {.seq = static_cast<std::uint64_t>(attempt), .ns = nanos});
  });
}

// Writes the cut into the temporary, validates it through the temporary's own descriptor and
// gives it the output's name beside it; linkat neither follows a link nor replaces a file.
Status write_subset(zip::Reader& reader, const std::set<std::string>& selected,
                    const files::TempFile& temp, int folder, const fs::path& output) {
  {
    // The writer has its own block so that it is finished and gone before the file is flushed and
    // validated.
    zip::FileWriter writer(temp.fd().get());
    std::vector<char> buffer(COPY_BUFFER);
    reader.rewind();
    for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
      QUARN_TRY(const zip::Entry entry, reader.next_entry());
      QUARN_TRY(zip::EntryReader data, reader.open_entry(entry));
      if (entry.is_directory()) continue;
      // Files that are not difficulties go into every cut. Folder entries are dropped, but each
      // file keeps its full entry name.
      if (is_difficulty_entry(entry) && !selected.contains(entry.name)) continue;
      QUARN_TRY_STATUS(writer.begin_entry(entry.name));
      for (;;) {
        QUARN_TRY(const std::size_t n, data.read(buffer.data(), buffer.size()));
        if (n == 0) break;
        QUARN_TRY_STATUS(writer.write(buffer.data(), n));
      }
    }
    QUARN_TRY_STATUS(writer.finish());
  }
  // Flushing and validating come before the link, so the output name never shows a half-written
  // archive.
  if (::fsync(temp.fd().get()) != 0) return fail(files::last_error_text());
  QUARN_TRY_STATUS(validate_open_file(temp.fd().get(), ArchiveKind::beatmap));
  if (::linkat(folder, temp.path().filename().c_str(), folder, output.c_str(), 0) != 0) {
    // The callers look for an existing output earlier, but a file can appear while the cut is
    // written; this is where that case ends.
    if (errno == EEXIST) return fail("Output archive already exists");
    return fail(files::last_error_text());
  }
  return ok();
}

// Both ends of the range are allowed. The message spells the numbers out, so it has to change with
// MAX_SELECTED_DIFFICULTIES.
Status check_selection_count(const std::vector<std::string>& selected) {
  if (selected.empty() || selected.size() > MAX_SELECTED_DIFFICULTIES) {
    return fail("Select between 1 and 500 difficulties");
  }
  return ok();
}

// The cut of the open source into `output`, a name in the open folder.
Result<files::Fd> cut_selected(int source, ArchiveKind kind, const files::OpenedFolder& folder,
                               const fs::path& output, const std::vector<std::string>& selected) {
  // One descriptor serves the validation, the listing and the copy, so the entries copied
  // come from the file that was checked.
  QUARN_TRY(const Listing listed, list_open_archive(source, kind));
  std::set<std::string> listed_names;
  for (const auto& d : listed.difficulties) listed_names.insert(d.path);
  const std::set<std::string> chosen(selected.begin(), selected.end());
  // The set drops repeats, so a smaller set means a repeated name: selecting `a.osu` twice gives 1
  // against 2 and is refused.
  bool all_listed = chosen.size() == selected.size();
  // Names must match the listed paths exactly, case included, so a caller passes back what the
  // listing gave.
  for (const auto& name : chosen) all_listed = all_listed && listed_names.contains(name);
  if (!all_listed) return fail("Difficulty selection is duplicated or not present in this archive");

  QUARN_TRY(zip::Reader reader, zip::Reader::open(source, listed.file.size));
  QUARN_TRY(ReservedFile reserved, reserve_subset_file(folder.fd.get()));
  // Removed by its name in the folder whatever happens: on success the cut stays under the
  // output's name.
  const files::TempFile temp(folder, folder.path / reserved.path, std::move(reserved.fd));
  // The output is the cut's file under its other name, so a second descriptor of it holds its
  // lock once the temporary is gone.
  files::Fd lock = files::duplicate(temp.fd().get());
  // Duplicated before the cut is written, so that a failure here cannot leave an output behind.
  if (!lock) return fail(files::last_error_text());
  QUARN_TRY_STATUS(write_subset(reader, chosen, temp, folder.fd.get(), output));
  return lock;
}

}  // namespace

// Uses the first Version line inside a [Metadata] section, then the entry's file stem, then a
// fixed text. An empty Version also ends the search and leads to the stem, even if another Version
// line follows.
std::string difficulty_version(std::string_view content, std::string_view entry_name) {
  const std::string decoded = text::decode_utf8_lossy(content);
  std::string_view rest = decoded;
  bool in_metadata = false;
  std::optional<std::string> candidate;
  while (!rest.empty() && !candidate) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline must empty the rest: npos + 1 wraps to 0, and the same line
    // would be read forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = text::trim(line);
    // Any other bracketed line ends the metadata section, so a Version key elsewhere is passed
    // over.
    if (line.starts_with('[') && line.ends_with(']')) {
      in_metadata = text::ascii_iequals(line, "[Metadata]");
      continue;
    }
    if (!in_metadata) continue;
    // Only the first colon separates key from value, so `Version: 4:3` gives `4:3`.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::ascii_iequals(text::trim(line.substr(0, colon)), "Version")) {
      candidate = std::string(text::trim(line.substr(colon + 1)));
    }
  }
  if (candidate && !candidate->empty()) return *candidate;
  if (auto stem = file_stem_of(entry_name)) return *stem;
  return "Unknown difficulty";
}

Result<std::vector<BeatmapDifficulty>> list_beatmap_difficulties(const fs::path& path) {
  ArchiveKind kind{};
  QUARN_TRY(const files::Fd fd, open_for_listing(path, kind));
  QUARN_TRY(Listing listing, list_open_archive(fd.get(), kind));
  return std::move(listing.difficulties);
}

// There is no path to take a kind from, so the descriptor is validated as a beatmap archive. It
// stays open and remains the caller's.
Result<std::vector<BeatmapDifficulty>> list_open_beatmap_difficulties(int fd) {
  QUARN_TRY(Listing listing, list_open_archive(fd, ArchiveKind::beatmap));
  return std::move(listing.difficulties);
}

Result<files::Fd> package_selected_difficulties(const fs::path& source, const fs::path& output,
                                                const std::vector<std::string>& selected) {
  QUARN_TRY_STATUS(check_selection_count(selected));
  // The comparison sees only the path text; the source under another spelling is caught by the
  // existence test.
  if (output == source || files::exists_no_follow(output)) {
    return fail("Choose a new output path different from the source archive");
  }
  if (!has_kind_extension(output, "osz")) return fail("Choose an .osz output file");

  ArchiveKind kind{};
  QUARN_TRY(const files::Fd fd, open_for_listing(source, kind));
  // O_PATH gives a handle that only locates the folder, which is enough for the calls relative to
  // it and keeps pointing at the same folder if its path is renamed meanwhile.
  files::OpenedFolder folder{
      files::Fd(::open(sibling_folder(output).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
      sibling_folder(output)};
  if (!folder.fd) return fail(files::last_error_text());
  return cut_selected(fd.get(), kind, folder, output.filename(), selected);
}

Result<files::Fd> package_selected_difficulties(int source, const files::OpenedFolder& folder,
                                                const fs::path& output,
                                                const std::vector<std::string>& selected) {
  QUARN_TRY_STATUS(check_selection_count(selected));
  // One name in the folder: a name with a folder on the way could lead through a link.
  if (output.empty() || output != output.filename() || output == "." || output == "..") {
    // Comparing with filename() refuses any path with a folder in it: `a/b.osz` has the filename
    // `b.osz`. The names `.` and `..` equal their own filename and need tests of their own.
    return fail(files::errno_text(EINVAL));
  }
  // Looked up relative to the open folder, the same one the cut is linked into.
  if (files::exists_no_follow(folder.fd.get(), output)) {
    return fail("Choose a new output path different from the source archive");
  }
  if (!has_kind_extension(output, "osz")) return fail("Choose an .osz output file");
  return cut_selected(source, ArchiveKind::beatmap, folder, output, selected);
}

}  // namespace quarn::archive
