// A library with stable installations on disk and the fake companion standing in for lazer,
// for tests that rescan it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_lazer.hpp"
#include "fresh_library.hpp"
#include "lazer_replies.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/scan_generation.hpp"
#include "test_support.hpp"

namespace quarn::library {

// Title and version are inserted as they are, so a line break in either would start a new metadata
// line. The other fields are fixed, and two files with the same title and version have the same
// bytes and the same digest.
inline std::string osu(const std::string& title, const std::string& version) {
  return "osu file format v14\r\n\r\n[Metadata]\r\nTitle:" + title +
         "\r\nArtist:Artist\r\nCreator:Mapper\r\nVersion:" + version + "\r\nTags:t1 t2\r\n";
}

// Sets access and modification time to the same whole second. A symbolic link is changed itself,
// not the file it points to.
inline void set_mtime(const std::filesystem::path& path, long seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class Rescan : public ::testing::Test {
 protected:
  // A stable installation folder with the given difficulties (relative path -> text) under
  // Songs and one skin under Skins.
  std::filesystem::path stable(const std::string& name,
                               const std::vector<std::pair<std::string, std::string>>& songs,
                               bool with_skin = true) {
    const std::filesystem::path dir = lib.make_dir(name);
    for (const auto& [rel, text] : songs) {
      test::write_file(dir / "Songs" / rel, text);
      // A fixed time makes the modified_unix column predictable; otherwise it would be the moment
      // the test wrote the file.
      set_mtime(dir / "Songs" / rel, 1'600'000'000);
    }
    if (with_skin) test::write_file(dir / "Skins" / "Blue" / "skin.ini", "[General]\nName:Blue\n");
    return dir;
  }

  std::int64_t add(const std::filesystem::path& dir, const std::string& kind,
                   const std::string& name) {
    return register_installation(dir.string(), kind, name).value().id;
  }

  // Map rows of one installation as "path|version|md5|modified_unix".
  std::vector<std::string> maps(std::int64_t id) {
    // In SQL, joining with a NULL gives NULL, so a row reads as expected only when all four
    // columns are set.
    auto db = connection().value();
    return test::column_of(db,
                           "SELECT osu_file_path || '|' || version || '|' || md5 || '|' || "
                           "modified_unix FROM library_maps WHERE installation_id=" +
                               std::to_string(id) + " ORDER BY osu_file_path, version");
  }

  ScanGenerationResult rescan() {
    auto result = scan_generation();
    // An ASSERT can't be used in a function that returns a value. After a failure the test is
    // marked as failed and goes on with an empty result.
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(ScanGenerationResult{});
  }

  // Declared before the companion, so the library is set up first and taken down last.
  test::FreshLibrary lib;
  test::FakeCompanion companion;
};

// Waits until the companion has been started with this verb n times.
inline void await_calls(const test::FakeCompanion& companion, const std::string& verb,
                        std::size_t n) {
  // Polls every 5 ms for at most 10 seconds. Calls made earlier count too, so n is the total since
  // the companion was set up. On a timeout the ASSERT leaves this helper, not the calling test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::size_t seen = 0;
    for (const auto& call : companion.calls()) seen += !call.args.empty() && call.args[0] == verb;
    if (seen >= n) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "companion never ran " << verb;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The healthy answer comes after the given delay, which holds a rescan at this step while a test
// does something else.
inline json slow_health(int ms) {
  return json{{"verb", "health"},
              {"steps", json::array({json{{"sleepMs", ms}}, json{{"outJson", test::healthy()}}})}};
}

inline json empty_scan() {
  return json{{"verb", "scan"}, {"stdout", test::scan_page(0, json::array(), json::array(), 0, 0)}};
}

}  // namespace quarn::library
