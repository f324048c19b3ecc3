// Companion replies for tests that index or check lazer libraries through the fake companion.
#pragma once

#include <string>

#include "quarn/common/json.hpp"

namespace quarn::test {

// Only the identity, the names and the hash vary between tests; the rating, length, tempo and
// online id are fixed, so expectations may rely on 4.5, 90, 180 and 1.
inline json lazer_difficulty(const std::string& id, const std::string& name,
                             const std::string& filename, const std::string& md5) {
  return json{{"id", id},          {"name", name},     {"filename", filename},
              {"starRating", 4.5}, {"ruleset", "osu"}, {"hash", md5},
              {"length", 90.0},    {"bpm", 180.0},     {"onlineId", 1}};
}

// Title and artist are repeated as their Unicode forms, so a test cannot tell from the value which
// of the two was read.
inline json lazer_set(const std::string& id, const std::string& title, std::int64_t date_added,
                      json difficulties, json files = json::array()) {
  return json{{"id", id},
              {"onlineId", 7},
              {"title", title},
              {"titleUnicode", title},
              {"artist", "Lazer Artist"},
              {"artistUnicode", "Lazer Artist"},
              {"creator", "Lazer Mapper"},
              {"tags", "lazer tags"},
              {"audioFile", "audio.mp3"},
              {"dateAdded", date_added},
              {"difficulties", std::move(difficulties)},
              {"files", std::move(files)}};
}

// The file count is stated separately from the file list, which stays empty even for a count above
// zero.
inline json lazer_skin(const std::string& id, const std::string& name, std::uint64_t files) {
  return json{{"id", id},
              {"name", name},
              {"creator", "Skinner"},
              {"fileCount", files},
              {"files", json::array()}};
}

// The totals are independent of the arrays, so one page can hold 1 set and announce 250, as a
// paged scan needs. The limit is 100 whatever the page holds.
inline json scan_page(std::uint64_t offset, json sets, json skins, std::uint64_t total_sets,
                      std::uint64_t total_skins, const char* fingerprint = nullptr) {
  json page{{"ok", true},
            {"totalSets", total_sets},
            {"totalSkins", total_skins},
            {"offset", offset},
            {"limit", 100},
            {"beatmapSets", std::move(sets)},
            {"skins", std::move(skins)}};
  // Without a fingerprint the key is absent altogether, not present as null.
  if (fingerprint != nullptr) page["snapshotFingerprint"] = fingerprint;
  return page;
}

// The smallest successful reply, with nothing but the ok flag.
inline json healthy() {
  return json{{"ok", true}};
}

}  // namespace quarn::test
