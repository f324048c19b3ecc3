#include <gtest/gtest.h>

#include <string>

#include "fresh_library.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/records.hpp"

namespace quarn::indexer {
namespace {

LocalBeatmapMeta beatmap(std::optional<std::int64_t> installation, std::optional<std::string> md5) {
  return {"Title",  "Artist",     "Mapper", "Hard", "a b", "1 Folder", "/songs/1 Folder/x.osu",
          "stable", installation, md5};
}

TEST(Records, WritersKeepMemberOrderAndLeaveAbsentMembersOut) {
  struct Case {
    const char* name;
    ordered_json value;
    const char* text;
  };
  const Case cases[] = {
      {"beatmap with every member", to_json(beatmap(3, "0123abcd")),
       R"({"title":"Title","artist":"Artist","creator":"Mapper","version":"Hard","tags":"a b",)"
       R"("folder_name":"1 Folder","osu_file_path":"/songs/1 Folder/x.osu","source":"stable",)"
       R"("installation_id":3,"md5":"0123abcd"})"},
      {"beatmap without the optional members", to_json(beatmap(std::nullopt, std::nullopt)),
       R"({"title":"Title","artist":"Artist","creator":"Mapper","version":"Hard","tags":"a b",)"
       R"("folder_name":"1 Folder","osu_file_path":"/songs/1 Folder/x.osu","source":"stable"})"},
      {"skin", to_json(LocalSkinMeta{"Skin", "Me", "/skins/Skin", 12, "stable", 4}),
       R"({"name":"Skin","creator":"Me","path":"/skins/Skin","file_count":12,"source":"stable",)"
       R"("installation_id":4})"},
      {"empty snapshot", to_json(LibrarySnapshot{}), R"({"beatmaps":[],"skins":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.value), c.text) << c.name;
}

TEST(Records, SnapshotRoundTrips) {
  const LibrarySnapshot snapshot{
      {beatmap(1, "ff"), beatmap(std::nullopt, std::nullopt)},
      {LocalSkinMeta{"S", "C", "lazer:install:2:skin:x", 0, "lazer", std::nullopt}}};
  EXPECT_EQ(parse_snapshot(to_json_text(to_json(snapshot))).value(), snapshot);
}

TEST(Records, ReaderRefusesWhatTheRecordsDoNotDeclare) {
  const std::string ok_map =
      R"({"title":"T","artist":"A","creator":"C","version":"V","tags":"","folder_name":"F",)"
      R"("osu_file_path":"P","source":"stable")";
  const std::string ok_skin =
      R"({"name":"N","creator":"C","path":"P","file_count":1,"source":"stable"})";
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // null: the read succeeds
  };
  const Case cases[] = {
      {"plain", R"({"beatmaps":[)" + ok_map + "}],\"skins\":[" + ok_skin + "]}", nullptr},
      {"null optionals",
       R"({"beatmaps":[)" + ok_map + R"(,"md5":null,"installation_id":null}],"skins":[]})",
       nullptr},
      {"missing tags",
       R"({"beatmaps":[{"title":"T","artist":"A","creator":"C","version":"V","folder_name":"F",)"
       R"("osu_file_path":"P","source":"stable"}],"skins":[]})",
       "`beatmaps`[0]: missing field `tags`"},
      {"undeclared member", R"({"beatmaps":[)" + ok_map + R"(,"bpm":120}],"skins":[]})",
       "`beatmaps`[0]: unknown field `bpm`"},
      {"repeated member", R"({"beatmaps":[)" + ok_map + R"(,"title":"again"}],"skins":[]})",
       "duplicate field `title`"},
      {"no skins", R"({"beatmaps":[]})", "missing field `skins`"},
      {"negative file count",
       R"({"beatmaps":[],"skins":[{"name":"N","creator":"C","path":"P","file_count":-1,)"
       R"("source":"stable"}]})",
       "`skins`[0]: `file_count`: invalid value: integer `-1`, expected u64"},
      {"skins not a list", R"({"beatmaps":[],"skins":{}})",
       "`skins`: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto read = parse_snapshot(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.name << ": " << read.error();
      if (read && !read->beatmaps.empty()) {
        EXPECT_FALSE(read->beatmaps[0].md5.has_value()) << c.name;
        EXPECT_FALSE(read->beatmaps[0].installation_id.has_value()) << c.name;
      }
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace quarn::indexer

namespace quarn::library {
namespace {

using test::FreshLibrary;

void add_installation(sqlite::Database& db, std::int64_t id) {
  auto insert =
      db.prepare("INSERT INTO installations(id,name,kind,path) VALUES(?1,'n','stable',?2)").value();
  insert.bind(1, id).bind(2, "/games/" + std::to_string(id));
  ASSERT_TRUE(insert.run());
}

TEST(LoadSnapshot, EmptyLibrary) {
  FreshLibrary lib;
  EXPECT_EQ(to_json_text(indexer::to_json(load_snapshot().value())),
            R"({"beatmaps":[],"skins":[]})");
}

TEST(LoadSnapshot, ReadsRowsInByteOrderAndDropsEmptyDigests) {
  FreshLibrary lib;
  {
    auto db = connection().value();
    add_installation(db, 7);
    ASSERT_TRUE(db.exec(
        "INSERT INTO library_maps(installation_id,title,artist,creator,version,tags,folder_name,"
        "osu_file_path,source,md5) VALUES "
        "(7,'apple','b','c','Easy','t','f','/a.osu','stable',''),"
        "(7,'Zed','b','c','Hard','t','f','/z.osu','lazer','00ff');"
        "INSERT INTO library_skins(installation_id,name,creator,path,file_count,source) VALUES "
        "(7,'skin b','me','/s/b',3,'stable'),(7,'Skin a','me','/s/a',0,'stable');"));
  }
  const auto snapshot = load_snapshot().value();
  ASSERT_EQ(snapshot.beatmaps.size(), 2u);
  EXPECT_EQ(snapshot.beatmaps[0].title, "Zed");
  EXPECT_EQ(snapshot.beatmaps[0].md5, "00ff");
  EXPECT_EQ(snapshot.beatmaps[0].installation_id, 7);
  EXPECT_EQ(snapshot.beatmaps[1].title, "apple");
  EXPECT_EQ(snapshot.beatmaps[1].md5, std::nullopt);
  ASSERT_EQ(snapshot.skins.size(), 2u);
  EXPECT_EQ(to_json_text(indexer::to_json(snapshot.skins[0])),
            R"({"name":"Skin a","creator":"me","path":"/s/a","file_count":0,"source":"stable",)"
            R"("installation_id":7})");
  EXPECT_EQ(snapshot.skins[1].file_count, 3u);
}

TEST(LoadSnapshot, ARequiredColumnThatIsNotTextFailsTheLoad) {
  FreshLibrary lib;
  {
    auto db = connection().value();
    add_installation(db, 1);
    ASSERT_TRUE(
        db.exec("INSERT INTO library_maps(installation_id,title,artist,creator,version,folder_name,"
                "osu_file_path,source) VALUES (1,'t',x'00','c','v','f','/p','stable')"));
  }
  auto snapshot = load_snapshot();
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error(), "Invalid column type Blob at index: 1, name: artist");
  // The failed read left no transaction behind: the database is writable at once.
  auto db = connection().value();
  EXPECT_TRUE(db.exec("DELETE FROM library_maps"));
}

}  // namespace
}  // namespace quarn::library
