// Extraction of an archive's entries into new files on several threads. Every entry is planned
// in turn on the calling thread, in central-directory order: the entry is opened (its local
// header checked), the caller's plan decides what it becomes, and the file it goes into is
// created with its folders. The contents of the planned files are then inflated and written on
// worker threads. A failure is reported as if every entry had been planned and written in turn:
// the one of the earliest entry wins, a planning failure coming before the writing of the same
// entry.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quarn/archive/zip.hpp"
#include "quarn/common/result.hpp"

namespace quarn::zip {

// Worker threads of an extraction: the processors this process may run on, at most 4 (the
// disk, not the processors, bounds an extraction beyond that).
std::size_t default_extract_threads();

// What an entry becomes: a folder (made with its parents, and fine if it exists) or a new file
// that takes the entry's content (made after its folders; it must not exist yet and a link is
// never followed).
struct Placement {
  std::filesystem::path path;
  bool folder = false;
};
// None passes the entry over.
using EntryPlan = std::function<Result<std::optional<Placement>>(const Entry& entry)>;

struct ExtractOptions {
  std::size_t threads = default_extract_threads();
  // The failure of an entry whose content is longer or shorter than its declared size.
  std::string size_mismatch = "entry size mismatch";
  // When set, the whole archive file is read once more, from offset 0 to its end and in order,
  // alongside the writing: each byte is handed over only once the extraction has read it for the
  // last time, so whatever the extraction read is covered by what this sees.
  Sink reread;
  // When set, every file written and every folder from the placed paths up to this one are on
  // the disk before the extraction returns; the waits for them are issued together.
  std::optional<std::filesystem::path> durable_under;
  // When set (not AT_FDCWD), placements and durable_under are relative to this open folder and
  // are reached beneath it, never through a link: a link put on the way cannot lead a write
  // elsewhere.
  int root = AT_FDCWD;
};

struct Extracted {
  // The outcome of the second reading (ok without one): a failure to read the file again is
  // kept apart from the extraction's own.
  Status reread;
};

// Waits until a file's data, or a folder's names, are on the disk; `root` as in ExtractOptions.
Status sync_path(const std::filesystem::path& path, bool folder, int root = AT_FDCWD);

// Extracts every entry of a reader freshly opened on the descriptor (no record taken from it
// yet). On failure, whatever was created stays for the caller to remove.
Result<Extracted> extract_entries(Reader& reader, int fd, const EntryPlan& plan,
                                  const ExtractOptions& options = {});

}  // namespace quarn::zip
