// The sweep of what imports and downloads of ended processes left behind, down to a real
// second process killed in the middle of an import or a download.
#include "quarn/download/leftovers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "delivery_fixture.hpp"
#include "quarn/common/child_process.hpp"
#include "quarn/common/temp_names.hpp"
#include "quarn/download/file_names.hpp"
#include "quarn/library/indexer_folders.hpp"
#include "quarn/library/installations.hpp"
#include "scoped_env.hpp"

namespace quarn::leftovers {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t DEAD = 4'000'001;
constexpr std::uint64_t LIVE = 4'000'002;

TEST(Leftovers, NamesAreReadByPlace) {
  using P = Place;
  struct Case {
    std::string name;
    Place place;
    bool folder;
    std::optional<std::uint64_t> owner;
  };
  const std::optional<std::uint64_t> none;
  const std::string id = std::string(12, 'a');
  const Case cases[] = {
      {".tolvek-map-41-0", P::stable_content, true, 41},
      {".quarn-skin-41-7", P::stable_content, true, 41},
      {".tolvek-map-41-0", P::stable_content, false, none},  // a file of that name
      {".tolvek-map-41", P::stable_content, true, none},
      {".tolvek-map-x-1", P::stable_content, true, none},
      {".tolvek-map-+41-1", P::stable_content, true, none},
      {".tolvek-map-41-1-2", P::stable_content, true, none},
      {"1 Artist - Title", P::stable_content, true, none},
      {".tolvek-map-41-0", P::temp_folder, true, none},
      {"tolvek-import-41-3-Ab12Cd", P::temp_folder, true, 41},
      {"tolvek-lazer-import-41-3-Ab12Cd", P::temp_folder, true, 41},
      {"quarn-catalog-import-41-3-Ab12Cd", P::temp_folder, true, 41},
      {"tolvek-import-41-3", P::temp_folder, true, none},
      {"tolvek-import-41-3-Ab12Cd", P::temp_folder, false, none},
      {"systemd-private-41-3-x", P::temp_folder, true, none},
      {".tolvek-" + id + "-41-1700000000000000000-5.osz", P::download_folder, false, 41},
      {".tolvek-" + id + "-41-1700000000000000000-5.osk", P::download_folder, false, 41},
      {".tolvek-" + id + "-41-1700000000000000000-5.zip", P::download_folder, false, none},
      {".tolvek-41-1700000000000000000-5.osz", P::download_folder, false, none},
      // A difficulty cut and the file it is written through; the cut's name carries no id.
      {".tolvek-subset-" + id + "-5.osz", P::download_folder, false, 0},
      {".tolvek-41-1700000000000000000-2.tmp.osz", P::download_folder, false, 41},
      {".tolvek-subset-" + id + "-5.osz", P::saved_file_folder, false, none},
      // Packages and settings backups beside a saved file.
      {".tolvek-41-1700000000000000000.tmp", P::saved_file_folder, false, 41},
      {".tolvek-41-1700000000000000000-1.tmp", P::saved_file_folder, false, 41},
      {".quarn-backup-41-3.tmp", P::saved_file_folder, false, 41},
      {".quarn-backup-41-3.tmp", P::download_folder, false, none},
      {".quarn-backup-41-3.tmp", P::saved_file_folder, true, none},
      {"Song-ABCDEF12.osz", P::download_folder, false, none},
      {".quarn-41-9.part", P::lazer_imports, false, 41},
      {".Song-ABCDEF12.osz.41.9.tmp", P::lazer_imports, false, 41},
      {".41.9.tmp", P::lazer_imports, false, none},
      {".quarn-41.part", P::lazer_imports, false, none},
      {".quarn-41-9.part", P::lazer_imports, true, none},
      {"Song-ABCDEF12.osz", P::lazer_imports, false, none},
      // Exactly the program's forms: plain decimal numbers, a process id from 1 to INT_MAX.
      {".tolvek-map-2147483647-0", P::stable_content, true, 2147483647},
      {".tolvek-map-2147483648-0", P::stable_content, true, none},
      {".tolvek-map-0-2", P::stable_content, true, none},
      {".tolvek-map-041-2", P::stable_content, true, none},
      {".tolvek-map-41-02", P::stable_content, true, none},
      {".tolvek-map-41-18446744073709551616", P::stable_content, true, none},
      {".quarn-041-9.part", P::lazer_imports, false, none},
      {"tolvek-import-41-3-Ab12C", P::temp_folder, true, none},
      {".tolvek-zzzzzzzzzzzz-41-1700000000000000000-5.osz", P::download_folder, false, none},
      {".tolvek-" + id + "-41-01700000000000000000-5.osz", P::download_folder, false, none},
      // The copy an archive import makes, where such imports go.
      {".Song.osz.41-3.tolvek-part", P::stable_content, false, 41},
      {".Song.osz.41-3.tolvek-part", P::download_folder, false, 41},
      {".Song.osz.041-3.tolvek-part", P::download_folder, false, none},
      {"..41-3.tolvek-part", P::download_folder, false, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owner_of(c.name, c.place, c.folder), c.owner)
        << c.name << " " << static_cast<int>(c.place) << (c.folder ? " folder" : " file");
  }
}

TEST(Leftovers, OnlyEntriesOfEndedProcessesGoAndLinksAreNotFollowed) {
  test::TempDir dir;
  const fs::path songs = dir / "Songs";
  const std::string dead = std::to_string(DEAD);
  const std::string live = std::to_string(LIVE);
  test::write_file(songs / (".tolvek-map-" + dead + "-0") / "Hard.osu", "half");
  test::write_file(songs / (".quarn-skin-" + dead + "-1") / "skin.ini", "half");
  // A process id the program never writes: not its name, so not swept.
  test::write_file(songs / (".tolvek-map-0-2") / "Hard.osu", "no owner");
  test::write_file(songs / (".tolvek-map-" + live + "-3") / "Hard.osu", "running");
  const files::Fd running = test::hold_lock(songs / (".tolvek-map-" + live + "-3"));
  test::write_file(songs / "1 Whole Set" / "Hard.osu", "whole");
  // A link named like a leftover, pointing at a folder that must survive.
  test::write_file(dir / "precious" / "keep.txt", "keep");
  fs::create_directory_symlink(dir / "precious", songs / (".tolvek-map-" + dead + "-4"));
  // A file named like a leftover folder.
  test::write_file(songs / (".tolvek-map-" + dead + "-5"), "not a folder");

  EXPECT_EQ(sweep_folder(songs, Place::stable_content), 2u);
  EXPECT_EQ(test::names_in(songs),
            (std::vector<std::string>{".tolvek-map-0-2", ".tolvek-map-" + dead + "-4",
                                      ".tolvek-map-" + dead + "-5", ".tolvek-map-" + live + "-3",
                                      "1 Whole Set"}));
  EXPECT_EQ(test::read_file(dir / "precious" / "keep.txt"), "keep");
  // A folder that is not there is passed over.
  EXPECT_EQ(sweep_folder(dir / "missing", Place::stable_content), 0u);
}

// The folder is listed and emptied through its descriptor: once its path names another
// folder, what lies there is left alone.
TEST(Leftovers, AnOpenFolderIsSweptWhereverItsPathLeadsNow) {
  test::TempDir dir;
  const std::string leftover = ".tolvek-map-" + std::to_string(DEAD) + "-0";
  const std::string part = ".Song.osz." + std::to_string(DEAD) + "-1.tolvek-part";
  for (const char* folder : {"Songs", "elsewhere"}) {
    test::write_file(dir / folder / leftover / "Hard.osu", "half");
    test::write_file(dir / folder / part, "half");
  }
  files::Fd fd(::open((dir / "Songs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  fs::rename(dir / "Songs", dir / "moved");
  fs::create_directory_symlink(dir / "elsewhere", dir / "Songs");
  const files::OpenedFolder songs{std::move(fd), dir / "Songs"};

  EXPECT_EQ(sweep_folder(songs, Place::stable_content), 2u);
  EXPECT_TRUE(test::names_in(dir / "moved").empty());
  EXPECT_EQ(test::names_in(dir / "elsewhere"), (std::vector<std::string>{part, leftover}));
  EXPECT_EQ(test::read_file(dir / "elsewhere" / leftover / "Hard.osu"), "half");
}

// A folder is made first and locked a moment later, so another copy's sweep can take it in
// between: the maker then goes on under another name, and a folder it holds is never taken.
TEST(Leftovers, AFolderMadeBesideASweepIsEitherKeptOrMadeAgainUnderAnotherName) {
  test::TempDir dir;
  std::atomic<bool> making{true};
  std::thread sweeper([&] {
    while (making.load()) sweep_folder(dir.path(), Place::temp_folder);
  });
  std::size_t failed = 0;
  std::size_t taken = 0;
  std::string first_failure;
  for (std::uint64_t n = 0; n < 1500; ++n) {
    auto made = temp_names::create_folder(dir.path(), temp_names::Form::share_stage, {.seq = n},
                                          [](temp_names::Fields&) {});
    if (!made) {
      if (failed++ == 0) first_failure = made.error().message();
      continue;
    }
    const files::TempDir held(std::move(made->path), std::move(made->fd));
    std::this_thread::yield();
    if (!fs::is_directory(held.path())) ++taken;
  }
  making = false;
  sweeper.join();
  EXPECT_EQ(failed, 0u) << first_failure;
  EXPECT_EQ(taken, 0u);
}

TEST(Leftovers, TheWholeSweepReachesEveryPlaceTheProgramWrites) {
  test::FreshLibrary library;
  test::OwnTempFolder temp;
  const std::string dead = std::to_string(DEAD);
  const std::string live = std::to_string(LIVE);
  const fs::path stable = library.make_dir("stable");
  const fs::path lazer = library.make_dir("lazer");
  ASSERT_TRUE(library::register_installation(stable.string(), "stable", "stable"));
  ASSERT_TRUE(library::register_installation(lazer.string(), "lazer", "lazer"));
  const fs::path songs = indexer::stable_songs_directory(stable);
  const fs::path skins = indexer::stable_skins_directory(stable);
  const fs::path imports = lazer / "Imports";
  const fs::path downloads = library.make_dir("downloads");
  auto queue = queue::QueueManager::create(queue::default_db_path()).value();
  ASSERT_TRUE(queue.enqueue_download("t", std::string(64, 'a'), "https://x/y", 1,
                                     (downloads / "Song-aaaaaaaa.osz").string()));

  const std::string part = ".tolvek-aaaaaaaaaaaa-" + dead + "-17-3.osz";
  const std::vector<fs::path> gone = {
      songs / (".tolvek-map-" + dead + "-0"),
      skins / (".quarn-skin-" + dead + "-1"),
      temp.path() / ("tolvek-import-" + dead + "-2-Qw12er"),
      temp.path() / ("quarn-catalog-import-" + dead + "-0-Qw12er"),
      downloads / part,
      downloads / (".Song.osz." + dead + "-5.tolvek-part"),
      songs / (".Song.osz." + dead + "-6.tolvek-part"),
      imports / (".quarn-" + dead + "-4.part"),
  };
  const std::vector<fs::path> kept = {
      songs / (".tolvek-map-" + live + "-0"),
      temp.path() / ("tolvek-lazer-import-" + live + "-2-Qw12er"),
      downloads / (".tolvek-aaaaaaaaaaaa-" + live + "-17-3.osz"),
      imports / (".quarn-" + live + "-4.part"),
      imports / "Song-aaaaaaaa.osz",
  };
  for (const auto& path : gone) {
    if (path.extension().empty() || path.filename().string().starts_with("tolvek-") ||
        path.filename().string().starts_with("quarn-catalog"))
      test::write_file(path / "inside", "x");
    else
      test::write_file(path, "x");
  }
  std::vector<files::Fd> locks;
  for (const auto& path : kept) {
    if (path.extension().empty() || path.filename().string().starts_with("tolvek-"))
      test::write_file(path / "inside", "x");
    else
      test::write_file(path, "x");
    if (path.filename().string().starts_with(".") || path.filename().string().starts_with("t"))
      locks.push_back(test::hold_lock(path));
  }
  // A destination recorded as a relative path names no folder of its own: the sweep does not
  // read it against its working folder.
  test::TempDir work;
  const std::string relative_part = ".tolvek-aaaaaaaaaaaa-" + dead + "-17-4.osz";
  test::write_file(work / "rel" / relative_part, "x");
  ASSERT_TRUE(queue.enqueue_download("t", std::string(64, 'a'), "https://x/y", 1,
                                     fs::path("rel") / "Song-aaaaaaaa.osz"));
  const fs::path before = fs::current_path();
  fs::current_path(work.path());
  sweep_all();
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(work / "rel" / relative_part));
  for (const auto& path : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// --- a real second process, killed with SIGKILL ---

// A beatmap set of many small files, so an extraction (one flush per file) lasts long enough to
// be cut at a chosen point.
std::string many_file_set(int files) {
  std::vector<test::RawEntry> entries;
  entries.push_back(test::file_entry("Hard.osu", test::HARD_OSU));
  for (int i = 0; i < files; ++i)
    entries.push_back(test::file_entry("sb/f" + std::to_string(i) + ".png", std::string(512, 'p')));
  return test::build_zip(entries);
}

std::string many_file_skin(int files) {
  std::vector<test::RawEntry> entries;
  for (int i = 0; i < files; ++i)
    entries.push_back(test::file_entry("f" + std::to_string(i) + ".png", std::string(512, 'p')));
  entries.push_back(test::file_entry("skin.ini", "[General]"));
  return test::build_zip(entries);
}

std::size_t files_below(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) ++n;
  }
  return n;
}

// The hidden folder the child is extracting into, or the hidden file it is downloading into,
// once there is one.
std::optional<fs::path> hidden_entry(const fs::path& parent, pid_t child) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.find("-" + std::to_string(child) + "-") != std::string::npos)
      return entry.path();
  }
  return std::nullopt;
}

// How long a child may take to reach what a test waits for. Each wait ends at its event; this
// bound only ends a child that hangs, so it is far above what a loaded machine needs.
constexpr auto PATIENCE = 180s;

// Whether the child's output held `text` before the deadline, read as it comes.
bool child_said(child_process::Child& child, std::string_view text,
                std::chrono::steady_clock::time_point deadline) {
  std::string said;
  while (std::chrono::steady_clock::now() < deadline) {
    char buffer[64];
    const auto got = child_process::read_ready(child.out().get(), buffer, sizeof buffer);
    if (!got || got->eof) return false;
    said.append(buffer, got->bytes);
    if (said.find(text) != std::string::npos) return true;
    if (got->bytes == 0) std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Whether the child wrote a whole line to its output before the deadline.
bool wrote_a_line(child_process::Child& child, std::chrono::steady_clock::time_point deadline) {
  return child_said(child, "\n", deadline);
}

// What a restart does: a fresh process sweeps.
void restart() {
  auto sweeper = child_process::Child::spawn({IMPORT_WORKER, {"sweep"}});
  ASSERT_TRUE(sweeper) << sweeper.error();
  const auto ended = sweeper->wait_until(std::chrono::steady_clock::now() + PATIENCE);
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE((*ended)->success()) << (*ended)->describe();
}

class KilledImports : public ::testing::Test {
 protected:
  test::FreshLibrary library;
  test::OwnTempFolder temp;
  test::TempDir dir;
  fs::path stable = library.make_dir("stable");
  fs::path songs = indexer::stable_songs_directory(stable);
  fs::path skins = indexer::stable_skins_directory(stable);
  fs::path set = dir / "Many.osz";
  fs::path skin = dir / "Many.osk";
  static constexpr int FILES = 400;

  void SetUp() override {
    ASSERT_TRUE(library::register_installation(stable.string(), "stable", "stable"));
    test::write_file(set, many_file_set(FILES));
    test::write_file(skin, many_file_skin(FILES));
    fs::create_directories(songs);
    fs::create_directories(skins);
  }

  // With `hold_after`, the import holds still once it has made that many files in its hidden
  // folder, and says "cut".
  child_process::Child start(bool beatmap, std::size_t hold_after = 0) {
    std::vector<std::string> args{"import", (beatmap ? set : skin).string(),
                                  (beatmap ? songs : skins).string(), beatmap ? "beatmap" : "skin"};
    if (hold_after > 0) args.push_back(std::to_string(hold_after));
    auto child = child_process::Child::spawn({IMPORT_WORKER, args});
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
  }

  // Starts an import and kills it once its hidden folder holds `files` files (0: as soon as it
  // has staged the archive); false when the import ended first.
  // The import holds still at the chosen point, however busy the machine, until it is killed.
  bool kill_at(bool beatmap, std::size_t files) {
    auto child = start(beatmap, files);
    const fs::path parent = beatmap ? songs : skins;
    const bool cut = child_said(child, files == 0 ? "staged\n" : "cut\n",
                                std::chrono::steady_clock::now() + PATIENCE);
    if (cut && files > 0) {
      const auto hidden = hidden_entry(parent, child.pid());
      EXPECT_TRUE(hidden && files_below(*hidden) >= files) << "held still before its count";
    }
    child.kill_group();
    child.reap();
    return cut;
  }

  // Nothing hidden, no staging folder, and every set or skin there is whole.
  void expect_only_whole_content() {
    for (const fs::path& parent : {songs, skins}) {
      for (const auto& name : test::names_in(parent)) {
        EXPECT_FALSE(name.starts_with('.')) << parent / name;
        EXPECT_EQ(files_below(parent / name), static_cast<std::size_t>(FILES + 1)) << name;
      }
    }
    EXPECT_EQ(test::names_in(temp.path()), std::vector<std::string>{});
  }
};

TEST_F(KilledImports, CutAtChosenPointsNothingHalfRemainsAfterARestart) {
  for (const bool beatmap : {true, false}) {
    for (const std::size_t files : {std::size_t{0}, std::size_t{1}, std::size_t{FILES / 2}}) {
      SCOPED_TRACE((beatmap ? "set at " : "skin at ") + std::to_string(files));
      ASSERT_TRUE(kill_at(beatmap, files)) << "the import ended before it could be cut";
      if (files > 0) {
        // The half-written folder and the staging folder are there until the restart.
        ASSERT_EQ(test::names_in(temp.path()).size(), 1u);
      }
      restart();
      expect_only_whole_content();
      EXPECT_TRUE(test::names_in(beatmap ? songs : skins).empty());
    }
  }
  // After the leftovers are gone an import of the same archive goes through.
  auto whole = start(true);
  const auto ended = whole.wait_until(std::chrono::steady_clock::now() + PATIENCE);
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE((*ended)->success()) << (*ended)->describe();
  whole.reap();
  expect_only_whole_content();
  EXPECT_EQ(test::names_in(songs).size(), 1u);
}

// Another copy of the program sweeping while an import runs leaves the import's folders alone,
// and the import then ends whole.
TEST_F(KilledImports, ASweepInAnotherProcessLeavesARunningImportAlone) {
  auto child = start(true);
  std::optional<fs::path> hidden;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && !hidden) {
    if (auto ended = child.try_wait(); ended && *ended) break;
    hidden = hidden_entry(songs, child.pid());
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(hidden) << "the import ended before its folder was seen";
  restart();
  const auto ended = child.wait_until(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE((*ended)->success()) << (*ended)->describe();
  child.reap();
  expect_only_whole_content();
  EXPECT_EQ(test::names_in(songs).size(), 1u);
}

// Where every run has the same process id (a container, a pid namespace), an import killed by
// SIGKILL leaves names carrying the id of a process that is alive again: the lock, not the id,
// tells the sweep they are nobody's, and the next import does not stumble on them.
TEST_F(KilledImports, AReusedProcessIdHidesNoLeftoverAndBlocksNoImport) {
  const auto in_own_namespace = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"--pid", "--fork", "--kill-child", IMPORT_WORKER});
    return child_process::Child::spawn({"unshare", std::move(args), true});
  };
  // Whether the run ended well within 30 s.
  const auto succeeds = [](Result<child_process::Child> run) {
    if (!run) return false;
    const auto ended = run->wait_until(std::chrono::steady_clock::now() + 30s);
    const bool success = ended && *ended && (*ended)->success();
    run->reap();
    return success;
  };
  if (!succeeds(in_own_namespace({"sweep"})))
    GTEST_SKIP() << "a pid namespace cannot be made here (unshare --pid needs root or a user "
                    "namespace)";
  {
    // Inside, the import is process 1: its folder is ".tolvek-map-1-0", the same every run.
    const fs::path first = songs / ".tolvek-map-1-0";
    // On a loaded machine the import may finish between the look and the kill; such a run
    // left nothing to hide, so it is cleared away and the import is cut again.
    for (int attempt = 0; attempt < 8 && !fs::exists(first); ++attempt) {
      for (const auto& name : test::names_in(songs)) fs::remove_all(songs / name);
      auto child = in_own_namespace({"import", set.string(), songs.string(), "beatmap"});
      ASSERT_TRUE(child) << child.error();
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < deadline && files_below(first) < 2)
        std::this_thread::sleep_for(1ms);
      child->kill_group();
      child->reap();
    }
    ASSERT_TRUE(fs::exists(first));
  }
  // A run of the same id imports past the leftover under the next number ...
  EXPECT_TRUE(succeeds(in_own_namespace({"import", set.string(), songs.string(), "beatmap"})));
  // ... and a sweep by process 1, alive, removes what the killed process 1 left.
  EXPECT_TRUE(succeeds(in_own_namespace({"sweep"})));
  expect_only_whole_content();
  EXPECT_EQ(test::names_in(songs).size(), 1u);
}

TEST_F(KilledImports, TwentyRandomKillsThenOneRestartLeaveOnlyWholeSets) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> delay_ms(0, 400);
  for (int trial = 0; trial < 20; ++trial) {
    auto child = start(trial % 2 == 0);
    // Every other kill counts from the moment the child has staged its archive, so that on a
    // loaded machine, where a child can take longer than any delay to start, kills still land
    // in the import's work.
    if (trial % 4 >= 2) wrote_a_line(child, std::chrono::steady_clock::now() + PATIENCE);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    child.kill_group();
    child.reap();
  }
  restart();
  expect_only_whole_content();
}

// Each temporary name that a download's difficulty cut, a package or a settings backup makes:
// made and held by one child that is killed and by one that keeps running, then a restart (and,
// beside a saved file, the next save there). The killed child's entry goes, the other stays.
TEST(KilledTemporaries, EveryNameAKillLeavesIsSweptAndALiveOneKept) {
  test::FreshLibrary library;
  const fs::path downloads = library.make_dir("downloads");
  const fs::path saved = library.make_dir("saved");
  auto queue = queue::QueueManager::create(queue::default_db_path()).value();
  ASSERT_TRUE(queue.enqueue_download("t", std::string(64, 'a'), "https://x/y", 1,
                                     (downloads / "Song-aaaaaaaa.osz").string()));
  const fs::path set = library.make_dir("sources") / "Set.osz";
  test::write_file(set, test::beatmap_set());
  const fs::path saved_file = saved / "backup.json";

  // Starts a child that holds one name; its path once it is made.
  const auto hold = [&](const std::string& form, const fs::path& folder,
                        std::optional<child_process::Child>& child) -> fs::path {
    auto started =
        child_process::Child::spawn({IMPORT_WORKER, {"hold", form, folder.string(), set.string()}});
    EXPECT_TRUE(started) << started.error();
    if (!started) return {};
    child = std::move(*started);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!line.ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
      char buffer[256];
      const auto got = child_process::read_ready(child->out().get(), buffer, sizeof buffer);
      if (!got) break;
      if (got->eof) break;
      line.append(buffer, got->bytes);
      if (got->bytes == 0) std::this_thread::sleep_for(5ms);
    }
    if (!line.ends_with('\n')) {
      char error[512] = {};
      const auto got = child_process::read_ready(child->err().get(), error, sizeof error - 1);
      ADD_FAILURE() << form << ": no name made; " << (got ? error : "");
    }
    if (!line.empty()) line.pop_back();
    return line;
  };

  const struct Case {
    const char* form;
    fs::path folder;
  } cases[] = {
      {"subset_archive", downloads},
      {"subset_cut", downloads},
      {"package_file", saved},
      {"settings_backup", saved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    std::optional<child_process::Child> killed;
    std::optional<child_process::Child> running;
    const fs::path left = hold(c.form, c.folder, killed);
    const fs::path live = hold(c.form, c.folder, running);
    ASSERT_FALSE(left.empty());
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(left.parent_path(), c.folder);
    EXPECT_TRUE(owner_of(left.filename().string(),
                         c.folder == downloads ? Place::download_folder : Place::saved_file_folder,
                         false));
    killed->kill_group();
    killed->reap();
    ASSERT_TRUE(fs::exists(left));

    auto sweeper = child_process::Child::spawn({IMPORT_WORKER, {"sweep", saved_file.string()}});
    ASSERT_TRUE(sweeper) << sweeper.error();
    const auto ended = sweeper->wait_until(std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(ended && *ended);
    EXPECT_TRUE((*ended)->success()) << (*ended)->describe();

    EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << left;
    EXPECT_TRUE(fs::exists(live)) << live;
    running->kill_group();
    running->reap();
  }
}

// The child fetches from this process's fake object storage over loopback HTTPS; each body
// trickles in, so a download lasts a few hundred milliseconds and a kill can land mid-body.
class KilledDownloads : public test::DeliveryTest {
 protected:
  test::ScopedEnv ca{"QUARN_TEST_CA_FILE", service.ca_file().c_str()};
  test::ScopedEnv host{"QUARN_TEST_CONNECT_TO", service.connect_to().c_str()};
  static constexpr int SETS = 20;
  std::vector<std::string> sets;

  void SetUp() override {
    for (int i = 0; i < SETS; ++i)
      sets.push_back(add_beatmap("Set " + std::to_string(i), 48'000, static_cast<unsigned>(i)));
    service.steer(fake::routes::STORAGE_GET, {.trickle_bytes = 4096, .trickle_every = 20ms});
  }

  child_process::Child start(const std::string& sha256) {
    const auto grant = grant_for(sha256);
    auto child = child_process::Child::spawn(
        {IMPORT_WORKER,
         {"download", dir.path().string(), grant.sha256, std::to_string(grant.file_size),
          grant.content_type, grant.title, *grant.download_url}});
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
  }

  // Every file under a final name in the destination is the whole object that name is for;
  // returns how many there are.
  std::size_t expect_final_names_whole() {
    std::map<std::string, std::string> final_names;
    for (const auto& sha256 : sets)
      final_names[share_download::safe_filename(grant_for(sha256).title, sha256, "beatmap")] =
          sha256;
    std::size_t whole = 0;
    for (const auto& name : test::names_in(dir.path())) {
      if (name.starts_with('.')) continue;
      const auto expected = final_names.find(name);
      if (expected == final_names.end()) {
        ADD_FAILURE() << "unexpected file " << name;
        continue;
      }
      EXPECT_EQ(queue::sha256_file(dir / name).value(), expected->second) << name;
      ++whole;
    }
    return whole;
  }
};

TEST_F(KilledDownloads, TwentyRandomKillsThenOneRestartLeaveOnlyWholeFiles) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> delay_ms(0, 300);
  std::size_t partials_left = 0;
  for (int trial = 0; trial < SETS; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    auto child = start(sets[trial]);
    // Half the kills count from the start (some land before the body), half from the moment
    // the hidden partial appears.
    if (trial % 2 == 1) {
      const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
      while (std::chrono::steady_clock::now() < deadline &&
             !hidden_entry(dir.path(), child.pid())) {
        if (auto ended = child.try_wait(); ended && *ended) break;
        std::this_thread::sleep_for(1ms);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    child.kill_group();
    child.reap();
    if (hidden_entry(dir.path(), child.pid())) ++partials_left;
    expect_final_names_whole();
  }
  // The kills did cut downloads short, and their partials stay until the restart.
  EXPECT_GT(partials_left, 0u);
  restart();
  for (const auto& name : test::names_in(dir.path()))
    EXPECT_FALSE(name.starts_with('.')) << "left behind: " << name;
  const std::size_t finished = expect_final_names_whole();
  EXPECT_LT(finished, static_cast<std::size_t>(SETS));

  // A set whose download was killed downloads whole afterwards.
  std::string missing;
  for (const auto& sha256 : sets)
    if (!fs::exists(dir /
                    share_download::safe_filename(grant_for(sha256).title, sha256, "beatmap")))
      missing = sha256;
  ASSERT_FALSE(missing.empty());
  service.clear_steering();
  auto again = start(missing);
  const auto ended = again.wait_until(std::chrono::steady_clock::now() + PATIENCE);
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE((*ended)->success()) << (*ended)->describe();
  again.reap();
  EXPECT_EQ(expect_final_names_whole(), finished + 1);
}

}  // namespace
}  // namespace quarn::leftovers
