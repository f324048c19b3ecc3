#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fresh_library.hpp"
#include "quarn/library/database.hpp"

namespace quarn::library {
namespace {

namespace fs = std::filesystem;
using test::column_of;
using test::count_of;
using test::FreshLibrary;

// "name type notnull default pk" for each column of a table, in declared order.
std::vector<std::string> columns(sqlite::Database& db, const std::string& table) {
  // In SQL, joining text with NULL gives NULL, so a missing default has to become '-' or the whole
  // line would be lost. The column notnull is quoted because the bare word is an operator in
  // SQLite. A third key column declared "version TEXT NOT NULL" reads "version TEXT 1 - 3"; a
  // default of an empty string shows as its two quote marks.
  return column_of(db,
                   "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                   "coalesce(dflt_value, '-') || ' ' || pk FROM pragma_table_info('" +
                       table + "')");
}

// Expected for a newly created table and for a rebuilt one alike. The last number is the place in
// the primary key: installation_id, osu_file_path, version, which is not the order in which the
// columns are declared.
std::vector<std::string> current_map_columns() {
  return {"installation_id INTEGER 1 - 1",
          "title TEXT 1 - 0",
          "artist TEXT 1 - 0",
          "creator TEXT 1 - 0",
          "version TEXT 1 - 3",
          "tags TEXT 1 '' 0",
          "folder_name TEXT 1 - 0",
          "osu_file_path TEXT 1 - 2",
          "source TEXT 1 - 0",
          "modified_unix INTEGER 1 0 0",
          "md5 TEXT 1 '' 0",
          "title_romanised TEXT 1 '' 0",
          "artist_romanised TEXT 1 '' 0"};
}

TEST(Database, ModesLeftWiderByAnOlderBuildAreNarrowedAtStart) {
  test::TempDir dir;
  const fs::path data = dir / "quarn";
  fs::create_directories(data);
  // Covers a database, its write-ahead log, a second database, a file of another kind and one that
  // starts out narrower than the target.
  for (const char* name : {"library.db", "library.db-wal", "queue.db", "notes.txt", "tight.db"}) {
    test::write_file(data / name, "x");
  }
  // Changing the mode through a link would change its target, so elsewhere.db lies outside the
  // folder and must keep its mode.
  fs::create_symlink(dir / "elsewhere.db", data / "linked.db");
  test::write_file(dir / "elsewhere.db", "x");
  // Masks the status down to the permission bits. fs::status follows links, which is why the
  // target is checked by its own path.
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  using P = fs::perms;
  // The folder starts as 0755 and the files below as 0644; 0700 and 0600 are expected afterwards.
  fs::permissions(data,
                  P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec);
  for (const auto& p : {data / "library.db", data / "library.db-wal", data / "queue.db",
                        data / "notes.txt", dir / "elsewhere.db"}) {
    fs::permissions(p, P::owner_read | P::owner_write | P::group_read | P::others_read);
  }
  // At 0400 this is already tighter than 0600, so assigning a fixed mode would widen it.
  fs::permissions(data / "tight.db", P::owner_read);

  narrow_app_data_modes(data);
  EXPECT_EQ(mode(data), P::owner_all);
  for (const char* name : {"library.db", "library.db-wal", "queue.db"}) {
    EXPECT_EQ(mode(data / name), P::owner_read | P::owner_write) << name;
  }
  // Not a database, narrower already, or reached only through a link: left as it was.
  EXPECT_EQ(mode(data / "notes.txt"),
            P::owner_read | P::owner_write | P::group_read | P::others_read);
  EXPECT_EQ(mode(data / "tight.db"), P::owner_read);
  EXPECT_EQ(mode(dir / "elsewhere.db"),
            P::owner_read | P::owner_write | P::group_read | P::others_read);
}

TEST(Database, FreshStartCreatesTheFolderAndTheSchemaInWalMode) {
  FreshLibrary lib;
  // Asked before any connection is opened: choosing the folder is enough to create it, as the next
  // check shows.
  EXPECT_EQ(app_data_dir(), lib.current_dir());
  EXPECT_TRUE(fs::is_directory(lib.current_dir()));
  EXPECT_EQ(db_path(), lib.db_file());

  auto db = connection().value();
  EXPECT_TRUE(fs::exists(lib.db_file()));
  // Write-ahead logging is recorded in the database file itself, so later connections find it
  // switched on.
  EXPECT_EQ(column_of(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Ordering by rowid gives the order in which the tables were created, with the referenced
  // installations table first.
  EXPECT_EQ(column_of(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid"),
            (std::vector<std::string>{"installations", "library_maps", "map_scan_cache",
                                      "library_skins", "installation_places", "app_settings"}));
  // No indexes besides those of the keys.
  EXPECT_EQ(
      count_of(db, "SELECT count(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"), 0);

  // A key column can show 0 for "not null", as id and key do here, because SQLite reports that
  // flag only where NOT NULL is written out. Nullable columns such as file_identity and the two
  // folder identities can hold no value at all, which is distinct from an empty string.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"installations",
       {"id INTEGER 0 - 1", "name TEXT 1 - 0", "kind TEXT 1 - 0", "path TEXT 1 - 0",
        "is_default INTEGER 1 0 0", "available INTEGER 1 1 0"}},
      {"library_maps", current_map_columns()},
      {"map_scan_cache",
       {"installation_id INTEGER 1 - 1", "osu_file_path TEXT 1 - 2", "parser_version INTEGER 1 - 0",
        "size INTEGER 1 - 0", "modified_ns TEXT 1 - 0", "file_identity TEXT 0 - 0"}},
      {"library_skins",
       {"installation_id INTEGER 1 - 1", "name TEXT 1 - 0", "creator TEXT 1 - 0", "path TEXT 1 - 2",
        "file_count INTEGER 1 - 0", "source TEXT 1 - 0", "modified_unix INTEGER 1 0 0"}},
      {"installation_places",
       {"installation_id INTEGER 0 - 1", "folder TEXT 1 - 0", "identity TEXT 1 - 0",
        "songs TEXT 0 - 0", "skins TEXT 0 - 0", "songs_identity TEXT 0 - 0",
        "skins_identity TEXT 0 - 0"}},
      {"app_settings", {"key TEXT 0 - 1", "value TEXT 1 - 0"}},
  };
  for (const auto& [table, cols] : expected) {
    EXPECT_EQ(columns(db, table), cols) << table;
  }
  // Each of these tables must have exactly one foreign key, to installations.id, with cascading
  // deletes, so that removing an installation takes its rows along. The names table and to are
  // quoted because they are SQL keywords.
  for (const char* child :
       {"library_maps", "map_scan_cache", "library_skins", "installation_places"}) {
    EXPECT_EQ(column_of(db, std::string("SELECT \"table\" || '.' || \"to\" || ' ' || on_delete "
                                        "FROM pragma_foreign_key_list('") +
                                child + "')"),
              std::vector<std::string>{"installations.id CASCADE"})
        << child;
  }
  // Table descriptions don't show UNIQUE constraints, so the stored CREATE text is searched
  // instead. This counts the statements that contain the word, not the constraints.
  EXPECT_EQ(count_of(db, "SELECT count(*) FROM sqlite_master WHERE sql LIKE '%UNIQUE%'"), 1);
}

TEST(Database, LegacyFolderIsChosenOnlyWhileTheCurrentOneHoldsNoDatabase) {
  enum class Legacy { none, folder, file, dangling_link };
  // current_db puts a database file in the current folder beforehand; want_legacy names the folder
  // that must then be chosen.
  struct Case {
    const char* name;
    Legacy legacy;
    bool current_db;
    bool want_legacy;
  };
  // A current database wins even when the legacy folder exists. Without one, anything that exists
  // under the legacy name is chosen, even a plain file; a link to a missing target doesn't count
  // as existing, so the current folder is used.
  const Case cases[] = {
      {"neither", Legacy::none, false, false},
      {"legacy folder alone", Legacy::folder, false, true},
      {"legacy folder and current database", Legacy::folder, true, false},
      {"any entry of the legacy name counts", Legacy::file, false, true},
      {"a link is followed", Legacy::dangling_link, false, false},
      {"current database alone", Legacy::none, true, false},
  };
  for (const auto& c : cases) {
    // A new library for each case keeps the folders of one case from deciding the next.
    FreshLibrary lib;
    switch (c.legacy) {
      case Legacy::none:
        break;
      case Legacy::folder:
        fs::create_directories(lib.legacy_dir());
        break;
      case Legacy::file:
        test::write_file(lib.legacy_dir(), "x");
        break;
      case Legacy::dangling_link:
        fs::create_symlink(lib.data_home() / "missing", lib.legacy_dir());
        break;
    }
    // An empty file is enough, since the choice rests on the file being there and not on its
    // contents.
    if (c.current_db) test::write_file(lib.db_file(), "");
    // The call has a side effect that is checked below: the current folder is created if, and only
    // if, it is the one chosen.
    const fs::path chosen = app_data_dir();
    EXPECT_EQ(chosen, c.want_legacy ? lib.legacy_dir() : lib.current_dir()) << c.name;
    // Choosing the legacy folder creates nothing.
    EXPECT_EQ(fs::exists(lib.current_dir()), !c.want_legacy) << c.name;
  }
}

TEST(Database, LegacyFolderHoldsTheDatabaseWhenChosen) {
  FreshLibrary lib;
  fs::create_directories(lib.legacy_dir());
  // Opening must follow the same choice as app_data_dir(), otherwise the data in the legacy folder
  // would be left behind for a new, empty database.
  ASSERT_TRUE(connection());
  EXPECT_TRUE(fs::exists(lib.legacy_dir() / "library.db"));
  EXPECT_FALSE(fs::exists(lib.current_dir()));
}

TEST(Database, UnwritableFolderFailsWithTheFileSystemText) {
  FreshLibrary lib;
  // A file where the folder should be: creating "quarn" fails, and so does the open.
  test::write_file(lib.current_dir(), "not a folder");
  // The path to library.db now runs through a plain file. The error has to carry the system's own
  // wording for that.
  auto db = connection();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "Not a directory");
}

TEST(Database, OlderPlacesTakeTheIdentityColumnsEmpty) {
  FreshLibrary lib;
  {
    // Builds installation_places with its first five columns only; the raw handle closes at the
    // end of the block.
    auto old = lib.raw();
    ASSERT_TRUE(old.exec(
        "CREATE TABLE installations (id INTEGER PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT "
        "NULL, path TEXT NOT NULL UNIQUE, is_default INTEGER NOT NULL DEFAULT 0, available "
        "INTEGER NOT NULL DEFAULT 1);"
        "INSERT INTO installations (id, name, kind, path) VALUES (1,'S','stable','/s');"
        "CREATE TABLE installation_places (installation_id INTEGER PRIMARY KEY, folder TEXT NOT "
        "NULL, identity TEXT NOT NULL, songs TEXT, skins TEXT, FOREIGN KEY(installation_id) "
        "REFERENCES installations(id) ON DELETE CASCADE);"
        "INSERT INTO installation_places VALUES (1,'/s','1:2','/s/Songs','/s/Skins')"));
  }
  auto db = connection();
  ASSERT_TRUE(db) << db.error();
  // The added columns must be NULL rather than empty text, so NULL is shown as 'none'. The songs
  // path stored before the upgrade has to survive.
  EXPECT_EQ(column_of(*db,
                      "SELECT songs || ' ' || coalesce(songs_identity,'none') || ' ' || "
                      "coalesce(skins_identity,'none') FROM installation_places"),
            std::vector<std::string>{"/s/Songs none none"});
}

// An earlier layout of library_maps with one stored row and the values it must have after opening.
// rebuilt tells whether the primary key differs from the current one, which SQLite can only change
// by copying the rows into a new table.
struct OldShape {
  const char* name;
  const char* create;
  const char* insert;
  // The row as the migrated table gives it: tags|source|modified_unix|md5
  const char* migrated_row;
  bool rebuilt;
};

TEST(Database, OlderMapTablesMigrate) {
  // Only the first shape already has the three-column key, so it just gains columns. "|stable|0|"
  // means empty tags, source 'stable', time 0 and empty md5, the values given to columns the old
  // table lacked. The second shape has them all filled, so its own values must come through the
  // copy.
  const OldShape shapes[] = {
      {"current key, no added columns",
       "CREATE TABLE library_maps (installation_id INTEGER NOT NULL, title TEXT NOT NULL, "
       "artist TEXT NOT NULL, creator TEXT NOT NULL, version TEXT NOT NULL, folder_name TEXT NOT "
       "NULL, osu_file_path TEXT NOT NULL, PRIMARY KEY (installation_id, osu_file_path, version))",
       "INSERT INTO library_maps VALUES (1,'T','A','C','Hard','F','/f/a.osu')", "|stable|0|",
       false},
      {"two-column key, every column",
       "CREATE TABLE library_maps (installation_id INTEGER NOT NULL, title TEXT NOT NULL, "
       "artist TEXT NOT NULL, creator TEXT NOT NULL, version TEXT NOT NULL, tags TEXT NOT NULL "
       "DEFAULT '', folder_name TEXT NOT NULL, osu_file_path TEXT NOT NULL, source TEXT NOT NULL, "
       "modified_unix INTEGER NOT NULL DEFAULT 0, md5 TEXT NOT NULL DEFAULT '', PRIMARY KEY "
       "(installation_id, osu_file_path))",
       "INSERT INTO library_maps VALUES (1,'T','A','C','Hard','x y','F','/f/a.osu','lazer',77,"
       "'abc')",
       "x y|lazer|77|abc", true},
      {"two-column key, no added columns",
       "CREATE TABLE library_maps (installation_id INTEGER NOT NULL, title TEXT NOT NULL, "
       "artist TEXT NOT NULL, creator TEXT NOT NULL, version TEXT NOT NULL, folder_name TEXT NOT "
       "NULL, osu_file_path TEXT NOT NULL, PRIMARY KEY (installation_id, osu_file_path))",
       "INSERT INTO library_maps VALUES (1,'T','A','C','Hard','F','/f/a.osu')", "|stable|0|", true},
      {"no key at all",
       "CREATE TABLE library_maps (installation_id INTEGER NOT NULL, title TEXT NOT NULL, "
       "artist TEXT NOT NULL, creator TEXT NOT NULL, version TEXT NOT NULL, folder_name TEXT NOT "
       "NULL, osu_file_path TEXT NOT NULL, source TEXT NOT NULL)",
       // Rows that repeat the new key collapse into one.
       "INSERT INTO library_maps VALUES (1,'T','A','C','Hard','F','/f/a.osu','stable');"
       "INSERT INTO library_maps VALUES (1,'T2','A','C','Hard','F','/f/a.osu','stable');",
       "|stable|0|", true},
  };
  for (const auto& shape : shapes) {
    FreshLibrary lib;
    {
      auto old = lib.raw();
      ASSERT_TRUE(
          old.exec("CREATE TABLE installations (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                   "kind TEXT NOT NULL, path TEXT NOT NULL UNIQUE, is_default INTEGER NOT NULL "
                   "DEFAULT 0, available INTEGER NOT NULL DEFAULT 1);"
                   "INSERT INTO installations (id, name, kind, path) VALUES (1,'S','stable','/s')"))
          << shape.name;
      ASSERT_TRUE(old.exec(shape.create)) << shape.name;
      // The shape without a key inserts two rows here that differ only in their title, which no
      // key of its own prevents.
      ASSERT_TRUE(old.exec(shape.insert)) << shape.name;
      // The old table had no foreign key: a third row names installation 9, which is gone.
      ASSERT_TRUE(
          old.exec("CREATE TEMP TABLE copy AS SELECT * FROM library_maps;"
                   "UPDATE copy SET version='Easy', osu_file_path='/f/b.osu';"
                   "INSERT INTO library_maps SELECT * FROM copy;"
                   "UPDATE copy SET installation_id=9;"
                   "INSERT INTO library_maps SELECT * FROM copy;"))
          << shape.name;
    }
    // A keyed shape now holds three rows: Hard and Easy for installation 1, and Easy for
    // installation 9. The one without a key holds two of each, six in all, and its duplicates must
    // shrink to the same Hard and Easy pair.
    auto db = connection();
    ASSERT_TRUE(db) << shape.name << ": " << db.error();
    // SQLite appends added columns at the end, so a table that is not rebuilt shows them in the
    // order they were added. Its source column has the default 'stable', because a NOT NULL column
    // can only be added with a default that isn't NULL; the current layout has none.
    const std::vector<std::string> kept_order = {"installation_id INTEGER 1 - 1",
                                                 "title TEXT 1 - 0",
                                                 "artist TEXT 1 - 0",
                                                 "creator TEXT 1 - 0",
                                                 "version TEXT 1 - 3",
                                                 "folder_name TEXT 1 - 0",
                                                 "osu_file_path TEXT 1 - 2",
                                                 "source TEXT 1 'stable' 0",
                                                 "modified_unix INTEGER 1 0 0",
                                                 "md5 TEXT 1 '' 0",
                                                 "tags TEXT 1 '' 0",
                                                 "title_romanised TEXT 1 '' 0",
                                                 "artist_romanised TEXT 1 '' 0"};
    EXPECT_EQ(columns(*db, "library_maps"), shape.rebuilt ? current_map_columns() : kept_order)
        << shape.name;
    // Limited to the Hard row, so exactly one line must come back, also where two rows were
    // merged. The title isn't compared, which leaves open which of the two survives.
    EXPECT_EQ(column_of(*db,
                        "SELECT tags || '|' || source || '|' || modified_unix || '|' || md5 "
                        "FROM library_maps WHERE version='Hard'"),
              std::vector<std::string>{shape.migrated_row})
        << shape.name;
    // A rebuild leaves out the row of the installation that is gone; an untouched table keeps it.
    EXPECT_EQ(count_of(*db, "SELECT count(*) FROM library_maps WHERE installation_id=1"), 2)
        << shape.name;
    EXPECT_EQ(count_of(*db, "SELECT count(*) FROM library_maps WHERE installation_id=9"),
              shape.rebuilt ? 0 : 1)
        << shape.name;
    // The working table of a rebuild must not stay behind under its temporary name.
    EXPECT_EQ(count_of(*db, "SELECT count(*) FROM sqlite_master WHERE name='library_maps_rebuild'"),
              0);
    // Checked for rebuilt tables only: SQLite cannot add a table-level foreign key to an existing
    // table, so the first shape stays without one.
    if (shape.rebuilt) {
      EXPECT_EQ(count_of(*db, "SELECT count(*) FROM pragma_foreign_key_list('library_maps')"), 1)
          << shape.name;
    }
    // Enforcement is back on after the rebuild.
    EXPECT_EQ(column_of(*db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"}) << shape.name;
  }
}

TEST(Database, AddedColumnsComeBeforeTheKeyCheckAndTagsAfterIt) {
  FreshLibrary lib;
  {
    // The key is already the current one, so no rebuild takes place that would hide the order in
    // which columns are added.
    auto old = lib.raw();
    ASSERT_TRUE(old.exec(
        "CREATE TABLE library_maps (installation_id INTEGER NOT NULL, title TEXT NOT NULL, "
        "artist TEXT NOT NULL, creator TEXT NOT NULL, version TEXT NOT NULL, folder_name TEXT NOT "
        "NULL, osu_file_path TEXT NOT NULL, PRIMARY KEY (installation_id, osu_file_path, "
        "version))"));
  }
  auto db = connection().value();
  // Column numbers start at 0 and the old table has seven, so everything from 7 on was added by
  // this open.
  EXPECT_EQ(column_of(db, "SELECT name FROM pragma_table_info('library_maps') WHERE cid >= 7"),
            (std::vector<std::string>{"source", "modified_unix", "md5", "tags", "title_romanised",
                                      "artist_romanised"}));
}

TEST(Database, CurrentDatabaseIsLeftUntouchedByLaterOpens) {
  FreshLibrary lib;
  // Declared outside the block so that the number outlives the first connection, which closes
  // before the reopening starts.
  std::int64_t schema_version = 0;
  {
    auto db = connection().value();
    // Tables that belong to another part of the program, and its version number.
    ASSERT_TRUE(
        db.exec("CREATE TABLE upload_jobs (id TEXT PRIMARY KEY); "
                "INSERT INTO upload_jobs VALUES ('job'); PRAGMA user_version = 3;"));
    // SQLite raises this counter with every schema change, so it is read after upload_jobs has
    // been created.
    schema_version = count_of(db, "PRAGMA schema_version");
  }
  // An unchanged counter proves that reopening altered no table, even one that would end up the
  // same. The second round shows that the first left nothing to be done.
  for (int i = 0; i < 2; ++i) {
    auto db = connection().value();
    EXPECT_EQ(count_of(db, "PRAGMA schema_version"), schema_version);
    EXPECT_EQ(count_of(db, "PRAGMA user_version"), 3);
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM upload_jobs"), 1);
  }
}

TEST(Database, SettingsAreUpsertedAndReadAsText) {
  FreshLibrary lib;
  auto db = connection().value();
  // A key that isn't stored is a successful read with no value, so callers can tell it from a
  // failed query.
  EXPECT_EQ(read_setting(db, "k").value(), std::nullopt);
  ASSERT_TRUE(store_setting(db, "k", "one"));
  ASSERT_TRUE(store_setting(db, "k", "two"));
  // Storing under the same key replaces the value; the count below shows that no second row was
  // added.
  EXPECT_EQ(read_setting(db, "k").value(), "two");
  EXPECT_EQ(count_of(db, "SELECT count(*) FROM app_settings"), 1);
  // A TEXT column in SQLite still keeps a blob as a blob, so the read meets a value of the wrong
  // type and must fail instead of converting it.
  ASSERT_TRUE(db.exec("INSERT INTO app_settings VALUES ('blob', x'01')"));
  auto blob = read_setting(db, "blob");
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error(), "Invalid column type Blob at index: 0, name: value");
}

}  // namespace
}  // namespace quarn::library
