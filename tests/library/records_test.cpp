/*
 * Checks the JSON form of the library's records and the two ways of reading a snapshot from the
 * database. The first part writes and strictly parses records without a database. The second fills
 * a fresh library with rows, then compares load_snapshot(), which returns records, with
 * load_snapshot_text(), which returns the JSON text. The two must agree byte for byte on good rows
 * and give the same message on bad ones, so a change to one reader needs the same change in the
 * other.
 */
#include <gtest/gtest.h>

#include <string>

#include "fresh_library.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/records.hpp"

namespace quarn::indexer {
namespace {

// A snapshot's text read strictly, as the stored records are read.
Result<LibrarySnapshot> parse_snapshot(std::string_view text) {
  // A parse failure returns from here with its own message, before read_snapshot() sees anything.
  QUARN_TRY(const auto value, json_read::parse_strict(text));
  return read_snapshot(value);
}

// The values are given by position, so they follow the member order of LocalBeatmapMeta. The
// romanised names are left off and stay empty, which keeps them out of the text expected below.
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
  // The comparison is on text, so a changed member order fails even where the JSON would mean the
  // same. An unset optional is left out altogether and not written as null.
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
  // Holds a beatmap with both optional members and one with neither, plus a skin with a zero file
  // count and no installation. Zero is a value and must survive, where an unset member must come
  // back unset.
  const LibrarySnapshot snapshot{
      {beatmap(1, "ff"), beatmap(std::nullopt, std::nullopt)},
      {LocalSkinMeta{"S", "C", "lazer:install:2:skin:x", 0, "lazer", std::nullopt}}};
  EXPECT_EQ(parse_snapshot(to_json_text(to_json(snapshot))).value(), snapshot);
}

TEST(Records, ReaderRefusesWhatTheRecordsDoNotDeclare) {
  // Left without its closing brace so that a case can add members before closing it: ok_map +
  // ",\"bpm\":120}" gives one extra member. ok_skin is already closed.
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
  // Null is accepted for the optional members and reads as absent. The messages name the place
  // from the outside in, with list positions counted from zero: `skins`[0]: `file_count`. The
  // repeated member is reported without such a path.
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
      // The successful cases either omit md5 and installation_id or set them to null, so both must
      // come out unset in each.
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

// Call this before adding rows that name the id, since they refer to an installation and foreign
// keys are in force unless a test turns them off. The path is made from the id, so 7 gives
// "/games/7" and different ids get different paths.
void add_installation(sqlite::Database& db, std::int64_t id) {
  auto insert =
      db.prepare("INSERT INTO installations(id,name,kind,path) VALUES(?1,'n','stable',?2)").value();
  insert.bind(1, id).bind(2, "/games/" + std::to_string(id));
  ASSERT_TRUE(insert.run());
}

// The romanised names come last and only when set, in the records and in the written text
// alike; a record without them (an older backup's) reads with them empty.
TEST(LoadSnapshot, RomanisedNamesTravelOnlyWhenSet) {
  FreshLibrary lib;
  {
    // The inner block ends this connection's life before the snapshot is loaded, so the load reads
    // what was stored and shares nothing with the writer.
    auto db = connection().value();
    add_installation(db, 7);
    ASSERT_TRUE(db.exec(
        "INSERT INTO library_maps(installation_id,title,artist,creator,version,folder_name,"
        "osu_file_path,source,title_romanised,artist_romanised) VALUES "
        "(7,'\xE5\xA4\x9C','\xE6\x98\x9F','c','Hard','f','/a.osu','stable','Yoake','Hoshino'),"
        "(7,'Plain','b','c','Easy','f','/p.osu','stable','','');"));
  }
  const auto snapshot = load_snapshot().value();
  ASSERT_EQ(snapshot.beatmaps.size(), 2u);
  // The row inserted first comes second: titles sort by their bytes, and the "P" of Plain (0x50)
  // is below the first byte of the Japanese title (0xE5).
  EXPECT_EQ(
      to_json_text(indexer::to_json(snapshot.beatmaps[1])),
      "{\"title\":\"\xE5\xA4\x9C\",\"artist\":\"\xE6\x98\x9F\","
      R"("creator":"c","version":"Hard","tags":"","folder_name":"f","osu_file_path":"/a.osu",)"
      R"("source":"stable",)"
      R"("installation_id":7,"title_romanised":"Yoake","artist_romanised":"Hoshino"})");
  EXPECT_EQ(snapshot.beatmaps[0].title_romanised, "");
  EXPECT_EQ(load_snapshot_text().value(), to_json_text(indexer::to_json(snapshot)));
  // The written text must pass the strict parser as well, which shows that the reader declares the
  // two romanised members.
  EXPECT_EQ(indexer::parse_snapshot(load_snapshot_text().value()).value(), snapshot);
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
    // Both tables hold names whose order depends on letter case. By bytes "Z" (0x5A) comes before
    // "a" (0x61) and "S" (0x53) before "s" (0x73), so Zed and Skin a must lead. An order that
    // ignored case would put apple first.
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
  // An empty digest in the database means there is none, so it reads as unset and not as an empty
  // string.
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
    // SQLite stores the blob in this column as it is, so the wrong type shows up at the read. The
    // index in the message counts from zero in the reading query, where artist follows title, and
    // not in this insert, where artist is the third column.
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

// What the reply's text must be: the records of load_snapshot() written by the JSON library.
std::string record_text() {
  return to_json_text(indexer::to_json(load_snapshot().value()));
}

// One difficulty and one skin whose every text column holds `text`; `installation` and `md5` are
// SQL literals, so a case can store what the records leave out (a non-integer id, an empty or
// non-text digest).
void add_rows(sqlite::Database& db, const std::string& text, const std::string& installation,
              const std::string& md5) {
  // The text is bound and not spliced in, so quotes, NUL bytes and invalid UTF-8 arrive unchanged.
  // One bind fills all eight text columns because they share ?1. The two literals must be valid
  // SQL, as they become part of the statement.
  auto map = db.prepare(
                   "INSERT INTO library_maps(installation_id,title,artist,creator,version,tags,"
                   "folder_name,osu_file_path,source,md5) VALUES(" +
                   installation + ",?1,?1,?1,?1,?1,?1,?1,?1," + md5 + ")")
                 .value();
  map.bind(1, text);
  ASSERT_TRUE(map.run());
  auto skin = db.prepare(
                    "INSERT INTO library_skins(installation_id,name,creator,path,file_count,"
                    "source) VALUES(" +
                    installation + ",?1,?1,?1,12,?1)")
                  .value();
  skin.bind(1, text);
  ASSERT_TRUE(skin.run());
}

TEST(LoadSnapshotText, WritesTrickyRowsAsTheRecordsDo) {
  struct Case {
    const char* name;
    // A std::string because one case holds a NUL byte: a plain C string would end at "a" and lose
    // the rest.
    std::string text;
    const char* installation;
    const char* md5;
    const char* expect;  // a piece of the text that shows the case reached the writer
  };
  const Case cases[] = {
      {"plain ASCII", "Blue Night 12", "7", "'00ff'", R"("md5":"00ff"})"},
      {"quotes", R"(say "hi")", "7", "'ab'", R"("say \"hi\"")"},
      {"backslashes", R"(C:\songs\)", "7", "'ab'", R"("C:\\songs\\")"},
      {"control characters", "\x01-\x1f\x7f\b\f\r", "7", "'ab'",
       "\"\\u0001-\\u001f\x7f\\b\\f\\r\""},
      {"NUL byte", std::string("a\0b", 3), "7", "'ab'", R"("a\u0000b")"},
      {"tab and newline", "one\ttwo\nthree", "7", "'ab'", R"("one\ttwo\nthree")"},
      {"Persian", "\u0622\u0647\u0646\u06af \u0634\u0628", "7", "'ab'",
       "\"\u0622\u0647\u0646\u06af \u0634\u0628\""},
      {"Japanese with a quote", "\u591c\u306e\"\u6b4c\"", "7", "'ab'",
       "\"\u591c\u306e\\\"\u6b4c\\\"\""},
      {"invalid UTF-8", std::string("bad\xff\xfe end \xe3\x81"), "7", "'ab'",
       "\"bad\ufffd\ufffd end \ufffd\""},
      {"empty strings", "", "7", "'ab'", R"({"title":"","artist":"")"},
      {"empty digest", "Song", "7", "''", R"("installation_id":7})"},
      {"digest that is not text", "Song", "7", "x'00ff'", R"("installation_id":7})"},
      {"no installation id", "Song", "'none'", "'ab'", R"("source":"Song","md5":"ab"})"},
      {"neither optional member", "Song", "1.5", "''", R"("source":"Song"})"},
      {"large installation id", "Song", "9007199254740993", "'ab'",
       R"("installation_id":9007199254740993,)"},
  };
  for (const auto& c : cases) {
    FreshLibrary lib;
    {
      auto db = connection().value();
      // The non-integer ids have no installation to point at.
      ASSERT_TRUE(db.exec("PRAGMA foreign_keys=OFF"));
      add_rows(db, c.text, c.installation, c.md5);
    }
    const auto text = load_snapshot_text();
    ASSERT_TRUE(text) << c.name << ": " << text.error();
    EXPECT_EQ(*text, record_text()) << c.name;
    // Equality alone would also hold if both readers dropped or emptied the row in the same way.
    // Finding the expected piece rules that out.
    EXPECT_NE(text->find(c.expect), std::string::npos) << c.name << ": " << *text;
  }
}

TEST(LoadSnapshotText, JoinsEntriesInTheRecordsOrder) {
  struct Case {
    int maps;
    int skins;
  };
  // Covers none, one and several entries in a list, because separators belong between entries and
  // not before the first or after the last.
  for (const auto& c : {Case{0, 0}, Case{1, 0}, Case{0, 1}, Case{3, 2}}) {
    FreshLibrary lib;
    {
      auto db = connection().value();
      add_installation(db, 7);
      // Inserted out of order, so the text must follow the queries' ORDER BY.
      for (int i = c.maps; i > 0; --i) {
        auto insert = db.prepare(
                            "INSERT INTO library_maps(installation_id,title,artist,creator,version,"
                            "folder_name,osu_file_path,source) VALUES(7,?1,'a','c','v','f',?1,"
                            "'stable')")
                          .value();
        // The number goes into both title and path, so no two rows share a path. With three maps
        // they are stored as map 3, map 2, map 1 and must be written the other way round.
        insert.bind(1, "map " + std::to_string(i));
        ASSERT_TRUE(insert.run());
      }
      for (int i = c.skins; i > 0; --i) {
        auto insert = db.prepare(
                            "INSERT INTO library_skins(installation_id,name,creator,path,"
                            "file_count,source) VALUES(7,?1,'me',?1,?2,'lazer')")
                          .value();
        insert.bind(1, "skin " + std::to_string(i)).bind(2, i);
        ASSERT_TRUE(insert.run());
      }
    }
    const auto text = load_snapshot_text();
    ASSERT_TRUE(text) << c.maps << " maps, " << c.skins << " skins: " << text.error();
    EXPECT_EQ(*text, record_text()) << c.maps << " maps, " << c.skins << " skins";
    if (c.maps == 0 && c.skins == 0) {
      EXPECT_EQ(*text, R"({"beatmaps":[],"skins":[]})");
    }
    // Written with flushes on the way, the flushed pieces and the rest make the same text.
    for (std::size_t at : {1, 10, 1000}) {
      std::string flushed;
      // The callback takes all but the last byte and leaves that one in the buffer: of "abc" it
      // moves "ab" and keeps "c". The writer must therefore go on appending to what is left and
      // can't count on an empty buffer after a flush.
      TextOut out{"", at, [&](std::string& t) {
                    flushed += t.substr(0, t.size() - 1);
                    t.erase(0, t.size() - 1);
                  }};
      ASSERT_TRUE(write_snapshot_text(out));
      // The kept bytes are still in out.text when writing ends, so the whole is the flushed part
      // followed by the rest. The small limits put flushes inside entries, not just between them.
      EXPECT_EQ(flushed + out.text, *text) << c.maps << " maps, flushed at " << at;
    }
  }
}

TEST(LoadSnapshotText, ABadRowFailsWithTheRecordsMessage) {
  struct Case {
    const char* name;
    const char* sql;
    const char* error;
  };
  // Indexes are positions in the reading queries: name, creator, path and file_count are 0 to 3
  // for a skin. A negative count and a text one give the same message. In the second case the good
  // row sorts first, so it has been read by the time the bad one is met, and the load must still
  // fail as a whole.
  const Case cases[] = {
      {"difficulty with a blob artist",
       "INSERT INTO library_maps(installation_id,title,artist,creator,version,folder_name,"
       "osu_file_path,source) VALUES (1,'t',x'00','c','v','f','/p','stable')",
       "Invalid column type Blob at index: 1, name: artist"},
      {"difficulty with a blob source, after a good one",
       "INSERT INTO library_maps(installation_id,title,artist,creator,version,folder_name,"
       "osu_file_path,source) VALUES (1,'a','a','c','v','f','/a','stable'),"
       "(1,'b','a','c','v','f','/b',x'02')",
       "Invalid column type Blob at index: 7, name: source"},
      {"skin with a negative file count",
       "INSERT INTO library_skins(installation_id,name,creator,path,file_count,source) VALUES "
       "(1,'s','me','/s',-1,'stable')",
       "Invalid value at index: 3, name: file_count"},
      {"skin with a text file count",
       "INSERT INTO library_skins(installation_id,name,creator,path,file_count,source) VALUES "
       "(1,'s','me','/s','many','stable')",
       "Invalid value at index: 3, name: file_count"},
      {"skin with a blob path",
       "INSERT INTO library_skins(installation_id,name,creator,path,file_count,source) VALUES "
       "(1,'s','me',x'01',1,'stable')",
       "Invalid column type Blob at index: 2, name: path"},
  };
  for (const auto& c : cases) {
    FreshLibrary lib;
    {
      auto db = connection().value();
      add_installation(db, 1);
      ASSERT_TRUE(db.exec(c.sql)) << c.name;
    }
    const auto records = load_snapshot();
    // Both readers run on the same stored rows, so a difference in message comes from the reader
    // and not from the data.
    ASSERT_FALSE(records) << c.name;
    EXPECT_EQ(records.error(), c.error) << c.name;
    const auto text = load_snapshot_text();
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error(), c.error) << c.name;
    // The failed read left no transaction behind.
    EXPECT_TRUE(connection().value().exec("DELETE FROM library_maps")) << c.name;
  }
}

}  // namespace
}  // namespace quarn::library
