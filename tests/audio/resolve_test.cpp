/*
 * Drives audio resolution from a stable path or a lazer reference to a granted copy, and from
 * there to the loopback address that streams it. The tests judge a result by its bytes, its record
 * in the grant table, the handle's allow-set and the HTTP status of its address. The grant table
 * is shared by the whole process, so each fixture empties it on teardown. Tests that rely on
 * library changes withdrawing copies first connect the revocation hook and clear it at their end.
 */
#include "quarn/audio/resolve.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "audio_client.hpp"
#include "fake_lazer.hpp"
#include "fresh_library.hpp"
#include "lazer_replies.hpp"
#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/audio/audio_stream.hpp"
#include "quarn/audio/grants.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/library/audio_revocation.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/lazer_opt_in.hpp"
#include "recording_handle.hpp"
#include "test_support.hpp"

namespace quarn::audio {
namespace {

namespace fs = std::filesystem;
using test::RecordingHandle;

// MPEG and OGG differ, so the bytes of a granted copy tell which source file was picked.
const std::string MPEG = "\xFF\xFB\x90\x64 mpeg frames";
const std::string OGG = "OggS\x00\x02 ogg pages";

// Takes the table's own lock in shared mode, so the size is not read while a writer holding that
// lock changes the records.
std::size_t grant_count() {
  auto& grants = get_active_audio_grants();
  std::shared_lock lock(grants.mutex);
  return grants.records.size();
}

// Goes through the command table and the dispatcher, so argument checks and their messages are
// tested along with the command itself. An unknown name becomes a failed result instead of a null
// dereference.
Result<json> call(const std::string& name, const json& args, AppHandle* handle) {
  const auto* spec = app::command_table().find(name);
  if (spec == nullptr) return fail(app::not_found_message(name));
  return app::run_command(*spec, args, handle);
}

// Sends a new request on each call, so the same address can be asked before and after a
// withdrawal. The result is the whole status line, such as "HTTP/1.1 200 OK".
std::string status(const std::string& url) {
  const auto s = test::parse_address(url);
  return test::status_of(test::roundtrip(s.port, test::get_request(s)));
}

std::string body(const std::string& url) {
  const auto s = test::parse_address(url);
  return test::body_of(test::roundtrip(s.port, test::get_request(s)));
}

// One registered stable installation with a song folder, a skin and a few traps.
class StableAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    root = lib.make_dir("stable");
    set = root / "Songs" / "1 Set";
    test::write_file(set / "b.ogg", OGG);
    test::write_file(set / "z.mp3", MPEG);
    test::write_file(set / "cover.jpg", "jpeg");
    test::write_file(root / "Songs" / "escape.mp3", MPEG);
    test::write_file(outside.path() / "outside.mp3", MPEG);
    // The name sorts ahead of b.ogg and the target holds MPEG bytes, so a folder pick that
    // accepted the link would show up as MPEG where the tests want OGG.
    fs::create_symlink(outside.path() / "outside.mp3", set / "a-link.mp3");
    test::write_file(root / "Skins" / "Mine" / "skin.mp3", MPEG);
    // This folder has a file but none of an accepted format; it must be refused with the same
    // message as the empty folder below.
    test::write_file(root / "Songs" / "2 Flac" / "track.flac", "fLaC");
    fs::create_directories(root / "Songs" / "3 Empty");
    id = library::register_installation(root.string(), "stable", "My osu!").value().id;
  }
  // The table outlives the fixture, and the next test counts its records from zero.
  void TearDown() override { revoke_all_audio_grants(nullptr); }

  // Writes a beatmap file into the song folder and returns its path. PreviewTime is appended
  // straight after audio_lines, so the caller must end each line with \r\n or the two would run
  // together.
  fs::path osu(const std::string& name, const std::string& audio_lines) const {
    test::write_file(set / name, "osu file format v14\r\n\r\n[General]\r\n" + audio_lines +
                                     "PreviewTime: 1000\r\n");
    return set / name;
  }
  // Uses the internal entry point, which answers the path of the granted copy on disk and not a
  // stream address, so tests can read or delete the copy.
  Result<std::string> resolve(const fs::path& reference) {
    return resolve_beatmap_audio_internal(&handle, "stable", reference.string());
  }

  test::FreshLibrary lib;
  test::TempDir outside;
  fs::path root;
  fs::path set;
  std::int64_t id = 0;
  RecordingHandle handle;
};

TEST_F(StableAudio, RefusesReferencesOutsideARegisteredSongsFolder) {
  test::TempDir unregistered;
  // Laid out like a real installation, so the lack of a registration is the only reason left for
  // refusing it.
  test::write_file(unregistered / "Songs" / "x" / "x.mp3", MPEG);
  struct Case {
    std::string source;
    fs::path reference;
    std::string error;
  } cases[] = {
      {"Stable", set, "Unsupported audio source: 'Stable'. Must be 'stable' or 'lazer'."},
      {"", set, "Unsupported audio source: ''. Must be 'stable' or 'lazer'."},
      {"stable", set / "missing.osu",
       "Invalid stable path: No such file or directory (os error 2)"},
      {"stable", unregistered / "Songs" / "x",
       "Path does not belong to any registered, available Stable installation"},
      {"stable", root / "Skins" / "Mine",
       "Stable audio path must reside within the authorized Songs directory"},
      {"stable", root / "Skins" / "Mine" / "skin.mp3",
       "Stable audio path must reside within the authorized Songs directory"},
      {"stable", root / "Songs" / "2 Flac", "No valid audio asset found in song folder"},
      {"stable", root / "Songs" / "3 Empty", "No valid audio asset found in song folder"},
      // A link out of the Songs folder is judged by where it leads.
      {"stable", set / "a-link.mp3",
       "Path does not belong to any registered, available Stable installation"},
  };
  for (const auto& c : cases) {
    const auto got = resolve_beatmap_audio_internal(&handle, c.source, c.reference.string());
    ASSERT_FALSE(got) << c.reference;
    EXPECT_EQ(got.error(), c.error) << c.reference;
  }
  // Checked once after the loop: a record left behind by one refused case would still be here.
  EXPECT_EQ(grant_count(), 0u);
}

TEST_F(StableAudio, FollowsTheDeclaredAudioInsideTheSongFolderElseTheFirstListedFile) {
  // The expected bytes name the branch taken: MPEG means the declared z.mp3 was followed, OGG
  // means the fallback to b.ogg. In later.osu five lines are passed over before the padded sixth
  // one gives z.mp3, so a bad line must not end the search. The osu() calls run while the table is
  // built, so all the beatmap files exist before the first resolve.
  struct Case {
    fs::path reference;
    std::string want;  // bytes of the granted copy
    std::string ext;
  } cases[] = {
      {osu("declared.osu", "AudioFilename: z.mp3\r\n"), MPEG, ".mp3"},
      // Lines that lead outside the folder, to nothing or to a non-audio file are passed over.
      {osu("later.osu",
           "AudioFilename: ../escape.mp3\r\nAudioFilename: a-link.mp3\r\n"
           "AudioFilename: missing.mp3\r\nAudioFilename: cover.jpg\r\n"
           "AudioFilename:\r\n  AudioFilename:   z.mp3  \r\n"),
       MPEG, ".mp3"},
      {osu("outside.osu", "AudioFilename: ../escape.mp3\r\n"), OGG, ".ogg"},
      {osu("absolute.osu", "AudioFilename: " + (outside.path() / "outside.mp3").string() + "\r\n"),
       OGG, ".ogg"},
      // Only a lower-case .osu name is read.
      {osu("upper.OSU", "AudioFilename: z.mp3\r\n"), OGG, ".ogg"},
      // An audio reference previews the folder's first accepted file.
      {set / "z.mp3", OGG, ".ogg"},
      {set, OGG, ".ogg"},
  };
  for (const auto& c : cases) {
    const auto got = resolve(c.reference);
    ASSERT_TRUE(got) << c.reference << ": " << got.error();
    EXPECT_EQ(test::read_file(*got), c.want) << c.reference;
    EXPECT_EQ(fs::path(*got).extension(), c.ext) << c.reference;
    // The handle must allow the very path that was returned, since its allow-set compares plain
    // text.
    EXPECT_TRUE(handle.is_asset_allowed(*got));
  }
  const auto& grants = get_active_audio_grants();
  ASSERT_FALSE(grants.records.empty());
  EXPECT_EQ(grants.records.front().installation_id, id);
  // The first case declared z.mp3, so the oldest record must name it. The record holds the
  // resolved path, and the temporary folder may itself be reached through a link, hence canonical
  // on this side too.
  EXPECT_EQ(grants.records.front().source_path, fs::canonical(set / "z.mp3"));
}

TEST_F(StableAudio, ReusesACopyUntilItIsGoneWithdrawnOrOfAnEarlierGeneration) {
  const fs::path reference = osu("song.osu", "AudioFilename: z.mp3\r\n");
  const auto first = resolve(reference).value();
  EXPECT_EQ(resolve(reference).value(), first);
  EXPECT_EQ(grant_count(), 1u);

  // Deletes the copy without telling the grant table. The next resolve must notice the missing
  // file and make a new copy; the old record stays, so the count goes from 1 to 2.
  fs::remove(first);
  const auto second = resolve(reference).value();
  EXPECT_NE(second, first);
  EXPECT_EQ(grant_count(), 2u);

  // Here the file is still on disk and only the permission is gone, which alone must rule out
  // reuse.
  handle.forbid_asset(second);
  const auto third = resolve(reference).value();
  EXPECT_NE(third, second);

  // The generation moves on before the revocation, so the next copy belongs to the new one. The
  // revocation also clears the records left by the steps above, which is why the final count is 1
  // and not 4.
  advance_audio_generation();
  revoke_all_audio_grants(&handle);
  const auto fourth = resolve(reference).value();
  EXPECT_NE(fourth, third);
  // The generation is part of the file name: in generation 5 the name starts with "grant_g5_".
  EXPECT_TRUE(fs::path(fourth).filename().string().starts_with(
      "grant_g" + std::to_string(current_audio_generation()) + "_"));
  EXPECT_EQ(grant_count(), 1u);
}

TEST_F(StableAudio, CommandAnswersAPlayableAddressAndRemovalWithdrawsIt) {
  // Connects library changes to the grants; the unregister call below relies on it to withdraw the
  // copy.
  connect_library_revocation();
  const fs::path reference = osu("song.osu", "AudioFilename: z.mp3\r\n");
  const json args{{"source", "stable"}, {"folderOrPath", reference.string()}};
  const auto first = call("resolve_beatmap_audio", args, &handle);
  ASSERT_TRUE(first) << first.error();
  const auto second = call("resolve_beatmap_audio", args, &handle);
  ASSERT_TRUE(second);
  // Each call registers its own stream address, while the copy behind both is shared: two
  // addresses, one grant.
  ASSERT_NE(*first, *second);
  EXPECT_EQ(body(*first), MPEG);
  EXPECT_EQ(body(*second), MPEG);
  EXPECT_EQ(grant_count(), 1u);
  // Stable streams carry no installation id.
  audio_stream::deregister_installation_streams(id);
  // Withdrawing streams by installation id must not touch this one, so a stable address ends
  // through its grant instead.
  EXPECT_EQ(status(*first), "HTTP/1.1 200 OK");

  // The missing key is reported under the command's name, whereas the unknown source in the next
  // check gets the resolver's own sentence unchanged.
  EXPECT_EQ(call("resolve_beatmap_audio", {{"source", "stable"}}, &handle).error(),
            "invalid args `folderOrPath` for command `resolve_beatmap_audio`: command "
            "resolve_beatmap_audio missing required key folderOrPath");
  EXPECT_EQ(
      call("resolve_beatmap_audio", {{"source", "nope"}, {"folderOrPath", "x"}}, &handle).error(),
      "Unsupported audio source: 'nope'. Must be 'stable' or 'lazer'.");

  // Removing the installation withdraws its copies and their streams.
  ASSERT_TRUE(call("unregister_installation", {{"installationId", id}}, &handle));
  // Both addresses must fail, not just the latest, because they share the withdrawn copy.
  EXPECT_EQ(status(*first), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status(*second), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(grant_count(), 0u);
  // The command's handle has to reach the revocation, or the path would stay allowed after its
  // record is gone.
  EXPECT_EQ(handle.allowed_count(), 0u);
  // The hook is global; an empty one keeps later tests from running this connection.
  library::set_audio_revocation({});
}

constexpr const char* SET_ID = "6a3f0c62-1b7e-4d55-9a39-3c8a4b1f0e21";
constexpr const char* DIFF_OK = "0b8a9f3e-5c21-4e0f-8d6b-1f2a3c4d5e6f";
constexpr const char* DIFF_NO_FILE = "1b8a9f3e-5c21-4e0f-8d6b-1f2a3c4d5e6f";
constexpr const char* DIFF_NO_MANIFEST = "2b8a9f3e-5c21-4e0f-8d6b-1f2a3c4d5e6f";
constexpr const char* DIFF_SILENT = "3b8a9f3e-5c21-4e0f-8d6b-1f2a3c4d5e6f";
constexpr const char* DIFF_ABSENT_AUDIO = "4b8a9f3e-5c21-4e0f-8d6b-1f2a3c4d5e6f";
constexpr const char* DIFF_FLAC = "5b8a9f3e-5c21-4e0f-8d6b-1f2a3c4d5e6f";
// Well formed but left out of the set built in SetUp, so the lookup gets as far as the set's
// difficulties and fails there.
constexpr const char* DIFF_UNKNOWN = "9b8a9f3e-5c21-4e0f-8d6b-1f2a3c4d5e6f";
constexpr const char* SKIN_ID = "7c8a9f3e-5c21-4e0f-8d6b-1f2a3c4d5e6f";

// Registers a fake lazer folder, switches the integration on and has the companion answer with one
// set. Apart from DIFF_OK, each difficulty in that set breaks the chain from difficulty to
// manifest to audio file at a different link, so each gets its own error.
class LazerAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    id = library::register_installation(lazer.root().string(), "lazer", "L").value().id;
    ASSERT_TRUE(library::set_lazer_opt_in(true));
    // Stores the bytes and lists the file under the hash it gets back. The storagePath is the same
    // "x" for each entry and cannot tell files apart, so content has to be found by its hash.
    const auto map = [&](const std::string& name, const std::string& bytes) {
      return json{{"filename", name}, {"hash", lazer.store(bytes)}, {"storagePath", "x"}};
    };
    const auto diff = [](const char* diff_id, const std::string& file) {
      return test::lazer_difficulty(diff_id, "D", file, "md5-of-" + file);
    };
    // DIFF_OK names "Diff.osu" while the file list has "diff.osu", so the manifest must be matched
    // without regard to case. That manifest also starts with an empty AudioFilename line, which
    // must be skipped for the one naming audio.mp3.
    json set = test::lazer_set(
        SET_ID, "T", 1700000000,
        json::array({diff(DIFF_OK, "Diff.osu"), diff(DIFF_NO_FILE, ""),
                     diff(DIFF_NO_MANIFEST, "ghost.osu"), diff(DIFF_SILENT, "silent.osu"),
                     diff(DIFF_ABSENT_AUDIO, "absent.osu"), diff(DIFF_FLAC, "flac.osu")}),
        json::array({map("audio.mp3", MPEG),
                     map("diff.osu", "[General]\nAudioFilename:\nAudioFilename: audio.mp3\n"),
                     map("silent.osu", "[General]\nAudioFilename:  \n"),
                     map("absent.osu", "AudioFilename: nothere.mp3\n"),
                     map("flac.osu", "AudioFilename: track.flac\n"), map("track.flac", "fLaC")}));
    // Differs in case from the listed audio.mp3, so resolving by set also needs a match that
    // ignores case.
    set["audioFile"] = "Audio.MP3";
    companion.reply("set-info", json{{"ok", true}, {"beatmapSet", set}});
  }
  void TearDown() override { revoke_all_audio_grants(nullptr); }

  std::string set_ref() const { return "lazer:install:" + std::to_string(id) + ":set:" + SET_ID; }
  // Adds the difficulty to the set reference; a non-empty extra becomes one more part, as in
  // "...:diff:<id>:Diff.osu".
  std::string diff_ref(const char* diff, const std::string& extra = "") const {
    return set_ref() + ":diff:" + diff + (extra.empty() ? "" : ":" + extra);
  }

  test::FreshLibrary lib;
  test::FakeCompanion companion;
  // Built from lib, so lib must stay declared above it.
  test::FakeLazerFolder lazer{lib.make_dir("lazer")};
  std::int64_t id = 0;
  RecordingHandle handle;
};

TEST_F(LazerAudio, ResolvesASetOrADifficultyThroughTheFileStore) {
  const auto by_set = resolve_beatmap_audio(&handle, "lazer", set_ref());
  ASSERT_TRUE(by_set) << by_set.error();
  EXPECT_EQ(body(*by_set), MPEG);
  // Reads the name from the difficulty's manifest, where the set reference above used the set's
  // audioFile; both end at the same stored bytes.
  const auto by_diff = resolve_beatmap_audio(&handle, "lazer", diff_ref(DIFF_OK, "Diff.osu"));
  ASSERT_TRUE(by_diff) << by_diff.error();
  EXPECT_EQ(body(*by_diff), MPEG);
  // The set and the difficulty keys differ: two copies.
  EXPECT_EQ(grant_count(), 2u);
  const auto& grants = get_active_audio_grants();
  EXPECT_EQ(grants.records[0].installation_id, id);
  // The set says "Audio.MP3", yet the copy must carry the lower-case extension.
  EXPECT_EQ(fs::path(grants.records[0].grant_path).extension(), ".mp3");

  // Lazer streams carry their installation id.
  audio_stream::deregister_installation_streams(id);
  EXPECT_EQ(status(*by_set), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status(*by_diff), "HTTP/1.1 404 Not Found");
  const auto calls = companion.calls();
  ASSERT_FALSE(calls.empty());
  // The companion is asked for the set, with the set id as the last argument, even though one of
  // the references names a difficulty.
  EXPECT_EQ(calls[0].args.at(0), "set-info");
  EXPECT_EQ(calls[0].args.back(), SET_ID);
}

TEST_F(LazerAudio, ReportsWhatIsMissingFromTheSet) {
  const std::string prefix = "lazer:install:" + std::to_string(id);
  // For DIFF_NO_FILE, which has no file name of its own, the message quotes the optional last part
  // of the reference: '' without it, 'named.osu' with it.
  struct Case {
    std::string reference;
    std::string error;
  } cases[] = {
      {prefix + ":skin:" + SKIN_ID, "Audio resolution requested on a skin"},
      {diff_ref(DIFF_UNKNOWN),
       std::string("Requested difficulty ID '") + DIFF_UNKNOWN + "' was not found in beatmap set"},
      {diff_ref(DIFF_NO_FILE), "Difficulty '' has no associated .osu manifest"},
      {diff_ref(DIFF_NO_FILE, "named.osu"),
       "Difficulty 'named.osu' has no associated .osu manifest"},
      {diff_ref(DIFF_NO_MANIFEST),
       "Difficulty manifest 'ghost.osu' not found in beatmap set files"},
      {diff_ref(DIFF_SILENT), "Difficulty 'silent.osu' does not declare an AudioFilename header"},
      {diff_ref(DIFF_ABSENT_AUDIO),
       "Declared audio file 'nothere.mp3' not found in beatmap set files"},
      {diff_ref(DIFF_FLAC), "Audio asset is not an allowed audio format (.mp3, .ogg, .wav)"},
      {"lazer:install:999:set:" + std::string(SET_ID), "Lazer installation with ID 999 not found"},
      {"lazer:nope", "Invalid lazer source format (expected lazer:install:...): 'lazer:nope'"},
  };
  for (const auto& c : cases) {
    const auto got = resolve_beatmap_audio(&handle, "lazer", c.reference);
    ASSERT_FALSE(got) << c.reference;
    EXPECT_EQ(got.error(), c.error) << c.reference;
  }
  EXPECT_EQ(grant_count(), 0u);

  // Switched off, nothing is parsed or asked of the companion.
  const auto asked = companion.calls().size();
  ASSERT_TRUE(library::set_lazer_opt_in(false));
  // The reference is malformed on purpose: if it were parsed first, the answer would be the
  // "Invalid lazer source format" message instead.
  EXPECT_EQ(resolve_beatmap_audio(&handle, "lazer", "not an identifier").error(),
            "osu!lazer integration is disabled. Opt in via Settings to enable.");
  EXPECT_EQ(companion.calls().size(), asked);
}

TEST_F(LazerAudio, ASetWithoutDeclaredAudioIsRefused) {
  // The fixture's own reply names an audio file and would resolve, so the expected refusal can
  // come only from this companion's set.
  test::FakeCompanion other;
  json set = test::lazer_set(SET_ID, "T", 1, json::array());
  set["audioFile"] = "";
  other.reply("set-info", json{{"ok", true}, {"beatmapSet", set}});
  EXPECT_EQ(resolve_beatmap_audio(&handle, "lazer", set_ref()).error(),
            "No declared audio filename found in beatmap set");
}

// Every change of the library that may leave a copy pointing at stale content withdraws it.
TEST_F(StableAudio, RescanAndSwitchingLazerOffWithdrawEveryCopy) {
  connect_library_revocation();
  const fs::path reference = osu("song.osu", "AudioFilename: z.mp3\r\n");
  const json args{{"source", "stable"}, {"folderOrPath", reference.string()}};
  const auto url = call("resolve_beatmap_audio", args, &handle).value().get<std::string>();
  // Kept from before the scan so the exact step can be checked: one scan moves the generation on
  // by one.
  const std::uint64_t generation = current_audio_generation();

  ASSERT_TRUE(call("scan_library_generation", json::object(), &handle));
  EXPECT_EQ(current_audio_generation(), generation + 1);
  EXPECT_EQ(grant_count(), 0u);
  EXPECT_EQ(handle.allowed_count(), 0u);
  EXPECT_EQ(status(url), "HTTP/1.1 404 Not Found");
  // Resolving must work again right after the scan, with a copy named for the new generation.
  const auto after = call("resolve_beatmap_audio", args, &handle).value().get<std::string>();
  EXPECT_EQ(grant_count(), 1u);
  EXPECT_TRUE(get_active_audio_grants().records[0].grant_path.filename().string().starts_with(
      "grant_g" + std::to_string(generation + 1) + "_"));

  // The only copy here is a stable one, so switching lazer off is shown to withdraw copies of both
  // kinds.
  ASSERT_TRUE(call("set_lazer_opt_in", {{"enabled", false}}, &handle));
  EXPECT_EQ(grant_count(), 0u);
  EXPECT_EQ(status(after), "HTTP/1.1 404 Not Found");
  // Unlike a scan, the switch withdraws copies without moving the generation on.
  EXPECT_EQ(current_audio_generation(), generation + 1);
  // Clears the global hook for the tests that follow.
  library::set_audio_revocation({});
}

}  // namespace
}  // namespace quarn::audio
