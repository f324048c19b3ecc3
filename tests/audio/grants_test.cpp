/*
 * Issues audio grants from small source files and checks that the copy on disk, the shared record
 * list and the handle's allowed set agree. Revocation is also watched from outside, through
 * replies of the running stream server. Records, cached paths and the generation are reached
 * through free functions and outlive a single fixture object, so the fixture revokes what a test
 * leaves behind. Bounded copying, the sweep of old session folders and the liveness check are also
 * called directly, where their edge cases can be set up without a grant.
 */
#include "quarn/audio/grants.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "audio_client.hpp"
#include "fresh_library.hpp"
#include "quarn/audio/audio_stream.hpp"
#include "quarn/library/database.hpp"
#include "recording_handle.hpp"
#include "test_support.hpp"

namespace quarn::audio {
namespace {

namespace fs = std::filesystem;
using test::RecordingHandle;

const std::string MPEG_FRAME = "\xFF\xFB\x90\x64 frame";
const std::string OGG = "OggS\x00\x02 vorbis";

class Grants : public ::testing::Test {
 protected:
  // The grants live outside the fixture, so a record left here would count towards the limits and
  // list sizes of the next test. This runs before the members are destroyed, while the library and
  // the temporary folders still exist.
  void TearDown() override { revoke_all_audio_grants(nullptr); }

  fs::path source(const std::string& name, const std::string& bytes) const {
    test::write_file(sources / name, bytes);
    return sources / name;
  }
  // The error code form of the iterator yields an empty range for a folder that cannot be opened,
  // so a session folder that was never created and one without copies both give an empty list.
  static std::vector<fs::path> session_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(session_audio_grants_dir_path(), ec)) {
      out.push_back(e.path());
    }
    return out;
  }
  // Returns a copy taken under the shared lock. A test can keep it and compare it after later
  // grants or revocations have changed the list, and the order of the records is preserved.
  static std::vector<AudioGrantRecord> records() {
    auto& grants = get_active_audio_grants();
    std::shared_lock lock(grants.mutex);
    return grants.records;
  }
  // The counter in a grant file name.
  static std::uint64_t counter_of(const std::string& path) {
    // For example, grant_g1_12_, then 32 hex digits and .mp3, gives 12; the number after g is the
    // generation and is not captured.
    static const std::regex shape(R"(grant_g\d+_(\d+)_[0-9a-f]{32}\.\w+)");
    std::smatch m;
    // The match keeps iterators into this string, so it needs a named variable that lives until
    // the counter is read.
    const std::string name = fs::path(path).filename().string();
    EXPECT_TRUE(std::regex_match(name, m, shape)) << name;
    return std::stoull(m[1]);
  }

  test::FreshLibrary library;
  test::TempDir sources_dir;
  // Members are initialised in declaration order, so this must stay below the folder it takes its
  // path from.
  const fs::path sources = sources_dir.path();
  RecordingHandle handle;
};

// Recognised first bytes choose the copy's extension even over a different supported one: Ogg
// bytes in clip.MP3 give .ogg. They do not rescue an unsupported extension, so the same bytes in
// song.flac are refused. A hint replaces the source name in this decision, and an extension is
// needed only when the bytes are not recognised.
TEST_F(Grants, FirstBytesDecideTheFormatAndTheNameMustAgree) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> hint;
    // A leading dot marks a success and selects the branch below, so an expected failure text must
    // not start with one.
    std::string want;  // extension of the copy, or the failure
  } cases[] = {
      {"clip.MP3", OGG, std::nullopt, ".ogg"},
      {"store-file", MPEG_FRAME, "audio.mp3", ".mp3"},
      {"store-other", "????", "audio",
       "Cannot determine audio format: missing extension and "
       "unknown magic bytes"},
      // The hint has no extension, so the source's own is not looked at.
      {"named.mp3", "????", "audio",
       "Cannot determine audio format: missing extension and "
       "unknown magic bytes"},
      {"noext", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt, ".wav"},
      {"tag.ogg", "ID3\x04 tagged", std::nullopt, ".mp3"},
      {"riff.mp3", "RIFF\x10\0\0\0AVI ", std::nullopt, ".mp3"},
      {"plain.wav", "no magic at all", std::nullopt, ".wav"},
      {"upper.OGG", "", std::nullopt, ".ogg"},
      {"song.flac", OGG, std::nullopt, "Unsupported audio extension: .flac"},
      {"song.", OGG, std::nullopt, "Unsupported audio extension: ."},
      {"x.ogg", OGG, "cover.JPG", "Unsupported audio extension: .jpg"},
  };
  for (const auto& c : cases) {
    const auto granted = issue_audio_grant(&handle, source(c.name, c.bytes), 1, c.hint);
    if (c.want.starts_with(".")) {
      ASSERT_TRUE(granted) << c.name << ": " << granted.error();
      EXPECT_EQ(fs::path(*granted).extension(), c.want) << c.name;
      // Looking at the first bytes must not drop them from the copy, and an empty source must give
      // an empty copy.
      EXPECT_EQ(test::read_file(*granted), c.bytes) << c.name;
    } else {
      ASSERT_FALSE(granted) << c.name;
      EXPECT_EQ(granted.error(), c.want) << c.name;
    }
  }
  // A refused extension is refused before the file is opened: a missing one is no different.
  const auto missing = issue_audio_grant(&handle, sources / "absent.flac", 1, std::nullopt);
  EXPECT_EQ(missing.error(), "Unsupported audio extension: .flac");
  const auto unreadable = issue_audio_grant(&handle, sources / "absent.mp3", 1, std::nullopt);
  EXPECT_EQ(unreadable.error(),
            "Failed to open source audio file: No such file or directory (os error 2)");
}

TEST_F(Grants, CopyIsPrivateAllowedRecordedAndNamedInIssueOrder) {
  const auto first = issue_audio_grant(&handle, source("a.mp3", MPEG_FRAME), 3, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  const fs::path session = session_audio_grants_dir_path();
  EXPECT_EQ(session.filename(), "session_" + std::to_string(::getpid()) + "_" + session_id());
  EXPECT_TRUE(std::regex_match(session_id(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(session.parent_path(), library::app_data_dir() / "audio_grants");
  // The returned path has its symbolic links resolved, so the session folder is resolved too
  // before the two are compared.
  EXPECT_EQ(fs::path(*first).parent_path(), fs::canonical(session));
  // The name carries the generation as g1 and the record below must hold the same 1, so this test
  // needs the current generation to be 1 when it runs.
  EXPECT_TRUE(std::regex_match(fs::path(*first).filename().string(),
                               std::regex(R"(grant_g1_\d+_[0-9a-f]{32}\.mp3)")));
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
  // write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(session.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(handle.is_asset_allowed(*first));

  const auto listed = records();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].installation_id, 3);
  EXPECT_EQ(listed[0].grant_path, fs::path(*first));
  EXPECT_EQ(listed[0].source_path, sources / "a.mp3");
  EXPECT_EQ(listed[0].generation, 1u);
  EXPECT_EQ(listed[0].size_bytes, MPEG_FRAME.size());

  // A failed grant still takes its number.
  const auto second = issue_audio_grant(&handle, source("b.mp3", MPEG_FRAME), 3, std::nullopt);
  ASSERT_TRUE(
      issue_audio_grant(&handle, source("c.flac", ""), 3, std::nullopt).error().message().size());
  const auto fourth = issue_audio_grant(&handle, source("d.mp3", MPEG_FRAME), 3, std::nullopt);
  ASSERT_TRUE(second && fourth);
  // Counters are compared by distance, since earlier grants in the process may have moved the
  // start. If the first is 5, the second is 6, the refused c.flac uses up 7 and the fourth gets 8,
  // which is 5 + 3.
  EXPECT_EQ(counter_of(*second), counter_of(*first) + 1);
  EXPECT_EQ(counter_of(*fourth), counter_of(*first) + 3);
}

TEST_F(Grants, CopiesAreBoundedTo64MiB) {
  const fs::path exact = sources / "exact.mp3";
  const fs::path over = sources / "over.mp3";
  test::write_file(exact, "");
  // Resizing sets the length without the test having to write the bytes.
  fs::resize_file(exact, MAX_GRANT_BYTES);
  test::write_file(over, "");
  fs::resize_file(over, MAX_GRANT_BYTES + 1);

  // The oversized file goes first, while the session folder is still empty and the handle has
  // allowed nothing. The checks after it then show that a refusal leaves no partial copy and never
  // reaches the handle.
  const auto too_big = issue_audio_grant(&handle, over, 1, std::nullopt);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "Audio file exceeds maximum size limit (64MB)");
  EXPECT_TRUE(session_files().empty());
  EXPECT_EQ(handle.allows, 0);

  const auto fits = issue_audio_grant(&handle, exact, 1, std::nullopt);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fs::file_size(*fits), MAX_GRANT_BYTES);
}

TEST_F(Grants, BoundedCopyNeverWritesThroughAnExistingNameAndCleansUpAfterItself) {
  const fs::path from = source("from.mp3", "audio bytes");
  test::TempDir out;
  test::write_file(out / "taken", "keep me");
  // The link points at a name that does not exist. A create that followed it would succeed and
  // make the target, which the check after the loop would notice.
  fs::create_symlink(out / "target", out / "link");
  for (const char* name : {"taken", "link"}) {
    // The limit of 100 is well above the 11 source bytes, so only the existing name can cause the
    // failure.
    const auto copied = copy_bounded(from, out / name, 100);
    ASSERT_FALSE(copied) << name;
    EXPECT_TRUE(copied.error().message().starts_with(
        "Failed to create staged audio grant file: File exists"))
        << copied.error();
  }
  EXPECT_EQ(test::read_file(out / "taken"), "keep me");
  EXPECT_FALSE(fs::exists(out / "target"));

  // The source holds 11 bytes, so a limit of 11 is met exactly and accepted, while the limit of 10
  // in the next copy is one byte short and must leave no file.
  EXPECT_EQ(copy_bounded(from, out / "fresh", 11).value(), 11u);
  EXPECT_EQ(test::read_file(out / "fresh"), "audio bytes");
  EXPECT_EQ(copy_bounded(from, out / "short", 10).error(),
            "Audio file exceeds maximum size limit (64MB)");
  EXPECT_FALSE(fs::exists(out / "short"));
  EXPECT_EQ(copy_bounded(sources / "none", out / "none", 10).error(),
            "Failed to open source audio file: No such file or directory (os error 2)");
  // A directory opens but cannot be read: the partial copy goes.
  const auto folder = copy_bounded(sources, out / "folder", 1u << 30);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message().starts_with("Failed to read audio data during staging: "))
      << folder.error();
  EXPECT_FALSE(fs::exists(out / "folder"));
}

TEST_F(Grants, EvictsTheOldestPastFiftyCopiesOr256MiB) {
  const fs::path small = source("s.mp3", MPEG_FRAME);
  std::vector<std::string> issued;
  for (std::size_t i = 0; i < MAX_GRANTS; ++i) {
    // Each copy belongs to a different installation, so the eviction that follows shows that the
    // count limit applies across installations and not to each one.
    issued.push_back(
        issue_audio_grant(&handle, small, static_cast<std::int64_t>(i), std::nullopt).value());
  }
  EXPECT_EQ(records().size(), MAX_GRANTS);
  // One grant past the limit pushes out issued[0] alone: the list keeps its length, now begins
  // with issued[1] and ends with the new copy.
  const auto next = issue_audio_grant(&handle, small, 99, std::nullopt).value();
  const auto listed = records();
  ASSERT_EQ(listed.size(), MAX_GRANTS);
  EXPECT_EQ(listed.front().grant_path, fs::path(issued[1]));
  EXPECT_EQ(listed.back().grant_path, fs::path(next));
  EXPECT_FALSE(fs::exists(issued[0]));
  EXPECT_FALSE(handle.is_asset_allowed(issued[0]));
  EXPECT_TRUE(fs::exists(issued[1]));
  EXPECT_EQ(session_files().size(), MAX_GRANTS);

  // Starting again from an empty list keeps the count limit out of the way, so the next eviction
  // can only come from the total size.
  revoke_all_audio_grants(&handle);
  const fs::path big = sources / "big.mp3";
  test::write_file(big, "");
  fs::resize_file(big, MAX_GRANT_BYTES);
  std::vector<std::string> large;
  for (int i = 0; i < 4; ++i)
    large.push_back(issue_audio_grant(&handle, big, 1, std::nullopt).value());
  // Four copies of 64 MiB make exactly 256 MiB, which is still within the limit. The single byte
  // granted next exceeds it, and dropping the oldest copy is enough to fit again.
  EXPECT_EQ(records().size(), 4u);
  const auto one_byte = issue_audio_grant(&handle, source("one.mp3", "\xFF"), 1, std::nullopt);
  ASSERT_TRUE(one_byte) << one_byte.error();
  const auto after = records();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after.front().grant_path, fs::path(large[1]));
  EXPECT_FALSE(fs::exists(large[0]));
  EXPECT_FALSE(handle.is_asset_allowed(large[0]));
}

TEST_F(Grants, RevocationWithdrawsCopiesStreamsAndCachedPaths) {
  const fs::path a = source("a.mp3", MPEG_FRAME);
  const auto seven_a = issue_audio_grant(&handle, a, 7, std::nullopt).value();
  const auto eight = issue_audio_grant(&handle, a, 8, std::nullopt).value();
  const auto seven_b = issue_audio_grant(&handle, a, 7, std::nullopt).value();
  const auto nine = issue_audio_grant(&handle, a, 9, std::nullopt).value();
  // A stable copy's stream carries no installation id; a lazer one does.
  const auto stable_stream = test::parse_address(
      audio_stream::register_audio_stream(seven_a, "mp3", std::nullopt).value());
  const auto lazer_stream =
      test::parse_address(audio_stream::register_audio_stream(seven_b, "mp3", 7).value());
  const auto other_stream =
      test::parse_address(audio_stream::register_audio_stream(eight, "mp3", std::nullopt).value());
  {
    // The lock ends with this block, before the revocation below, which has to change the same
    // cache.
    auto& cache = get_audio_cache();
    std::unique_lock lock(cache.mutex);
    // The entry belongs to installation 8, yet the cache must be empty after 7 is revoked: cached
    // paths are dropped as a whole, not by owner.
    cache.paths["g1:stable:8:x:y"] = eight;
  }
  const auto status = [](const test::StreamAddress& s) {
    return test::status_of(test::roundtrip(s.port, test::get_request(s)));
  };
  // Shows that the stream was served beforehand, so the later 404 is the effect of the revocation.
  ASSERT_EQ(status(stable_stream), "HTTP/1.1 200 OK");

  revoke_installation_audio_grants(&handle, 7);
  auto listed = records();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].grant_path, fs::path(eight));
  EXPECT_EQ(listed[1].grant_path, fs::path(nine));
  for (const auto& gone : {seven_a, seven_b}) {
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_FALSE(handle.is_asset_allowed(gone));
  }
  EXPECT_TRUE(handle.is_asset_allowed(eight));
  EXPECT_TRUE(get_audio_cache().paths.empty());
  EXPECT_EQ(status(stable_stream), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status(lazer_stream), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status(other_stream), "HTTP/1.1 200 OK");

  const std::uint64_t generation = current_audio_generation();
  advance_audio_generation();
  revoke_all_audio_grants(&handle);
  // Exactly one step, made by the explicit advance: revoking everything does not move the
  // generation itself.
  EXPECT_EQ(current_audio_generation(), generation + 1);
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(fs::exists(eight));
  EXPECT_EQ(handle.allowed_count(), 0u);
  EXPECT_EQ(status(other_stream), "HTTP/1.1 404 Not Found");
  const auto fresh = issue_audio_grant(&handle, a, 1, std::nullopt).value();
  EXPECT_TRUE(fs::path(fresh).filename().string().starts_with(
      "grant_g" + std::to_string(generation + 1) + "_"));
}

TEST_F(Grants, SessionCleanUpRemovesEverythingAndIsRepeatable) {
  const auto copy =
      issue_audio_grant(&handle, source("a.mp3", MPEG_FRAME), 1, std::nullopt).value();
  const int forbids = handle.forbids;
  cleanup_current_session_internal(nullptr);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(session_audio_grants_dir_path()));
  EXPECT_EQ(handle.forbids, forbids);  // no handle, no scope call
  EXPECT_TRUE(records().empty());
  // The folder and the records are already gone here, and the call must still return normally.
  cleanup_current_session_internal(nullptr);

  const auto again =
      issue_audio_grant(&handle, source("b.mp3", MPEG_FRAME), 1, std::nullopt).value();
  // A grant after the clean-up has created the session folder anew. This time a handle is passed,
  // so the copy must also leave its allowed set.
  cleanup_current_session_internal(&handle);
  EXPECT_FALSE(handle.is_asset_allowed(again));
  EXPECT_FALSE(fs::exists(session_audio_grants_dir_path()));
}

TEST_F(Grants, SweepRemovesOnlyFoldersOfEndedProcesses) {
  const fs::path root = base_audio_grants_dir();
  const std::string own_pid = std::to_string(::getpid());
  const std::string own = "session_" + own_pid + "_" + session_id();
  test::TempDir elsewhere;
  test::write_file(elsewhere / "keep", "outside");
  // A folder goes only if its name reads session_, a number that fits 32 bits, an underscore and a
  // further part, and that process is not alive. So session_12 stays for want of the last part,
  // and 4294967296, which is 2 to the power of 32, is one too large.
  const struct Case {
    std::string name;
    bool folder;
    bool stays;
  } cases[] = {
      {"session_abc_x", true, true},
      {"session_12", true, true},
      {"session_0_x", true, false},
      {own, true, true},
      {"session_" + own_pid + "_another", true, true},
      {"session_4242_x", true, true},  // alive
      {"session_999_x", true, false},  // gone
      {"session_+999_y", true, false},
      {"session_999_x_more_parts", true, false},
      {"session_4294967296_x", true, true},  // not a 32-bit number
      {"session_-5_x", true, true},
      {"session__x", true, true},
      {"session_5_x", false, true},  // a plain file
      {"other_999_x", true, true},
  };
  for (const auto& c : cases) {
    if (c.folder) {
      test::write_file(root / c.name / "grant_g1_1_x.mp3", "copy");
    } else {
      test::write_file(root / c.name, "file");
    }
  }
  // A link named like a dead session's folder is never followed, nor removed.
  fs::create_directory_symlink(elsewhere.path(), root / "session_998_link");

  std::set<std::uint32_t> asked;
  // The liveness check is passed in, so 4242 and 999 behave the same whatever runs on the machine.
  // It also notes each number it is asked about.
  clean_orphaned_sessions(root, [&](std::uint32_t pid) {
    asked.insert(pid);
    return pid == 4242 || pid == static_cast<std::uint32_t>(::getpid());
  });
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root / c.name), c.stays) << c.name;
  // The link is tested as a link, because an ordinary existence check would follow it and report
  // on the folder outside.
  EXPECT_TRUE(fs::is_symlink(root / "session_998_link"));
  EXPECT_EQ(test::read_file(elsewhere / "keep"), "outside");
  // Process 0 counts as ended without a question, though its folder is removed, and the link is
  // passed over before its number is looked up.
  EXPECT_FALSE(asked.contains(0));
  EXPECT_FALSE(asked.contains(998));

  // A missing root is no failure.
  clean_orphaned_sessions(root / "missing", [](std::uint32_t) { return false; });
}

TEST_F(Grants, LivenessAndTheSweepBeforeEveryGrant) {
  EXPECT_FALSE(is_pid_alive(0));
  EXPECT_TRUE(is_pid_alive(static_cast<std::uint32_t>(::getpid())));
  // This is above 2,147,483,647, the largest signed 32-bit number, and would turn negative in a
  // process id of that type.
  EXPECT_FALSE(is_pid_alive(3'000'000'000u));
  const pid_t child = ::fork();
  // Leaves the child at once, without running destructors or exit handlers that would delete the
  // temporary folders the parent still uses.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // An ended child keeps its process id until its parent collects it, so the wait must come before
  // the number can count as dead.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(is_pid_alive(static_cast<std::uint32_t>(child)));

  const fs::path dead = base_audio_grants_dir() / ("session_" + std::to_string(child) + "_x");
  // The parent process is running and is not this one, so its folder stands for another live
  // session.
  const fs::path live = base_audio_grants_dir() / ("session_" + std::to_string(::getppid()) + "_x");
  test::write_file(dead / "grant_g1_1_x.mp3", "copy");
  test::write_file(live / "grant_g1_1_x.mp3", "copy");
  // No sweep is called by hand: issuing a grant must itself remove the dead folder, using the real
  // liveness check.
  ASSERT_TRUE(issue_audio_grant(&handle, source("a.mp3", MPEG_FRAME), 1, std::nullopt));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
}

}  // namespace
}  // namespace quarn::audio
