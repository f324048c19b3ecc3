#include "quarn/archive/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include "quarn/archive/files_io.hpp"
#include "quarn/archive/names.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/archive/zip.hpp"
#include "quarn/common/beneath.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/temp_names.hpp"
#include "quarn/common/text.hpp"
#include "quarn/common/walker.hpp"

namespace quarn::archive {
namespace fs = std::filesystem;
namespace {

struct PackagedFile {
  fs::path path;
  std::string archive_name;
  // In a walk beneath an open folder: the file's place below it and the identity the walk saw.
  fs::path relative;
  dev_t device = 0;
  ino_t inode = 0;
};

std::string archive_name_of(const fs::path& relative) {
  std::string name;
  for (const auto& part : relative) {
    if (!name.empty()) name += '/';
    name += text::decode_utf8_lossy(part.native());
  }
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

bool is_plain_relative(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  for (const auto& part : relative) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// The output lies in the source folder, by its spelling or by where it really resolves.
bool output_inside_source(const fs::path& source, const fs::path& output) {
  std::error_code ec;
  const fs::path lexical_source = fs::absolute(source, ec).lexically_normal();
  const fs::path lexical_output = fs::absolute(output, ec).lexically_normal();
  if (path_starts_with(lexical_output, lexical_source)) return true;
  const fs::path real_source = fs::canonical(source, ec);
  if (ec) return false;
  const fs::path real_output = fs::weakly_canonical(output, ec);
  if (ec) return false;
  return path_starts_with(real_output, real_source);
}

// Checks the folder and lists the files to package, in walk order. With `root` open, the
// folder is that descriptor and is walked through it, `source` naming it for messages.
Result<std::vector<PackagedFile>> collect_folder(const fs::path& source, int root,
                                                 const fs::path& output, const std::string& kind) {
  if (kind != "osz" && kind != "osk") return fail("Package type must be osz or osk");
  const bool beatmap = kind == "osz";
  if (root < 0 && !files::is_directory(source)) {
    return fail("Selected local content folder is unavailable");
  }
  if (output_inside_source(source, output)) {
    return fail("Save the package outside the source folder");
  }
  if (!has_kind_extension(output, kind)) return fail("Choose a ." + kind + " output file");

  const std::uint64_t limit = beatmap ? MAX_OSZ_SIZE : MAX_OSK_SIZE;
  std::vector<PackagedFile> accepted;
  std::uint64_t total = 0;
  bool marker = false;
  const walker::WalkOptions options{
      .max_depth = MAX_WALK_DEPTH, .follow_start = true, .yield_start = false, .read_status = true};
  walker::Walker walk =
      root >= 0 ? walker::Walker(root, "", source, options) : walker::Walker(source, options);
  while (auto step = walk.next()) {
    if (!*step) return fail(step->error().describe());
    const walker::Entry& item = **step;
    // Links are never followed; FIFOs, sockets and devices are not content and would block
    // or never end when read.
    if (!item.is_file()) continue;
    if (accepted.size() >= MAX_PACKAGED_FILES) {
      return fail("Selected folder contains too many files");
    }
    if (!is_plain_relative(item.relative)) {
      return fail("Selected folder contains an unsafe path");
    }
    std::string name = archive_name_of(item.relative);
    if (has_executable_ending(name)) return fail("Executable content is not allowed: " + name);
    if (beatmap ? text::ends_with_ascii_ci(name, ".osu")
                : text::ends_with_ascii_ci(name, "skin.ini")) {
      marker = true;
    }
    if (total > std::numeric_limits<std::uint64_t>::max() - item.size) {
      return fail("Package size overflow");
    }
    total += item.size;
    if (total > limit) {
      return fail("Selected folder exceeds the " + std::to_string(limit / (1024 * 1024)) +
                  " MiB package limit");
    }
    accepted.push_back(
        PackagedFile{item.path, std::move(name), item.relative, item.device, item.inode});
  }
  if (accepted.empty() || !marker) {
    return fail(beatmap ? "Folder has no .osu beatmap" : "Folder has no skin.ini");
  }
  return accepted;
}

// A new temporary file beside the output, ".tolvek-{pid}-{nanos}.tmp", created exclusively so
// that a file or link already under that name is never written through or replaced; a taken
// name gets a numbered one instead. It goes again unless it is kept.
Result<files::TempFile> reserve_package_file(const files::FolderEntry& output) {
  const std::uint64_t nanos = temp_names::clock_nanoseconds();
  const files::FolderEntry folder = output.parent();
  QUARN_TRY(ReservedFile made, reserve_new_file(folder, [&](int attempt) {
              using temp_names::Form;
              return temp_names::make(attempt == 0 ? Form::package_file : Form::package_retry,
                                      {.seq = static_cast<std::uint64_t>(attempt), .ns = nanos});
            }));
  return files::TempFile(folder.child(made.path.filename()), std::move(made.fd));
}

// A file the walk beneath `root` listed, opened beneath it again and refused when it is no
// longer the file that was listed.
Result<files::Fd> open_listed(int root, const PackagedFile& file) {
  QUARN_TRY(files::Fd in,
            files::open_beneath(root, file.relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(files::last_error_text());
  if (st.st_dev != file.device || st.st_ino != file.inode) {
    return fail(file.path.string() + " changed while it was packaged");
  }
  return in;
}

Status write_folder_archive(const std::vector<PackagedFile>& accepted, int root, int out) {
  zip::FileWriter writer(out);
  std::vector<char> buffer(COPY_BUFFER);
  for (const auto& file : accepted) {
    QUARN_TRY_STATUS(writer.begin_entry(file.archive_name));
    // A file replaced by a link or a FIFO since the walk is refused rather than followed.
    files::Fd in;
    if (root >= 0) {
      QUARN_TRY(in, open_listed(root, file));
    } else {
      in = files::Fd(::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    if (!in) return fail(files::last_error_text());
    QUARN_TRY_STATUS(copy_fd(in.get(), buffer, [&](const char* data, std::size_t size) {
      return writer.write(data, size);
    }));
  }
  QUARN_TRY_STATUS(writer.finish());
  if (::fsync(out) != 0) return fail(files::last_error_text());
  return ok();
}

// Packages the folder into a new temporary file beside the output and returns it, by its
// name beside the output.
Result<files::TempFile> package_to_temporary(const fs::path& source, int root,
                                             const files::FolderEntry& output,
                                             const std::string& kind) {
  QUARN_TRY(const auto accepted, collect_folder(source, root, output.path, kind));
  QUARN_TRY(files::TempFile temp, reserve_package_file(output));
  QUARN_TRY_STATUS(write_folder_archive(accepted, root, temp.fd().get()));
  return temp;
}

Status rename_into_place(files::TempFile& temp, const files::FolderEntry& output) {
  if (::renameat(output.dir, temp.at().c_str(), output.dir, output.at.c_str()) != 0) {
    return fail(files::last_error_text());
  }
  temp.keep();
  return ok();
}

bool same_file(const struct stat& a, const files::FolderEntry& other) {
  struct stat st {};
  return ::fstatat(other.dir, other.at.c_str(), &st, 0) == 0 && st.st_dev == a.st_dev &&
         st.st_ino == a.st_ino;
}

// Copies a validated archive through a temporary file beside the destination. The copy is
// read from the descriptor that was validated, so the bytes checked are the bytes written.
Result<std::string> export_archive_copy(const fs::path& source, const files::Fd& in,
                                        const files::FolderEntry& destination, ArchiveKind kind) {
  QUARN_TRY_STATUS(validate_open_file(in.get(), kind));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(files::last_error_text());
  // The same file under another spelling (a link, "./", a hard link) would be destroyed by
  // the copy, so it is recognised by its identity as well as by its path.
  if (st.st_size == 0 || destination.path == source || same_file(st, destination)) {
    return fail("Choose a different output file");
  }
  QUARN_TRY(files::TempFile temp, reserve_package_file(destination));
  std::vector<char> buffer(COPY_BUFFER);
  QUARN_TRY_STATUS(copy_fd(in.get(), buffer, [&](const char* data, std::size_t size) {
    return files::write_all(temp.fd().get(), {data, size});
  }));
  if (::fsync(temp.fd().get()) != 0) return fail(files::last_error_text());
  QUARN_TRY_STATUS(rename_into_place(temp, destination));
  return path_text(destination.path);
}

// The package made into a temporary file is checked before it replaces anything at the
// destination, so a failed export leaves an earlier file there as it was.
Result<std::string> package_into_place(const fs::path& folder, int root,
                                       const files::FolderEntry& destination,
                                       const std::string& kind) {
  const ArchiveKind archive_kind = kind == "osz" ? ArchiveKind::beatmap : ArchiveKind::skin;
  QUARN_TRY(files::TempFile temp, package_to_temporary(folder, root, destination, kind));
  if (auto checked = validate_open_file(temp.fd().get(), archive_kind); !checked) {
    return fail("Generated package did not validate: " + checked.error());
  }
  QUARN_TRY_STATUS(rename_into_place(temp, destination));
  return path_text(destination.path);
}

Result<std::string> export_to(const std::string& source_path, const files::FolderEntry& destination,
                              const std::string& kind) {
  if (kind != "osz" && kind != "osk") return fail("Unsupported osu! export type");
  const fs::path source(source_path);
  const ArchiveKind archive_kind = kind == "osz" ? ArchiveKind::beatmap : ArchiveKind::skin;

  if (is_plain_file(source) && has_kind_extension(source, kind)) {
    QUARN_TRY(const files::Fd in, open_archive_file(source));
    return export_archive_copy(source, in, destination, archive_kind);
  }
  fs::path folder;
  const auto source_ext = extension_of(source.native());
  if (kind == "osz" && is_plain_file(source) && source_ext &&
      text::ascii_iequals(*source_ext, "osu")) {
    if (!source.has_relative_path()) return fail("Beatmap file has no containing folder");
    folder = source.parent_path();
    // A bare file name lies in the current folder.
    if (folder.empty()) folder = ".";
  } else if (files::is_directory(source)) {
    folder = source;
  } else {
    return fail("Choose a ." + kind + " file or a local content folder");
  }
  return package_into_place(folder, -1, destination, kind);
}

}  // namespace

Status package_local_folder(const fs::path& source, const fs::path& output,
                            const std::string& kind) {
  const auto at = files::FolderEntry::of(output);
  QUARN_TRY(files::TempFile temp, package_to_temporary(source, -1, at, kind));
  return rename_into_place(temp, at);
}

Result<std::string> export_local_content(const std::string& source_path,
                                         const std::string& destination_path,
                                         const std::string& kind) {
  const fs::path destination(destination_path);
  return export_to(source_path, files::FolderEntry::of(destination), kind);
}

Result<std::string> export_local_content(const std::string& source_path,
                                         const files::OpenedFolder& folder, const std::string& name,
                                         const std::string& kind) {
  return export_to(source_path, folder.entry(name), kind);
}

Result<std::string> export_local_content(const OpenedSource& source,
                                         const files::OpenedFolder& folder, const std::string& name,
                                         const std::string& kind) {
  if (kind != "osz" && kind != "osk") return fail("Unsupported osu! export type");
  const files::FolderEntry destination = folder.entry(name);
  struct stat st {};
  if (source.fd && ::fstat(source.fd.get(), &st) == 0) {
    if (S_ISREG(st.st_mode) && has_kind_extension(source.path, kind)) {
      return export_archive_copy(source.path, source.fd, destination,
                                 kind == "osz" ? ArchiveKind::beatmap : ArchiveKind::skin);
    }
    if (S_ISDIR(st.st_mode))
      return package_into_place(source.path, source.fd.get(), destination, kind);
  }
  return fail("Choose a ." + kind + " file or a local content folder");
}

std::string ArchiveError::message() const {
  struct Text {
    std::string operator()(const Io& e) const { return "IO error: " + e.error; }
    std::string operator()(const Zip& e) const { return "ZIP error: " + e.error; }
    std::string operator()(const InvalidArchive&) const {
      return "Invalid archive: missing essential content";
    }
    std::string operator()(const DangerousFile& e) const {
      return "Dangerous file found: " + e.name;
    }
  };
  return std::visit(Text{}, variant);
}

std::expected<HashedOsz, ArchiveError> validate_and_hash_osz(const fs::path& path) {
  auto failure = [](auto variant) { return std::unexpected(ArchiveError{std::move(variant)}); };
  auto io = [&](std::string error) { return failure(ArchiveError::Io{std::move(error)}); };
  auto zip_error = [&](std::string error) { return failure(ArchiveError::Zip{std::move(error)}); };
  auto fd = open_archive_file(path);
  if (!fd) return io(fd.error().message());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return io(files::last_error_text());
  HashedOsz result;
  result.size = static_cast<std::uint64_t>(st.st_size);
  digest::Sha256 hash;
  std::vector<char> buffer(COPY_BUFFER);
  if (auto hashed = copy_fd(fd->get(), buffer, Sha256Writer(hash)); !hashed) {
    return io(hashed.error().message());
  }
  result.sha256 = hash.finish();

  auto reader = zip::Reader::open(fd->get(), result.size);
  if (!reader) return zip_error(reader.error().message());
  bool difficulty = false;
  for (std::uint64_t i = 0; i < reader->entry_count(); ++i) {
    auto entry = reader->next_entry();
    if (!entry) return zip_error(entry.error().message());
    if (auto opened = reader->open_entry(*entry); !opened) {
      return zip_error(opened.error().message());
    }
    std::string lower = unicode_lower(entry->name);
    for (const char* ending : {".exe", ".bat", ".sh", ".dll"}) {
      if (lower.ends_with(ending)) return failure(ArchiveError::DangerousFile{std::move(lower)});
    }
    if (lower.ends_with(".osu")) difficulty = true;
  }
  if (!difficulty) return failure(ArchiveError::InvalidArchive{});
  result.title = "Community Map";
  result.artist = "Community Artist";
  result.creator = "Player";
  result.version = "Normal";
  result.valid = true;
  return result;
}

}  // namespace quarn::archive
