// What the download and import tests share: small valid archives, a fake service holding them,
// a fresh library and queue, and views of the folders and rows a run leaves behind.
#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../archive/raw_zip.hpp"
#include "fresh_library.hpp"
#include "quarn/app/command_table.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/download/share_records.hpp"
#include "quarn/library/database.hpp"
#include "share_service.hpp"
#include "test_support.hpp"

namespace quarn::test {

inline const std::string EASY_OSU = "osu file format v14\n[Metadata]\nVersion:Easy\n";
inline const std::string HARD_OSU = "osu file format v14\n[Metadata]\nVersion:Hard\n";

// A beatmap set of two difficulties; `filler` bytes of stored (uncompressed) audio set its size.
inline std::string beatmap_set(std::size_t filler = 4000, unsigned seed = 1) {
  std::string audio(filler, '\0');
  std::mt19937 random(seed);
  for (auto& c : audio) c = static_cast<char>(random());
  RawEntry sound = file_entry("audio.mp3", audio);
  sound.method = zip::METHOD_STORED;
  return build_zip({file_entry("Easy.osu", EASY_OSU), file_entry("Hard.osu", HARD_OSU), sound});
}

inline std::string skin_archive(const std::string& name = "Mine") {
  return build_zip({file_entry("skin.ini", "[General]\nName: " + name + "\n"),
                    file_entry("cursor.png", std::string(300, 'p'))});
}

inline std::vector<fake::Difficulty> set_difficulties() {
  return {{"Easy.osu", "Easy", digest::md5_hex(EASY_OSU)},
          {"Hard.osu", "Hard", digest::md5_hex(HARD_OSU)}};
}

// Everything directly in a folder, by name, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& item : std::filesystem::directory_iterator(folder))
    out.push_back(item.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The command is registered as asynchronous and reads exactly these arguments, in this order.
inline void expect_async_command(const std::string& name,
                                 const std::vector<std::pair<std::string, app::ArgType>>& args) {
  const auto* spec = app::command_table().find(name);
  ASSERT_NE(spec, nullptr) << name;
  EXPECT_EQ(spec->kind, app::Kind::async) << name;
  ASSERT_EQ(spec->args.size(), args.size()) << name;
  for (std::size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(spec->args[i].key, args[i].first) << name;
    EXPECT_EQ(spec->args[i].type, args[i].second) << name;
  }
}

// Points the system temporary folder at a folder of the test's own while it lives, so staging
// folders can be seen and counted.
// Holds an entry's lock as the process making it does, for as long as the descriptor lives.
inline files::Fd hold_lock(const std::filesystem::path& path) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC |
                                        (std::filesystem::is_directory(path) ? O_DIRECTORY : 0)));
  EXPECT_TRUE(fd) << path;
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << path;
  return fd;
}

class OwnTempFolder {
 public:
  OwnTempFolder() {
    if (const char* old = std::getenv("TMPDIR")) previous_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~OwnTempFolder() {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  OwnTempFolder(const OwnTempFolder&) = delete;
  OwnTempFolder& operator=(const OwnTempFolder&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> previous_;
};

class DeliveryTest : public ::testing::Test {
 protected:
  FreshLibrary library;
  fake::ShareService service;
  TempDir dir;

  std::string add_beatmap(const std::string& title, std::size_t filler = 4000, unsigned seed = 1) {
    return service.add_content(
        {.bytes = beatmap_set(filler, seed), .title = title, .difficulties = set_difficulties()});
  }
  std::string add_skin(const std::string& title) {
    return service.add_content(
        {.bytes = skin_archive(title), .content_type = "skin", .title = title});
  }

  // The grant the service gives for held content.
  share_download::ShareItemGrant grant_for(const std::string& sha256) const {
    const auto held = service.content(sha256).value();
    share_download::ShareItemGrant grant{.sha256 = sha256,
                                         .content_type = held.content_type,
                                         .file_size = held.bytes.size(),
                                         .title = held.title,
                                         .difficulties = {},
                                         .download_url = fake::ShareService::download_url(sha256)};
    for (const auto& d : held.difficulties)
      grant.difficulties.push_back({d.path, d.version, d.md5});
    return grant;
  }

  // Writes the set's two difficulties into the folder and indexes them for the installation,
  // as a rescan would, so the library holds the set.
  static void index_set(std::int64_t installation, const std::filesystem::path& set_folder) {
    for (const auto& [file, content] :
         {std::pair{"Easy.osu", EASY_OSU}, std::pair{"Hard.osu", HARD_OSU}}) {
      write_file(set_folder / file, content);
      auto db = library::connection().value();
      auto stmt = db.prepare(
                        "INSERT INTO library_maps(installation_id,title,artist,creator,version,"
                        "folder_name,osu_file_path,source,md5) "
                        "VALUES(?1,'T','A','C','V','f',?2,'stable',?3)")
                      .value();
      stmt.bind(1, installation)
          .bind(2, (set_folder / file).string())
          .bind(3, digest::md5_hex(content));
      ASSERT_TRUE(stmt.run());
    }
  }

  queue::QueueManager queue() const {
    return queue::QueueManager::create(queue::default_db_path()).value();
  }
  std::vector<queue::DownloadTask> rows() const { return queue().list_tasks().value(); }
  std::size_t object_gets() const { return service.log_for(fake::routes::STORAGE_GET).size(); }
};

}  // namespace quarn::test
