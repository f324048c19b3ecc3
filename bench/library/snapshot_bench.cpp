// Times the reply of `load_library` over a generated library beside the sqlite3 shell writing
// the same query as JSON: the read of the index, the read together with its compact JSON, and
// that JSON written straight from the rows.
//
//   library_snapshot_bench [--sets N] [--per-set K] [--reps R]

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "quarn/common/json.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/records.hpp"

using namespace quarn;

namespace {

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Rows shaped as a rescan of a stable Songs folder stores them. Every other set has Japanese
// names with their romanised forms beside them, as a library of such maps holds.
void fill(int sets, int per_set) {
  auto db = library::connection();
  if (!db) die(db.error().message());
  // The maps below carry installation id 1, so the row they refer to goes in first.
  if (auto s = db->exec(
          "INSERT INTO installations(id,name,kind,path) VALUES(1,'bench','stable','/bench/osu')");
      !s)
    die(s.error().message());
  // One transaction around the whole fill: the default sizes give 50,000 rows, and without it each
  // insert would be a commit of its own.
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) die(tx.error().message());
  auto insert = db->prepare(
      "INSERT INTO library_maps(installation_id,title,artist,creator,version,tags,folder_name,"
      "osu_file_path,source,md5,title_romanised,artist_romanised) "
      "VALUES(1,?,?,?,?,?,?,?,'stable',?,?,?)");
  if (!insert) die(insert.error().message());
  static const char* WORDS[] = {"Blue", "Night", "Ocean", "Rain", "Star",
                                "Echo", "Ember", "Frost", "Glow", "Drift"};
  for (int s = 0; s < sets; ++s) {
    // Set 123 becomes "Rain Ocean 123": 123 % 10 picks WORDS[3] and 12 % 10 picks WORDS[2]. The
    // number at the end keeps titles distinct after the word pairs start to repeat at set 100.
    const std::string title =
        std::string(WORDS[s % 10]) + " " + WORDS[(s / 10) % 10] + " " + std::to_string(s);
    // Artists repeat after 997 sets and creators after 89, so a large library has several sets
    // under one name.
    const std::string artist = "Artist " + std::to_string(s % 997);
    const bool japanese = s % 2 == 1;
    const std::string shown_title = japanese ? "夜明けの歌 " + std::to_string(s) : title;
    const std::string shown_artist = japanese ? "星野 " + std::to_string(s % 997) : artist;
    const std::string creator = "mapper" + std::to_string(s % 89);
    const std::string folder = std::to_string(s) + " " + artist + " - " + title;
    for (int d = 0; d < per_set; ++d) {
      const std::string version = "Level " + std::to_string(d + 1);
      const std::string path = "/bench/osu/Songs/" + folder + "/" + artist + " - " + title + " (" +
                               creator + ") [" + version + "].osu";
      char md5[33];
      // Not a hash, but 32 hex digits that differ for each difficulty because the set and the
      // level index come first. Set 1 with index 2 gives 00000001 00000002 00000021 00005eed
      // without the spaces, the third group being 1 * 31 + 2 = 33.
      std::snprintf(md5, sizeof md5, "%08x%08x%08x%08x", s, d, s * 31 + d, 0x5eed);
      insert->bind(1, shown_title)
          .bind(2, shown_artist)
          .bind(3, creator)
          .bind(4, version)
          .bind(5, "tag words here");
      // The view leaves out the closing zero that snprintf puts at md5[32].
      insert->bind(6, folder).bind(7, path).bind(8, std::string_view(md5, 32));
      insert->bind(9, japanese ? title : std::string()).bind(10, japanese ? artist : std::string());
      if (auto r = insert->run(); !r) die(r.error().message());
      // The statement must be reset before its parameters can be bound again for the next row.
      if (auto r = insert->reset(); !r) die(r.error().message());
    }
  }
  if (auto c = tx->commit(); !c) die(c.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  int sets = 10000, per_set = 5, reps = 5;
  // Flags are read in pairs with their values. An unknown flag is skipped together with its value,
  // and a last flag without a value is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--sets")
      sets = value;
    else if (flag == "--per-set")
      per_set = value;
    else if (flag == "--reps")
      reps = value;
  }
  const auto home = bench::temp_folder("quarn-snapshot-bench");
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  fill(sets, per_set);

  std::size_t rows = 0, bytes = 0;
  const double read = bench::best_seconds(reps, [&] {
    auto snapshot = library::load_snapshot();
    if (!snapshot) die(snapshot.error().message());
    rows = snapshot->beatmaps.size();
  });
  const double reply = bench::best_seconds(reps, [&] {
    auto snapshot = library::load_snapshot();
    if (!snapshot) die(snapshot.error().message());
    // Keeps the length of this text for the check in the next measurement, so this one has to run
    // first.
    bytes = to_json_text(indexer::to_json(*snapshot)).size();
  });
  const double text = bench::best_seconds(reps, [&] {
    auto reply = library::load_snapshot_text();
    if (!reply) die(reply.error().message());
    // A cheap check inside the timed part: the lengths must agree, the contents are not compared.
    if (reply->size() != bytes) die("load_snapshot_text wrote another text than the records");
  });
  const std::string db = (library::app_data_dir() / "library.db").string();
  // This time includes starting the sqlite3 process, which the readings taken inside this process
  // do not have.
  const double reference = bench::best_seconds(reps, [&] {
    bench::run_or_die("sqlite3 -json " + bench::shell_quote(db) +
                      " 'SELECT title,artist,creator,version,tags,folder_name,osu_file_path,source,"
                      "installation_id,md5,title_romanised,artist_romanised FROM library_maps "
                      "ORDER BY title,artist' >/dev/null");
  });
  std::printf("library: %zu difficulties, reply %.1f MiB\n", rows, bytes / 1048576.0);
  std::printf("load_snapshot (read only):        %8.1f ms\n", read * 1000);
  std::printf("load_library reply (read + JSON): %8.1f ms\n", reply * 1000);
  std::printf("load_snapshot_text (read + JSON): %8.1f ms\n", text * 1000);
  std::printf("sqlite3 -json, same query:        %8.1f ms   (reference)\n", reference * 1000);
  std::filesystem::remove_all(home);
  return 0;
}
