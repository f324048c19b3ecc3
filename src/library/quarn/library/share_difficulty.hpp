// One selectable difficulty of a beatmap item, as share manifests, download grants and the
// catalog carry it. The presence check reads it; the download side builds it.
#pragma once

#include <optional>
#include <string>

namespace quarn::library {

struct ShareDifficulty {
  std::string path;     // the ".osu" entry path inside the item's archive
  std::string version;  // the difficulty name
  std::optional<std::string> md5;
  bool operator==(const ShareDifficulty&) const = default;
};

}  // namespace quarn::library
