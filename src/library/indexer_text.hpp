// Text rules shared by the readers of game files (.osu, skin.ini, osu!.*.cfg) and the walks of
// the Songs and Skins folders.
#pragma once

#include <algorithm>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "quarn/common/files.hpp"
#include "quarn/library/indexer.hpp"

namespace quarn::indexer::detail {

// Splits at line feeds, removing one carriage return before each; a last line without a line
// feed counts, an empty trailing piece after a final line feed does not.
std::vector<std::string_view> split_lines(std::string_view text);

// A name starting with ".". Sets and skins being imported are extracted under such temporary
// names and renamed when whole, so a hidden entry of the Songs or Skins folder is never part of
// the library, and a half-extracted one must not become part of it.
inline bool is_hidden(const std::filesystem::path& path) {
  return path.filename().string().starts_with('.');
}

// Where a scan reaches its files: by their paths, or beneath the open folder it was given, by
// what follows that folder's own path in each path the walk built.
struct ScanRoot {
  int fd = -1;
  std::size_t prefix = 0;

  static ScanRoot of(const files::OpenedFolder& folder) {
    const std::string& path = folder.path.native();
    return {folder.fd.get(), path.size() + (path.ends_with('/') ? 0 : 1)};
  }
  bool beneath() const { return fd >= 0; }
  std::filesystem::path relative(std::string_view path) const {
    return std::filesystem::path(path.substr(std::min(prefix, path.size())));
  }
};

// parse_osu_metadata of each file, in the same order; the files' digests are taken together.
// Each file is read in small chunks into `buffer`, which holds one chunk per digest lane and
// which a caller reading batch after batch hands in again; it is parsed and hashed as it is
// read, so that its bytes are taken while they are in the cache.
std::vector<Result<LocalBeatmapMeta>> parse_osu_files(const ScanRoot& root,
                                                      std::span<const std::filesystem::path> paths,
                                                      std::string& buffer);

}  // namespace quarn::indexer::detail
