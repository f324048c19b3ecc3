// The share download and import commands, end to end against the fake share service.
#include "quarn/download/share_delivery.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "delivery_fixture.hpp"
#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/archive/difficulties.hpp"
#include "quarn/archive/zip.hpp"
#include "quarn/common/child_process.hpp"
#include "quarn/common/text.hpp"
#include "quarn/download/file_names.hpp"
#include "quarn/library/installations.hpp"

namespace quarn::share_download {
namespace {
namespace fs = std::filesystem;
namespace routes = fake::routes;

// Runs a command by its registered name through the command table and dispatcher, so argument
// decoding is tested along with the flow itself. An unknown name comes back as a failed result,
// not as a null spec handed to the dispatcher.
Result<json> call(const std::string& name, const json& args) {
  const app::CommandSpec* spec = app::command_table().find(name);
  if (spec == nullptr) return fail(app::not_found_message(name));
  return app::run_command(*spec, args, nullptr);
}

// Every test starts with one share of three items, two beatmaps and a skin, behind the pin "1234".
// The constructor's grant covers the base class's download folder, which the download helper uses
// unless a test names another.
class ShareDelivery : public test::DeliveryTest {
 protected:
  // The download folder, as picked in the folder dialog.
  ShareDelivery() { path_scope::grant_pick(dir.path(), path_scope::Pick::folder); }

  // Staging folders are made directly below this folder, so a test can list it after an import and
  // expect nothing to be left.
  test::OwnTempFolder temp;
  std::string map = add_beatmap("Artist - Song");
  std::string skin = add_skin("Skin");
  std::string other = add_beatmap("Other", 5000, 9);
  // Members are initialised in declaration order, so this must stay below the three digests it
  // reads. Some tests assign a new share's code here, and share_args picks it up on the next call.
  std::string code =
      service.add_share({.title = "Shared", .items = {map, skin, other}, .pin = "1234"});

  // Builds the arguments both commands have in common. Each caller adds the one key that differs:
  // "directory" for a download, "installationId" for an import.
  json share_args(std::vector<std::string> items, json difficulties = json::object()) const {
    return json{{"apiBaseUrl", service.base_url()},
                {"code", code},
                {"pin", "1234"},
                {"items", items},
                {"difficulties", difficulties}};
  }
  // An empty folder argument means the fixture's own download folder. The remaining arguments are
  // the digests in the order they are wanted and, per digest, the difficulty paths to keep.
  Result<json> download(std::vector<std::string> items, json difficulties = json::object(),
                        std::optional<fs::path> folder = {}) {
    json args = share_args(std::move(items), std::move(difficulties));
    args["directory"] = folder.value_or(dir.path()).string();
    return call("download_share_items", args);
  }
  Result<json> import(std::int64_t installation, std::vector<std::string> items,
                      json difficulties = json::object()) {
    json args = share_args(std::move(items), std::move(difficulties));
    args["installationId"] = installation;
    return call("import_share_items_to_installation", args);
  }
  // The folder takes the name of the kind unless another is given. A test that registers two
  // installations of one kind must name the second folder, or both records would point at the same
  // place.
  std::int64_t install(const std::string& kind, const std::string& folder = "") {
    return library::register_installation(library.make_dir(folder.empty() ? kind : folder).string(),
                                          kind, kind)
        .value()
        .id;
  }
  // Reads the path back from the library, so comparisons use the form the record holds and not the
  // one make_dir returned. An id without a record gives an empty path, and appending "Songs" to
  // that would give a relative path.
  fs::path folder_of(std::int64_t id) {
    const auto records = library::list().value();
    for (const auto& record : records)
      if (record.id == id) return record.path;
    return {};
  }
  // The expected name of a whole archive: title, the first eight digits of the digest, extension.
  // A skin titled "Skin" whose digest starts with 1234abcd becomes "Skin-1234abcd.osk". The folder
  // is made canonical because the reply is compared as text and holds the resolved path.
  fs::path published(const std::string& sha, const std::string& title, const char* ext) {
    return fs::canonical(dir.path()) / (title + "-" + sha.substr(0, 8) + "." + ext);
  }
};

TEST_F(ShareDelivery, DownloadsTheChosenItemsIntoTheFolder) {
  // The inner list starts with a string and has two elements, so the json library reads the braces
  // as an object: the map's digest with a one-element array of paths. The skin has no entry and is
  // therefore taken whole.
  const auto reply = download({map, skin}, {{map, {"Hard.osu"}}});
  ASSERT_TRUE(reply) << reply.error();
  // The key count is checked as well as the three keys below, so an added key in the reply also
  // fails the test.
  ASSERT_EQ(reply->size(), 3u);
  EXPECT_EQ((*reply)["cleanup_warning"], false);
  const auto& paths = (*reply)["downloaded"];
  ASSERT_EQ(paths.size(), 2u);
  // A cut archive is marked "-selected-" in its name, which keeps it apart from the whole archive
  // of the same set. Its exact name is left open here, while the skin's is checked in full.
  EXPECT_NE(paths[0].get<std::string>().find("-selected-"), std::string::npos);
  EXPECT_EQ(archive::list_beatmap_difficulties(paths[0].get<std::string>()).value().size(), 1u);
  EXPECT_EQ(paths[1], published(skin, "Skin", "osk").string());
  EXPECT_EQ((*reply)["already_in_folder"], json::array());
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(ShareDelivery, TheFirstFailingItemEndsTheDownloadWithItsMessage) {
  // Steering rules are used up in the order they are added. This one has no fault and lets the
  // first object request through, so that the next rule hits the second.
  service.steer(routes::STORAGE_GET, {.times = 1});
  service.steer(routes::STORAGE_GET, {.fault = fake::BodyFault::flipped_byte, .times = 1});
  const auto reply = download({map, skin, other});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Downloaded content failed size or SHA-256 verification");
  // The first archive stays; the third was never asked for.
  EXPECT_EQ(test::names_in(dir.path()),
            std::vector<std::string>{published(map, "Artist - Song", "osz").filename().string()});
  // One request for the map and one for the skin: a body that fails verification is not fetched a
  // second time.
  EXPECT_EQ(object_gets(), 2u);
}

TEST_F(ShareDelivery, RefusalsBeforeTheFirstDownloadEndTheCommand) {
  // A missing folder is found at the first item, after the share and its grants.
  const auto missing = download({map}, json::object(), dir / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Choose an existing destination folder");
  // Counted before the next call is made, so the number belongs to the missing-folder download
  // alone.
  EXPECT_EQ(service.log_for(routes::SHARE_DOWNLOADS).size(), 1u);

  // The set holds "Easy.osu" and "Hard.osu", so this path can only be refused once the manifest is
  // known, yet still before an object is fetched.
  const auto unknown_path = download({map}, {{map, {"Expert.osu"}}});
  ASSERT_FALSE(unknown_path);
  EXPECT_EQ(unknown_path.error(), "Difficulty selection does not match the share manifest");

  // Built by hand because the download helper sends a pin each time. The refusal comes from
  // decoding the arguments, and its message names the absent key in backquotes.
  json no_pin = share_args({map});
  no_pin.erase("pin");
  no_pin["directory"] = dir.path().string();
  const auto undecoded = call("download_share_items", no_pin);
  ASSERT_FALSE(undecoded);
  EXPECT_NE(undecoded.error().message().find("`pin`"), std::string::npos);
  // The count covers all three refusals above: none of them got as far as asking storage for an
  // object.
  EXPECT_EQ(object_gets(), 0u);
}

// Unlike a folder download, an import goes on after a failing item and lists it under "failures".
// The failing item is put in the middle to show that the one after it is still handled.
TEST_F(ShareDelivery, ImportsIntoStableAndRecordsEachFailingItem) {
  const std::int64_t stable = install("stable");
  // The second item's body is corrupted; the others still go in.
  service.steer(routes::STORAGE_GET, {.times = 1});
  service.steer(routes::STORAGE_GET, {.fault = fake::BodyFault::flipped_byte, .times = 1});
  const auto reply = import(stable, {map, other, skin});
  ASSERT_TRUE(reply) << reply.error();
  const fs::path root = folder_of(stable);
  const auto& imported = (*reply)["imported"];
  // The successful items keep their requested order and the failed one leaves no gap, so index 1
  // is the skin although it was asked for third.
  ASSERT_EQ(imported.size(), 2u);
  EXPECT_EQ(fs::path(imported[0].get<std::string>()).parent_path(), root / "Songs");
  EXPECT_TRUE(fs::exists(fs::path(imported[0].get<std::string>()) / "Hard.osu"));
  EXPECT_EQ(fs::path(imported[1].get<std::string>()).parent_path(), root / "Skins");
  EXPECT_EQ(
      (*reply)["failures"],
      json::parse(
          R"([{"title":"Other","error":"Downloaded content failed size or SHA-256 verification"}])"));
  EXPECT_EQ((*reply)["cleanup_warning"], false);
  // The staging folder is gone and the queue kept a row per transfer.
  EXPECT_EQ(test::names_in(temp.path()), std::vector<std::string>{});
  // The set's folder carries the id8 once, and each row names where its item ended (never the
  // staging copy) or why it failed.
  EXPECT_EQ(fs::path(imported[0].get<std::string>()).filename(),
            "Artist - Song-" + map.substr(0, 8));
  const auto listed = rows();
  ASSERT_EQ(listed.size(), 3u);
  struct Row {
    std::string status;
    std::string destination;
    std::optional<std::string> error;
  };
  // Rows come newest first, the reverse of the request order: skin, other, map. The failed row's
  // destination is compared with itself, because this test makes no demand on it.
  const std::vector<Row> expected{
      {"Completed", imported[1].get<std::string>(), std::nullopt},
      {"Failed", listed[1].destination_path,
       "Downloaded content failed size or SHA-256 verification"},
      {"Completed", imported[0].get<std::string>(), std::nullopt},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listed[i].status, expected[i].status);
    EXPECT_EQ(listed[i].destination_path, expected[i].destination);
    EXPECT_EQ(listed[i].error, expected[i].error);
  }

  // Importing the same set again finds its folder taken, and its row says so.
  const auto again = import(stable, {map});
  // The command itself succeeds even when its only item fails; the refusal is found in "failures"
  // and in the newest row.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["failures"][0]["error"], "Beatmap set already installed; refusing overwrite");
  const auto last = rows().front();
  EXPECT_EQ(last.status, "Failed");
  EXPECT_EQ(last.error, "Beatmap set already installed; refusing overwrite");
}

TEST_F(ShareDelivery, ImportsIntoLazerWholeOrCut) {
  const std::int64_t lazer = install("lazer");
  // No step here creates this folder. The first import has to make it.
  const fs::path imports = folder_of(lazer) / "Imports";
  const auto whole = import(lazer, {map});
  ASSERT_TRUE(whole) << whole.error();
  const std::string name = "Artist - Song-" + map.substr(0, 8) + ".osz";
  EXPECT_EQ((*whole)["imported"], json::array({(imports / name).string()}));
  // A whole archive is copied byte for byte; only a cut one is built anew.
  EXPECT_EQ(test::read_file(imports / name), service.content(map)->bytes);

  // The same name is taken now: the cut archive gets a numbered name and the first stays.
  const std::string cut_name = subset_file_name("Artist - Song", map, {"Easy.osu"});
  test::write_file(imports / cut_name, "held");
  const auto cut = import(lazer, {map}, {{map, {"Easy.osu"}}});
  ASSERT_TRUE(cut) << cut.error();
  ASSERT_EQ((*cut)["failures"], json::array());
  const fs::path copy = (*cut)["imported"][0].get<std::string>();
  EXPECT_EQ(copy.parent_path(), imports);
  EXPECT_TRUE(copy.filename().string().starts_with("Artist - Song-" + map.substr(0, 8) + "-"));
  // The fallback name starts with the title and id8 like the others but drops the "-selected-"
  // mark. What follows the id8 is otherwise left open.
  EXPECT_EQ(copy.filename().string().find("-selected-"), std::string::npos);
  EXPECT_EQ(test::read_file(imports / cut_name), "held");
  const auto listed = archive::list_beatmap_difficulties(copy).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, "Easy.osu");
  EXPECT_EQ(test::read_file(imports / name), service.content(map)->bytes);

  // No hidden copies and no staging folders are left.
  for (const auto& entry : test::names_in(imports)) EXPECT_FALSE(entry.starts_with('.')) << entry;
  EXPECT_EQ(test::names_in(temp.path()), std::vector<std::string>{});
}

// A symbolic link already sits under the name the import would choose. The import must treat that
// name as taken, even though what it finds there is a link and not an archive.
TEST_F(ShareDelivery, ALazerCopyNeverReplacesOrFollowsWhatIsInImports) {
  const std::int64_t lazer = install("lazer");
  const fs::path imports = folder_of(lazer) / "Imports";
  const std::string name = "Artist - Song-" + map.substr(0, 8) + ".osz";
  const fs::path elsewhere = dir / "victim";
  test::write_file(elsewhere, "keep");
  fs::create_directories(imports);
  // The link leads to an existing file, so a copy that simply opened this name for writing would
  // go through it and overwrite "keep".
  fs::create_symlink(elsewhere, imports / name);
  const auto reply = import(lazer, {map});
  ASSERT_TRUE(reply) << reply.error();
  const fs::path copy = (*reply)["imported"][0].get<std::string>();
  EXPECT_NE(copy.filename(), name);
  EXPECT_TRUE(copy.filename().string().starts_with("Artist - Song-" + map.substr(0, 8) + "-"));
  EXPECT_EQ(test::read_file(copy), service.content(map)->bytes);
  EXPECT_EQ(test::read_file(elsewhere), "keep");
  // This check is needed beside the one on the target's content: renaming a finished copy onto the
  // name would leave the target intact but replace the link.
  EXPECT_TRUE(fs::is_symlink(imports / name));
}

// When the "Imports" folder itself is a link, the whole command fails. This differs from a taken
// file name inside it, which only changes the name of the copy.
TEST_F(ShareDelivery, AnImportsFolderThatIsALinkLeadsNoCopyElsewhere) {
  const std::int64_t lazer = install("lazer");
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, folder_of(lazer) / "Imports");
  const auto reply = import(lazer, {map});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), IMPORTS_LINK);
  EXPECT_EQ(test::names_in(elsewhere), std::vector<std::string>{});
}

// A title of 120 CJK characters (360 bytes) reaches a folder, a stable installation and a lazer
// one; every name made on the way, hidden copies and numbered names too, fits in 255 bytes.
TEST_F(ShareDelivery, ALongNonLatinTitleFitsEveryNameOnTheWay) {
  std::string title;
  // Each of these characters takes three bytes in UTF-8, so the title alone is over the limit and
  // has to be shortened before the id8 and the extension are added.
  for (int i = 0; i < 120; ++i) title += "\u8b5c";
  const std::string cjk = add_beatmap(title, 4000, 3);
  code = service.add_share({.title = "Long", .items = {cjk}, .pin = "1234"});
  // The length check alone is not enough. Cutting this title at 100 bytes, for example, would keep
  // 33 characters and one stray byte of the next, which is short enough but no longer valid UTF-8.
  auto fits = [](const fs::path& path) {
    const std::string name = path.filename().string();
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_TRUE(text::is_valid_utf8(name)) << name;
  };

  const auto downloaded = download({cjk});
  ASSERT_TRUE(downloaded) << downloaded.error();
  const fs::path file = (*downloaded)["downloaded"][0].get<std::string>();
  fits(file);
  EXPECT_EQ(test::read_file(file), service.content(cjk)->bytes);

  const std::int64_t stable = install("stable");
  const auto into_stable = import(stable, {cjk});
  ASSERT_TRUE(into_stable) << into_stable.error();
  ASSERT_EQ((*into_stable)["failures"], json::array());
  const fs::path set = (*into_stable)["imported"][0].get<std::string>();
  fits(set);
  EXPECT_TRUE(fs::exists(set / "Hard.osu"));

  // The second copy into "Imports" finds the name taken and takes a numbered one.
  const std::int64_t lazer = install("lazer");
  const fs::path imports = folder_of(lazer) / "Imports";
  std::vector<fs::path> copies;
  for (int i = 0; i < 2; ++i) {
    const auto into_lazer = import(lazer, {cjk});
    ASSERT_TRUE(into_lazer) << into_lazer.error();
    ASSERT_EQ((*into_lazer)["failures"], json::array());
    copies.emplace_back((*into_lazer)["imported"][0].get<std::string>());
    fits(copies.back());
    EXPECT_EQ(test::read_file(copies.back()), service.content(cjk)->bytes);
  }
  // A folder download and a first lazer copy must shorten the title in the same way, so their file
  // names are equal. Only the second copy departs from it.
  EXPECT_EQ(copies[0].filename(), file.filename());
  EXPECT_NE(copies[1], copies[0]);
  // Numbering and shortening must both happen before the extension, or the copy would no longer
  // end in ".osz".
  EXPECT_TRUE(copies[1].extension() == ".osz");
  for (const auto& entry : test::names_in(imports)) EXPECT_FALSE(entry.starts_with('.')) << entry;
}

// An archive the game's older client wrote names its files in Shift-JIS without the UTF-8 flag;
// the sample "見本.ogg" must reach every destination under that name, as the game reads it. Bytes
// that are also valid UTF-8 (half-width katakana) take the reading the set's .osu names.
TEST_F(ShareDelivery, ShiftJisNamesArriveAsTheGameReadsThem) {
  // The raw name bytes in the archive, the UTF-8 name expected at every destination, and the text
  // of Easy.osu. That text matters in the second case, where it names the audio file and so
  // settles which reading is right.
  struct Case {
    std::string label;
    std::string stored;
    std::string decoded;
    std::string easy_osu;
  };
  const std::string katakana = "\xEF\xBE\x83\xEF\xBD\xBD\xEF\xBE\x84\xEF\xBD\xB1.mp3";  // ﾃｽﾄｱ.mp3
  // The kanji bytes start with 0x8C, which cannot begin a UTF-8 character, so only Shift-JIS fits.
  // The four katakana bytes also form two valid two-byte UTF-8 characters, so validity decides
  // nothing there and the AudioFilename line has to.
  for (const auto& c : std::vector<Case>{
           {"kanji", "\x8C\xA9\x96\x7B.ogg", "\xE8\xA6\x8B\xE6\x9C\xAC.ogg", test::EASY_OSU},
           {"katakana", "\xC3\xBD\xC4\xB1.mp3", katakana,
            "osu file format v14\n[General]\nAudioFilename: " + katakana +
                "\n[Metadata]\nVersion:Easy\n"},
       }) {
    SCOPED_TRACE(c.label);
    auto sample = test::file_entry(c.stored, "OggS sample");
    sample.method = zip::METHOD_STORED;
    // The sample goes in last, and names_of returns entries in archive order, so it is also
    // expected last in the lists below.
    const std::string bytes =
        test::build_zip({test::file_entry("Easy.osu", c.easy_osu),
                         test::file_entry("Hard.osu", test::HARD_OSU), sample});
    // The manifest's md5 values are computed from the same text that went into the archive, which
    // keeps the manifest and the content in agreement for both cases.
    const std::string set = service.add_content(
        {.bytes = bytes,
         .title = "Sample " + c.label,
         .difficulties = {{"Easy.osu", "Easy", digest::md5_hex(c.easy_osu)},
                          {"Hard.osu", "Hard", digest::md5_hex(test::HARD_OSU)}}});
    code = service.add_share({.title = "Sjis", .items = {set}, .pin = "1234"});
    // The names an archive holds, as the reader decodes them.
    auto names_of = [](const fs::path& archive) {
      // The reader works on the raw descriptor, so the owning Fd is declared first and is closed
      // only after the reader is gone. Entries are read in sequence, exactly as many as the
      // archive counts.
      std::vector<std::string> names;
      files::Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
      auto reader = zip::Reader::open(fd.get(), fs::file_size(archive)).value();
      for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
        names.push_back(reader.next_entry().value().name);
      }
      return names;
    };
    // Choosing only Easy drops the other .osu file but keeps files that are not difficulties, here
    // the sample.
    const std::vector<std::string> cut_names{"Easy.osu", c.decoded};

    // The loop registers one installation of each kind per case, so the label goes into the folder
    // name to keep the cases apart.
    const std::int64_t stable = install("stable", "stable-" + c.label);
    const auto into_stable = import(stable, {set});
    ASSERT_TRUE(into_stable) << into_stable.error();
    ASSERT_EQ((*into_stable)["failures"], json::array());
    const fs::path folder = (*into_stable)["imported"][0].get<std::string>();
    EXPECT_EQ(test::read_file(folder / c.decoded), "OggS sample");

    const std::int64_t lazer = install("lazer", "lazer-" + c.label);
    const auto whole = import(lazer, {set});
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(names_of((*whole)["imported"][0].get<std::string>()),
              (std::vector<std::string>{"Easy.osu", "Hard.osu", c.decoded}));
    const auto cut = import(lazer, {set}, {{set, {"Easy.osu"}}});
    ASSERT_TRUE(cut) << cut.error();
    ASSERT_EQ((*cut)["failures"], json::array());
    EXPECT_EQ(names_of((*cut)["imported"][0].get<std::string>()), cut_names);

    const auto downloaded = download({set}, {{set, {"Easy.osu"}}});
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(names_of((*downloaded)["downloaded"][0].get<std::string>()), cut_names);
  }
}

// A process that has ended, its id free again.
std::uint64_t ended_pid() {
  // The program exits at once; the ten seconds are only an upper bound on the wait.
  auto child = child_process::Child::spawn({"/bin/true", {}});
  EXPECT_TRUE(child) << child.error();
  (void)child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  // The id is read while the child object still stands for the process, before it is reaped.
  const auto pid = static_cast<std::uint64_t>(child->pid());
  // On POSIX systems an ended child keeps its id until its parent collects it, and would still
  // look alive to a check by id. Without this step the sweep could take the leftovers for those of
  // a running process.
  child->reap();
  return pid;
}

// Leftovers carry the id of the process that made them in their names. The test plants one of an
// ended process in each of three places, and one of this process that has to survive.
TEST_F(ShareDelivery, AnImportFirstSweepsWhatEndedProcessesLeft) {
  const std::int64_t stable = install("stable");
  const std::int64_t lazer = install("lazer");
  const std::string dead = std::to_string(ended_pid());
  const std::string alive = std::to_string(::getpid());
  const fs::path songs = folder_of(stable) / "Songs";
  const fs::path imports = folder_of(lazer) / "Imports";
  test::write_file(songs / (".tolvek-map-" + dead + "-0") / "Easy.osu", test::EASY_OSU);
  test::write_file(songs / (".tolvek-map-" + alive + "-999") / "Easy.osu", test::EASY_OSU);
  // Still this process's work: it holds the folder's lock.
  const files::Fd running = test::hold_lock(songs / (".tolvek-map-" + alive + "-999"));
  test::write_file(temp.path() / ("tolvek-import-" + dead + "-0-AbCdEf") / "x.osz", "x");
  test::write_file(imports / (".quarn-" + dead + "-0.part"), "half");
  // The import goes to the stable installation only, yet the half-written copy in the lazer one's
  // "Imports" is checked below as well: the sweep covers registered installations beyond the
  // target.
  ASSERT_TRUE(import(stable, {map}));
  EXPECT_FALSE(fs::exists(songs / (".tolvek-map-" + dead + "-0")));
  EXPECT_TRUE(fs::exists(songs / (".tolvek-map-" + alive + "-999")));
  // Empty means two things here: the ended process's staging folder was swept, and this import
  // removed its own.
  EXPECT_EQ(test::names_in(temp.path()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(imports / (".quarn-" + dead + "-0.part")));
}

TEST_F(ShareDelivery, InstallationChecksComeBeforeAnyRequest) {
  const std::int64_t stable = install("stable");
  const std::int64_t gone_stable = install("stable", "old-stable");
  // The record stays registered while its folder is gone, which tells an unavailable installation
  // apart from the unknown id in the first case.
  fs::remove_all(folder_of(gone_stable));
  struct Case {
    std::int64_t id;
    // Null means the case goes through the import command. The command takes a stable id to the
    // stable flow, so giving that id to the lazer flow needs the direct call.
    std::function<Result<StableImportReport>()> flow;
    std::string message;
  } cases[] = {
      {424242, nullptr, "Selected installation is no longer registered"},
      {gone_stable, nullptr, "Choose an available registered osu!stable installation"},
      {stable,
       [&] {
         return download_to_lazer_installation(service.base_url(), code, "1234", {map}, stable, {});
       },
       "Choose an available registered osu!lazer installation"},
  };
  for (const auto& c : cases) {
    if (c.flow) {
      const auto reply = c.flow();
      ASSERT_FALSE(reply) << c.message;
      EXPECT_EQ(reply.error(), c.message);
    } else {
      const auto reply = import(c.id, {map});
      ASSERT_FALSE(reply) << c.message;
      EXPECT_EQ(reply.error(), c.message);
    }
  }
  // Adding the fixture's share leaves no entry in the log, so zero means that no check sent even
  // the share lookup.
  EXPECT_EQ(service.log().size(), 0u);
}

// The library-presence skip is the imports' alone: a folder is given the archive, and a second
// save finds it there.
TEST_F(ShareDelivery, ABeatmapTheLibraryHoldsIsSkippedByAnImportButSavedToAFolder) {
  const std::int64_t stable = install("stable");
  // Records the set as already present in the installation. No archive has been downloaded at this
  // point.
  index_set(stable, folder_of(stable) / "Songs" / "1 Set");
  const auto imported = import(stable, {map});
  ASSERT_TRUE(imported) << imported.error();
  // Skipped items are reported by title, not by digest, and no queue row is made for them, since
  // no transfer starts.
  EXPECT_EQ((*imported)["skipped"], json::array({"Artist - Song"}));
  EXPECT_EQ(object_gets(), 0u);
  EXPECT_EQ(rows().size(), 0u);

  const auto downloaded = download({map});
  ASSERT_TRUE(downloaded) << downloaded.error();
  ASSERT_EQ((*downloaded)["downloaded"].size(), 1u);
  EXPECT_EQ((*downloaded)["already_in_folder"], json::array());
  EXPECT_TRUE(fs::is_regular_file((*downloaded)["downloaded"][0].get<std::string>()));
  EXPECT_EQ(object_gets(), 1u);
  // The second save reports the path of the first under "already_in_folder", and the request count
  // stays at 1: the archive on disk is recognised without fetching it again.
  const auto again = download({map});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["downloaded"], json::array());
  EXPECT_EQ((*again)["already_in_folder"], (*downloaded)["downloaded"]);
  EXPECT_EQ(object_gets(), 1u);
}

TEST_F(ShareDelivery, StagingFoldersArePrivateAndUnforeseeable) {
  // Both calls use the same form and number, so only the tail of the name can make the two folders
  // differ.
  auto first_folder = create_staging_folder(temp_names::Form::share_stage, 7).value();
  auto second_folder = create_staging_folder(temp_names::Form::share_stage, 7).value();
  const fs::path first = first_folder.path();
  EXPECT_NE(first, second_folder.path());
  EXPECT_EQ(first.parent_path(), temp.path());
  // The process id in the name is what a later sweep goes by to find the folders of ended
  // processes.
  EXPECT_TRUE(
      first.filename().string().starts_with("tolvek-import-" + std::to_string(::getpid()) + "-7-"));
  // An exact comparison: the owner has full access and no bit is set for group or others.
  EXPECT_EQ(fs::status(first).permissions(), fs::perms::owner_all);
  // A file is left inside so that the removal is shown to work on a folder that is not empty.
  test::write_file(first / "held", "x");
  EXPECT_TRUE(remove_staging_folder(first_folder));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(remove_staging_folder(second_folder));
}

TEST(ShareReports, AreWrittenWithTheirKeysInOrder) {
  // The report is filled by position and compared as text, so two fields of the same type changing
  // places would show here, as would a change in key order.
  EXPECT_EQ(to_json(ShareDownloadReport{{"/a.osz"}, {"/b.osz"}, true}).dump(),
            R"({"downloaded":["/a.osz"],"already_in_folder":["/b.osz"],"cleanup_warning":true})");
  EXPECT_EQ(to_json(StableImportReport{{"/s"}, {}, {{"T", "E"}}, false}).dump(),
            R"({"imported":["/s"],"skipped":[],"failures":[{"title":"T","error":"E"}],)"
            R"("cleanup_warning":false})");
}

// The two commands differ in a single argument, the text "directory" against the integer
// "installationId". A renamed or retyped argument would break the page's calls, so names and types
// are both fixed here.
TEST_F(ShareDelivery, CommandsAreAsynchronousWithThePageArguments) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, app::ArgType>> args;
  } cases[] = {
      {"download_share_items",
       {{"apiBaseUrl", app::ArgType::text},
        {"code", app::ArgType::text},
        {"pin", app::ArgType::text},
        {"items", app::ArgType::text_list},
        {"directory", app::ArgType::text},
        {"difficulties", app::ArgType::text_list_map}}},
      {"import_share_items_to_installation",
       {{"apiBaseUrl", app::ArgType::text},
        {"code", app::ArgType::text},
        {"pin", app::ArgType::text},
        {"items", app::ArgType::text_list},
        {"installationId", app::ArgType::i64},
        {"difficulties", app::ArgType::text_list_map}}},
  };
  for (const auto& c : cases) test::expect_async_command(c.name, c.args);
}

}  // namespace
}  // namespace quarn::share_download
