/*
 * Installs beatmap and skin archives whose SHA-256 the caller already knows. The QueueManager
 * methods lead to import_beatmap or import_archive, which check names and digest on one open
 * descriptor and only then open the destination. From there an archive is either unpacked into a
 * temporary folder by extract_verified or copied to a temporary file by import_osz_file. Both
 * check the digest a second time before the result gets its final name, and neither replaces
 * something that already has that name.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <limits>
#include <vector>

#include "quarn/archive/extract.hpp"
#include "quarn/archive/files_io.hpp"
#include "quarn/archive/names.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/archive/zip.hpp"
#include "quarn/common/beneath.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/temp_names.hpp"
#include "quarn/common/text.hpp"
#include "quarn/download/file_names.hpp"
#include "quarn/download/queue.hpp"

namespace quarn::queue {
namespace fs = std::filesystem;
namespace {

// Counted in code points, not bytes, and applied before trimming, so a finished stem can be
// shorter.
constexpr std::size_t STEM_CHARACTERS = 80;

// The texts and order of checks of one kind of extraction.
struct ExtractionRules {
  std::string_view unsafe;
  std::string_view invalid_path;
  std::string_view overflow;
  std::string_view expands;
  std::string_view mismatch;
  std::string_view entry_count;
  std::string_view installed;  // the target was taken meanwhile, by another import of it
  // Decides which error wins when one entry has a bad path and also breaks the size limit: skins
  // report the size, beatmaps the path.
  bool size_before_parts;
};

constexpr ExtractionRules BEATMAP_RULES{"Unsafe beatmap archive entry",
                                        "Invalid beatmap path",
                                        "Beatmap size overflow",
                                        "Beatmap expands beyond safety limit",
                                        "Beatmap entry size mismatch",
                                        "Invalid beatmap archive entry count",
                                        "Beatmap set already installed; refusing overwrite",
                                        false};
constexpr ExtractionRules SKIN_RULES{"Unsafe skin archive entry",
                                     "Invalid skin path",
                                     "Skin size overflow",
                                     "Skin expands beyond size limit",
                                     "Skin entry size mismatch",
                                     "Invalid skin archive entry count",
                                     "Skin already installed; refusing overwrite",
                                     true};

// "{stem}-{id8}". An archive that came through the download is named "{title}-{id8}" already,
// so its stem is taken as it is rather than given the digest a second time.
std::string folder_name(std::string stem, const std::string& expected_sha256) {
  // With a digest starting "1a2b3c4d", the stem "Song" becomes "Song-1a2b3c4d", while
  // "Song-1A2B3C4D" and a bare "1a2b3c4d" come back unchanged, because the comparison ignores
  // case.
  const std::string id8 = expected_sha256.substr(0, 8);
  const std::string lower = text::ascii_lower(stem);
  const std::string tag = text::ascii_lower(id8);
  if (lower == tag || lower.ends_with("-" + tag)) return stem;
  return stem + "-" + id8;
}

// Draws a number from the counter shared by all imports; fetch_add keeps two running at once from
// getting the same one. The other fields pass through untouched.
temp_names::Fields next_import_name(temp_names::Fields fields = {}) {
  fields.seq = IMPORT_SEQUENCE.fetch_add(1);
  return fields;
}
// Given to create_folder and create_file as their way to get another name: only the sequence
// number changes, so an import name set in the fields is kept.
void renew_import_name(temp_names::Fields& fields) {
  fields = next_import_name(fields);
}

// Callers read the same descriptor again after this, so the result depends on copy_fd starting at
// the beginning of the file wherever an earlier read stopped.
Result<std::string> hash_fd(int fd) {
  digest::Sha256 hash;
  std::vector<char> buffer(archive::COPY_BUFFER);
  QUARN_TRY_STATUS(archive::copy_fd(fd, buffer, archive::Sha256Writer(hash)));
  return hash.finish();
}

Result<std::uint64_t> size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(files::last_error_text());
  return static_cast<std::uint64_t>(st.st_size);
}

// Matches "C:" and also "C:song", which Windows reads relative to that drive. The cast matters
// because isalpha is undefined for negative char values.
bool has_drive_prefix(std::string_view name) {
  return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

// The parts an entry name stands for, read with Windows rules: empty parts and inner "."
// parts are passed over. None when a part is not a plain name.
std::optional<std::vector<std::string>> plain_parts(std::string_view name) {
  std::vector<std::string> parts;
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    // On the last part slash is npos, and npos - start is still larger than what remains, so
    // substr takes the rest of the name.
    const std::string_view part = name.substr(start, slash - start);
    if (!part.empty()) {
      if (part == "..") return std::nullopt;
      if (part == ".") {
        // A leading "." is refused but a later one is skipped: "./a" gives none, while "a/./b" and
        // "a//b/" both give a and b.
        if (first) return std::nullopt;
      } else {
        // Only the first part can act as a drive, so a colon in a later part is let through here.
        if (first && has_drive_prefix(part)) return std::nullopt;
        parts.emplace_back(part);
      }
      first = false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A name standing for no path at all would write onto the folder itself.
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Expects backslashes already turned into slashes. "C:/x" is refused here, whereas "C:x" passes
// and is refused by plain_parts, so the two are reported with different texts.
bool is_unsafe_name(std::string_view name) {
  if (name.starts_with('/')) return true;
  if (name.size() >= 3 && name[1] == ':' && name[2] == '/') return true;
  return archive::has_parent_part(name);
}

struct Extraction {
  bool skin_ini = false;  // a skin.ini file was written
  // Kept apart from the extraction's own result so that extract_verified can report a missing
  // skin.ini before a failed second reading.
  Status reread = ok();   // reading the archive again behind the extraction
  std::string digest;     // of what that reading saw
};

// Extracts the archive behind fd into the open folder, reading the archive once more as it goes.
Result<Extraction> extract_into(int fd, int folder, const ExtractionRules& rules) {
  QUARN_TRY(const std::uint64_t size, size_of(fd));
  QUARN_TRY(zip::Reader reader, zip::Reader::open(fd, size));
  if (reader.entry_count() < 1 || reader.entry_count() > archive::MAX_ARCHIVE_ENTRIES) {
    return fail(std::string(rules.entry_count));
  }
  // Both variables are captured by reference and carry over from entry to entry, so the size limit
  // applies to the whole archive rather than to single files.
  std::uint64_t total = 0;
  bool skin_ini = false;
  // Gives each entry it is asked about either a placement or an error; it skips none, so one bad
  // entry refuses the archive.
  auto plan = [&](const zip::Entry& entry) -> Result<std::optional<zip::Placement>> {
    std::string name = entry.name;
    // Has to come before the checks: "..\x" must be seen as "../x" for its parent part to be
    // found.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (is_unsafe_name(name) || entry.is_symlink()) return fail(std::string(rules.unsafe));
    auto add_size = [&]() -> Status {
      // Compares by subtraction because the sum itself could wrap. With total at 10 and an entry
      // claiming the largest 64-bit size, the right side is 0 and 10 > 0 fails, where an addition
      // would have wrapped to 9.
      if (total > std::numeric_limits<std::uint64_t>::max() - entry.uncompressed_size) {
        return fail(std::string(rules.overflow));
      }
      total += entry.uncompressed_size;
      if (total > archive::MAX_EXPANDED_SIZE) return fail(std::string(rules.expands));
      return ok();
    };
    // Runs before directories are told from files, so a size claimed by a directory entry counts
    // as well.
    if (rules.size_before_parts) QUARN_TRY_STATUS(add_size());
    const auto parts = plain_parts(name);
    if (!parts) return fail(std::string(rules.invalid_path));
    if (!rules.size_before_parts) QUARN_TRY_STATUS(add_size());

    fs::path target;
    for (const auto& part : *parts) target /= part;
    if (entry.is_directory()) return zip::Placement{target, true};
    // Set while planning, before the file is written. That is enough, since a failed extraction
    // returns an error and the flag is never looked at.
    if (archive::names_skin_ini(name)) skin_ini = true;
    return zip::Placement{target, false};
  };
  digest::Sha256 hash;
  zip::ExtractOptions options;
  options.size_mismatch = std::string(rules.mismatch);
  // Feeds the hash during the extraction, so finish() may only be called once extract_entries has
  // returned.
  options.reread = archive::Sha256Writer(hash);
  options.root = folder;
  options.durable_under = fs::path();
  QUARN_TRY(const zip::Extracted extracted, zip::extract_entries(reader, fd, plan, options));
  // The digest means something only if reread succeeded; a caller must check that status first.
  return Extraction{skin_ini, extracted.reread, hash.finish()};
}

// The temporary folder, the extraction, the second digest and the rename that never replaces,
// all by names in the open parent folder.
Result<ImportResult> extract_verified(int fd, const files::OpenedFolder& parent,
                                      const std::string& target, temp_names::Form form,
                                      const std::string& expected, const ExtractionRules& rules,
                                      std::string_view changed, bool needs_skin_ini) {
  // The fields start out empty apart from the sequence number; the form sets which kind of
  // temporary name is used.
  QUARN_TRY(temp_names::Created made,
            temp_names::create_folder(parent, form, next_import_name(), renew_import_name));
  // Owns the folder until keep() is called, so each early return below leaves the cleanup to it.
  files::TempDir temp(parent, std::move(made.path), std::move(made.fd));
  QUARN_TRY(const Extraction extraction, extract_into(fd, temp.fd().get(), rules));
  if (needs_skin_ini && !extraction.skin_ini) return fail("Skin archive has no skin.ini");
  QUARN_TRY_STATUS(extraction.reread);
  // The extraction has already written files by now, but only under the temporary name. A source
  // altered since the first digest therefore never shows up under the target name.
  if (extraction.digest != expected) return fail(std::string(changed));
  // Private while it was filled; placed with the modes any folder made there would have.
  QUARN_TRY_STATUS(files::give_plain_folder_mode(temp.fd().get()));
  // The folder's own names and mode reach the disk before it is given its final name; the
  // files and folders inside it were made durable by the extraction.
  if (::fsync(temp.fd().get()) != 0) return fail(files::last_error_text());
  auto renamed =
      files::rename_no_replace(parent.fd.get(), temp.path().filename(), fs::path(target));
  // A second import of the same archive got there first.
  if (!renamed && files::exists_no_follow(parent.fd.get(), target)) {
    return fail(std::string(rules.installed));
  }
  // Reached with an error only when the target does not exist, so the rename's own reason is
  // passed on.
  QUARN_TRY_STATUS(renamed);
  // Must follow the rename: called earlier, a failed rename would leave the temporary folder
  // behind.
  temp.keep();
  return ImportResult{parent.path / target, std::nullopt};
}

// Expects a descriptor whose digest import_open_archive has just checked. The folder is named
// after the import name, not after the source file.
Result<ImportResult> extract_skin_from(int fd, const files::OpenedFolder& skins,
                                       const std::string& import_name,
                                       const std::string& expected_sha256) {
  QUARN_TRY(const std::uint64_t size, size_of(fd));
  if (size < 1 || size > archive::MAX_OSK_SIZE) return fail("Skin archive size is outside limits");
  std::string stem = safe_folder_stem(archive::file_stem_of(import_name).value_or(""));
  if (stem.empty()) stem = "Skin";
  const std::string target = folder_name(std::move(stem), expected_sha256);
  // Spares the work of extracting when the skin is already there. It guarantees nothing by itself,
  // as the folder may appear later; the rename in extract_verified settles that.
  if (files::exists_no_follow(skins.fd.get(), target)) {
    return fail("Skin already installed; refusing overwrite");
  }
  return extract_verified(fd, skins, target, temp_names::Form::stable_skin,
                          text::ascii_lower(expected_sha256), SKIN_RULES,
                          "Archive changed during extraction", true);
}

// The length 3 is given explicitly because a view built from the bare literal would end at the NUL
// and leave it out of the search.
bool is_single_safe_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos &&
         !has_drive_prefix(name) && text::is_valid_utf8(name);
}

// Copies the verified source under a temporary name, checks the copy, then links it into place
// so that an existing file is never replaced.
Result<ImportResult> import_osz_file(int source_fd, const files::OpenedFolder& destination,
                                     const std::string& import_name, const std::string& expected) {
  // The temporary file is made in the destination folder itself, since a hard link cannot cross
  // file systems.
  QUARN_TRY(temp_names::Created made,
            temp_names::create_file(destination, temp_names::Form::import_part,
                                    next_import_name({.name = import_name}), renew_import_name));
  files::TempFile temp(destination, std::move(made.path), std::move(made.fd));
  std::vector<char> buffer(archive::COPY_BUFFER);
  QUARN_TRY_STATUS(archive::copy_fd(source_fd, buffer, [&](const char* data, std::size_t size) {
    return files::write_all(temp.fd().get(), {data, size});
  }));
  // The content reaches the disk before the final name exists, so a crash cannot leave that name
  // on a half-written file.
  if (::fsync(temp.fd().get()) != 0) return fail(files::last_error_text());
  {
    // Reads the copy back through a fresh read-only descriptor. The digest thus covers what was
    // stored, catching a source that changed during the copy as well as a faulty copy.
    const files::Fd copy(::openat(destination.fd.get(), temp.path().filename().c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!copy) return fail(files::last_error_text());
    QUARN_TRY(const std::string copied, hash_fd(copy.get()));
    if (copied != expected) return fail("Archive changed while importing");
  }
  // linkat fails when the name is taken, where a plain rename would replace the file. Until the
  // temporary name is removed, both names stand for the same file.
  if (::linkat(destination.fd.get(), temp.path().filename().c_str(), destination.fd.get(),
               import_name.c_str(), 0) != 0) {
    return fail(files::last_error_text());
  }
  ImportResult result{destination.path / import_name, std::nullopt};
  // Built ahead of remove(), so that making this text cannot disturb the error read after a
  // failure.
  const std::string shown = archive::path_text(temp.path());
  if (!temp.remove()) {
    // The archive is in place by now, so a leftover temporary name is a warning and not a failed
    // import.
    result.cleanup_warning =
        "Could not remove the temporary file " + shown + ": " + files::last_error_text();
  }
  return result;
}

}  // namespace

// Works on code points so that the length cut cannot split a multi-byte character. The result can
// be empty, for example for "...".
std::string safe_folder_stem(std::string_view stem) {
  std::u32string kept;
  for (const char32_t c : archive::utf8_to_u32(text::decode_utf8_lossy(stem))) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || share_download::is_format_character(c)) continue;
    if (std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos) continue;
    // Only kept characters count towards the limit; dropped ones use up none of it.
    if (kept.size() == STEM_CHARACTERS) break;
    kept.push_back(c);
  }
  const std::string utf8 = archive::u32_to_utf8(kept);
  // Spaces go first, so that dots behind them are reached: " ..Song. " becomes "..Song." and then
  // "Song". A leading dot would hide the folder, and Windows does not keep a trailing one.
  std::string_view trimmed = text::trim(utf8);
  while (trimmed.starts_with('.')) trimmed.remove_prefix(1);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  return std::string(trimmed);
}

namespace {

using OpenDestination = QueueManager::OpenDestination;

// The destination folder, opened only once the archive has passed its first checks, so that
// nothing is made for an archive that is refused.
OpenDestination opening(const fs::path& path) {
  // Holds the path by reference, so the function must not outlive it. The callers below use it
  // within the same call that owns the path.
  return [&path] {
    auto opened = files::open_folder(path);
    // Results name the folder as the caller did.
    if (opened) opened->path = path;
    return opened;
  };
}

Result<ImportResult> import_beatmap(const fs::path& source, const OpenDestination& open_songs,
                                    const std::string& expected_sha256) {
  // Digests are compared as text, so the caller's may come in either case.
  const std::string expected = text::ascii_lower(expected_sha256);
  // A source that is not a plain file gets the same text as a wrong digest.
  if (!archive::is_plain_file(source)) return fail("Beatmap archive digest mismatch");
  // One descriptor serves both digests and the extraction, so the bytes extracted are the
  // bytes verified even if the path is given another file meanwhile.
  QUARN_TRY(const files::Fd fd, archive::open_archive_file(source));
  QUARN_TRY(const std::string before, hash_fd(fd.get()));
  if (before != expected) return fail("Beatmap archive digest mismatch");
  QUARN_TRY(const std::uint64_t size, size_of(fd.get()));
  if (size < 1 || size > archive::MAX_OSZ_SIZE)
    return fail("Beatmap archive size is outside limits");
  QUARN_TRY(const files::OpenedFolder songs, open_songs());

  const auto stem = archive::file_stem_of(source.filename().native());
  // The fallback applies when the source name has no stem or is not valid UTF-8.
  const std::string clean =
      stem && text::is_valid_utf8(*stem) ? safe_folder_stem(*stem) : std::string("Beatmap");
  const std::string target = folder_name(clean, expected_sha256);
  if (files::exists_no_follow(songs.fd.get(), target)) {
    return fail("Beatmap set already installed; refusing overwrite");
  }
  return extract_verified(fd.get(), songs, target, temp_names::Form::stable_map, expected,
                          BEATMAP_RULES, "Beatmap archive changed during extraction", false);
}

// The import of the open archive once its names are checked: the bytes must still be the
// validated ones.
Result<ImportResult> import_open_archive(int fd, const OpenDestination& open_destination,
                                         const std::string& import_name,
                                         const std::string& expected_sha256);

// Everything that can be judged from names and the digest's form is checked before the source is
// opened and read.
Result<ImportResult> import_archive(const fs::path& source, const OpenDestination& open_destination,
                                    const std::string& import_name,
                                    const std::string& expected_sha256) {
  if (!is_single_safe_name(import_name)) return fail("Import name must be a single safe filename");
  const std::string ext = text::ascii_lower(archive::extension_of(import_name).value_or(""));
  if (ext != "osz" && ext != "osk") return fail("Only .osz and .osk imports are allowed");
  if (!archive::is_plain_file(source)) return fail("Import source file is missing");
  if (!archive::has_kind_extension(source, ext)) {
    return fail("Import filename type does not match the archive");
  }
  // Also guarantees that folder_name later finds eight hex characters to take.
  if (!digest::is_sha256_hex(expected_sha256)) {
    return fail("Invalid verified import digest");
  }
  QUARN_TRY(const files::Fd fd, archive::open_archive_file(source));
  return import_open_archive(fd.get(), open_destination, import_name, expected_sha256);
}

// Both import_archive versions end here, having established that the extension is osz or osk and
// that the digest is well formed. Hence whatever is not osk is treated as osz.
Result<ImportResult> import_open_archive(int fd, const OpenDestination& open_destination,
                                         const std::string& import_name,
                                         const std::string& expected_sha256) {
  const std::string ext = text::ascii_lower(archive::extension_of(import_name).value_or(""));
  const std::string expected = text::ascii_lower(expected_sha256);
  QUARN_TRY(const std::string before, hash_fd(fd));
  if (before != expected) return fail("Archive changed after validation");
  QUARN_TRY(const files::OpenedFolder destination, open_destination());
  // A skin is unpacked into its own folder, while an .osz is stored as a file under the import
  // name.
  if (ext == "osk") return extract_skin_from(fd, destination, import_name, expected_sha256);
  return import_osz_file(fd, destination, import_name, expected);
}

// import_archive() for a source opened already.
Result<ImportResult> import_archive(int fd, const fs::path& source,
                                    const OpenDestination& open_destination,
                                    const std::string& import_name,
                                    const std::string& expected_sha256) {
  if (!is_single_safe_name(import_name)) return fail("Import name must be a single safe filename");
  const std::string ext = text::ascii_lower(archive::extension_of(import_name).value_or(""));
  if (ext != "osz" && ext != "osk") return fail("Only .osz and .osk imports are allowed");
  // Looks at the descriptor and not the path, which may name another file by now. The path serves
  // only for the extension check.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("Import source file is missing");
  if (!archive::has_kind_extension(source, ext)) {
    return fail("Import filename type does not match the archive");
  }
  if (!digest::is_sha256_hex(expected_sha256)) {
    return fail("Invalid verified import digest");
  }
  // The descriptor is borrowed: it is not closed here and stays with the caller.
  return import_open_archive(fd, open_destination, import_name, expected_sha256);
}

}  // namespace

// Unpacks the beatmap into a folder under songs, unlike import_verified_archive, which stores an
// .osz unopened.
Result<ImportResult> QueueManager::import_verified_beatmap(
    const fs::path& source, const fs::path& songs, const std::string& expected_sha256) const {
  return import_beatmap(source, opening(songs), expected_sha256);
}

Result<ImportResult> QueueManager::import_verified_beatmap(
    const fs::path& source, const OpenDestination& open_songs,
    const std::string& expected_sha256) const {
  return import_beatmap(source, open_songs, expected_sha256);
}

Result<ImportResult> QueueManager::import_verified_archive(
    const fs::path& source, const fs::path& destination, const std::string& import_name,
    const std::string& expected_sha256) const {
  return import_archive(source, opening(destination), import_name, expected_sha256);
}

// For callers that open the destination themselves; open_destination runs only after the digest
// matched.
Result<ImportResult> QueueManager::import_verified_archive(
    const fs::path& source, const OpenDestination& open_destination, const std::string& import_name,
    const std::string& expected_sha256) const {
  return import_archive(source, open_destination, import_name, expected_sha256);
}

Result<ImportResult> QueueManager::import_verified_archive(
    int source_fd, const fs::path& source, const OpenDestination& open_destination,
    const std::string& import_name, const std::string& expected_sha256) const {
  return import_archive(source_fd, source, open_destination, import_name, expected_sha256);
}

}  // namespace quarn::queue
