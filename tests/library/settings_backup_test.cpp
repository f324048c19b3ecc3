/*
 * Pins the settings backup format from both sides: the exact bytes that export writes, and which
 * files the reader accepts or refuses. encode puts the payload in an indented envelope beside a
 * SHA-256 of its compact canonical text. preview_json and preview_file turn such a file into
 * counts, settings and paths, while the apply functions hand back just preferences and transfer
 * limits, and only with explicit confirmation. Most refusal cases start from a small valid payload
 * and change one thing, so the error has one cause. Messages are mostly compared in full, so
 * rewording one breaks a test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "deep_json.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/library/settings_backup.hpp"
#include "test_support.hpp"

namespace quarn::settings_backup {
namespace {

namespace fs = std::filesystem;

// Gives a record that passes validation as it stands, so a test that spoils one field knows which
// rule it hits. The title is the caller's and may be empty or too long. installation_id and md5
// keep their defaults unless a test sets them.
indexer::LocalBeatmapMeta beatmap(std::string title) {
  indexer::LocalBeatmapMeta meta;
  meta.title = std::move(title);
  meta.artist = "Artist";
  meta.creator = "Mapper";
  meta.version = "Hard";
  meta.tags = "";
  meta.folder_name = "1 Set";
  meta.osu_file_path = "/games/osu!/Songs/1 Set/a.osu";
  meta.source = "stable";
  return meta;
}

// Leaves the installations and the library empty and the schema version at its default. The values
// "fa" and "light" are searched for as text in TamperedAndMalformedFiles, so changing them here
// means changing those cases too. The limits are upload, then download: no upload limit and
// 1,048,576 bytes per second down.
BackupPayload settings_only() {
  BackupPayload payload;
  payload.preferences = {"fa", "light"};
  payload.transfer_limits = {std::nullopt, 1'048'576};
  return payload;
}

// A file whose checksum is right for the payload as given, valid or not.
std::string envelope_of(const BackupPayload& payload) {
  // The checksum covers the canonical payload text alone, not the envelope around it. Neither
  // canonical_json nor digest refuses a payload for its schema version, which lets a test build a
  // file with version 0 or 2 whose checksum still matches.
  return R"({"payload":)" + canonical_json(payload).value() + R"(,"sha256":")" +
         digest(payload).value() + R"("})";
}

TEST(SettingsBackup, FileBytesAndChecksumAreExact) {
  BackupPayload payload;
  payload.preferences = {"en", "dark"};
  payload.installations = {{"osu!", "stable", "/games/osu!", true}};
  payload.transfer_limits = {std::nullopt, 1'048'576};
  // One title holds the characters an encoder may treat differently. The quotes, the tab and byte
  // 0x01 must come out escaped, while the slash, the two-byte UTF-8 letter and byte 0x7F must come
  // out raw. Any other choice would change the bytes and with them the checksum.
  indexer::LocalBeatmapMeta map = beatmap("A/\"B\"\t\x01\xC3\xA9\x7F");
  map.installation_id = 1;
  map.md5 = "0123456789abcdef0123456789abcdef";
  payload.library.beatmaps = {map};
  // The member order is part of the format, since the checksum is taken over this text. The title
  // is cut into an ordinary literal for its raw bytes because escapes such as \xC3 are not
  // processed inside a raw string literal.
  const std::string compact =
      R"({"schema_version":1,"preferences":{"language":"en","theme":"dark"},)"
      R"("installations":[{"name":"osu!","kind":"stable","path":"/games/osu!","is_default":true}],)"
      R"("transfer_limits":{"upload_bytes_per_second":null,"download_bytes_per_second":1048576},)"
      R"("library":{"beatmaps":[{"title":"A/\"B\"\t\u0001)"
      "\xC3\xA9\x7F"
      R"(","artist":"Artist","creator":"Mapper","version":"Hard","tags":"",)"
      R"("folder_name":"1 Set","osu_file_path":"/games/osu!/Songs/1 Set/a.osu","source":"stable",)"
      R"("installation_id":1,"md5":"0123456789abcdef0123456789abcdef"}],"skins":[]}})";
  EXPECT_EQ(canonical_json(payload).value(), compact);
  // Hashing the hand-written text, rather than the output of canonical_json, keeps this check
  // independent of the code under test.
  const std::string sha = digest::sha256_hex(compact);
  EXPECT_EQ(digest(payload).value(), sha);
  // The file is indented by two spaces and has no line break after the last brace, yet it carries
  // the checksum of the compact form. Reading a file therefore cannot mean hashing its payload
  // bytes as they lie on disk.
  const std::string expected = R"({
  "payload": {
    "schema_version": 1,
    "preferences": {
      "language": "en",
      "theme": "dark"
    },
    "installations": [
      {
        "name": "osu!",
        "kind": "stable",
        "path": "/games/osu!",
        "is_default": true
      }
    ],
    "transfer_limits": {
      "upload_bytes_per_second": null,
      "download_bytes_per_second": 1048576
    },
    "library": {
      "beatmaps": [
        {
          "title": "A/\"B\"\t\u0001)"
                               "\xC3\xA9\x7F"
                               R"(",
          "artist": "Artist",
          "creator": "Mapper",
          "version": "Hard",
          "tags": "",
          "folder_name": "1 Set",
          "osu_file_path": "/games/osu!/Songs/1 Set/a.osu",
          "source": "stable",
          "installation_id": 1,
          "md5": "0123456789abcdef0123456789abcdef"
        }
      ],
      "skins": []
    }
  },
  "sha256": ")" + sha + R"("
})";
  EXPECT_EQ(encode(payload).value(), expected);
}

TEST(SettingsBackup, RoundTripThroughAFile) {
  test::TempDir dir;
  BackupPayload payload = settings_only();
  payload.installations = {{"Stable", "stable", "/games/osu!", true},
                           {"Lazer", "lazer", "/data/osu", false}};
  payload.library.beatmaps = {beatmap("One"), beatmap("Two")};
  payload.library.skins = {{"Skin", "Me", "/games/osu!/Skins/Skin", 3, "stable", 1}};
  const auto report = export_to(dir / "backup.json", payload);
  ASSERT_TRUE(report) << report.error();
  // A default ExportReport means nothing was left out; its missing reason is written as null, not
  // as an empty string.
  EXPECT_EQ(*report, ExportReport{});
  EXPECT_EQ(to_json(*report).dump(), R"({"left_out":0,"reason":null})");

  const auto preview = preview_file(dir / "backup.json");
  ASSERT_TRUE(preview) << preview.error();
  BackupPreview expected;
  expected.installation_count = 2;
  expected.beatmap_count = 2;
  expected.skin_count = 1;
  expected.language = "fa";
  expected.theme = "light";
  expected.transfer_limits = payload.transfer_limits;
  // The preview lists the installation paths in payload order. The skin's folder and the beatmap
  // files' paths are not among them.
  expected.paths = {"/games/osu!", "/data/osu"};
  EXPECT_EQ(*preview, expected);
  EXPECT_EQ(to_json(*preview).dump(),
            R"({"schema_version":1,"installation_count":2,"beatmap_count":2,"skin_count":1,)"
            R"("language":"fa","theme":"light","transfer_limits":{"upload_bytes_per_second":null,)"
            R"("download_bytes_per_second":1048576},"paths":["/games/osu!","/data/osu"],)"
            R"("checksum_valid":true})");

  // A file this program wrote restores its settings; installations and library stay out.
  const auto restored = apply_settings_file(dir / "backup.json", true);
  // ASSERT ends the test here on failure, so the lines below never read a value out of a failed
  // result.
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->first, (Preferences{"fa", "light"}));
  EXPECT_EQ(restored->second, payload.transfer_limits);
}

// Names in the folder, hidden temporary files included.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives entries in no fixed order, so the names are sorted before they are
  // compared with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SettingsBackup, ExportReplacesAFileTheSaveDialogConfirmed) {
  test::TempDir dir;
  test::write_file(dir / "taken.json", "old");
  const fs::path taken = dir / "taken.json";
  ASSERT_TRUE(export_to(taken, settings_only()));
  // Encoding the same payload twice gives the same bytes, so the file can be compared whole. That
  // also shows that nothing of the old content remains.
  EXPECT_EQ(test::read_file(taken), encode(settings_only()).value());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"taken.json"}));

  // A folder in the way stays as it was, and no temporary file is left beside it.
  fs::create_directories(dir / "folder.json/inside");
  const auto folder = export_to(dir / "folder.json", settings_only());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message().starts_with("Could not create settings backup: "))
      << folder.error();
  EXPECT_TRUE(fs::is_directory(dir / "folder.json/inside"));
  // The exact list is what catches a leftover temporary file, whatever name it has.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder.json", "taken.json"}));
}

TEST(SettingsBackup, ExportRefusals) {
  test::TempDir dir;
  BackupPayload german = settings_only();
  german.preferences.language = "de";
  // The payload is refused before anything appears under the target name, so a bad setting cannot
  // leave a partial backup.
  EXPECT_EQ(export_to(dir / "de.json", german).error(), "Invalid settings preference");
  EXPECT_FALSE(fs::exists(dir / "de.json"));
  // Export does not create missing parent folders. Only the start of the message is checked, which
  // leaves the text after the prefix open.
  EXPECT_TRUE(export_to(dir / "missing-folder/x.json", settings_only())
                  .error()
                  .message()
                  .starts_with("Could not create settings backup: "));
}

TEST(SettingsBackup, LargeLibraryStillExportsAndSaysWhatWasLeftOut) {
  test::TempDir dir;
  const indexer::LocalSkinMeta skin{"Skin", "Me", "/s", 3, "stable", 1};
  // Over the item limit.
  BackupPayload many = settings_only();
  many.installations = {{"Stable", "stable", "/games/osu!", true}};
  many.library.beatmaps.assign(50'001, beatmap("t"));
  many.library.skins = {skin};
  // The beatmaps alone break the limit, but the whole library goes: 50,001 beatmaps and 1 skin
  // give 50,002. The installation is not part of the library and stays in the file, as the preview
  // shows.
  EXPECT_EQ(
      export_to(dir / "many.json", many),
      Result<ExportReport>(ExportReport{
          50'002, "The library has more entries than a backup can hold, so it was left out"}));
  const auto preview = preview_file(dir / "many.json").value();
  EXPECT_EQ(preview.beatmap_count, 0u);
  EXPECT_EQ(preview.installation_count, 1u);

  // Within the count but over 8 MiB, with one entry over a limit as well.
  BackupPayload big = settings_only();
  indexer::LocalBeatmapMeta long_entry = beatmap(std::string(512, 'x'));
  long_entry.artist = std::string(512, 'y');
  // Each entry carries 512 + 512 = 1,024 bytes of title and artist, so 12,000 of them hold
  // 12,288,000 bytes of text against a limit of 8,388,608. No count limit is reached.
  big.library.beatmaps.assign(12'000, long_entry);
  big.library.beatmaps.push_back(beatmap(std::string(513, 'x')));
  // The count is 12,000 + 1, because the entry with the 513-byte title is included once the whole
  // library is dropped. One reason is reported, and the size takes precedence over the single bad
  // entry.
  EXPECT_EQ(
      export_to(dir / "big.json", big),
      Result<ExportReport>(ExportReport{
          12'001, "The library would make the backup larger than 8 MiB, so it was left out"}));
  EXPECT_EQ(preview_file(dir / "big.json")->beatmap_count, 0u);
  // Without the bad entry the payload breaks the size limit alone. encode then refuses it
  // outright, whereas export_to drops the library and still writes a file.
  big.library.beatmaps.pop_back();
  EXPECT_EQ(encode(big).error(), "Settings backup exceeds the 8 MiB limit");

  // An entry the format cannot carry is left out on its own.
  BackupPayload odd = settings_only();
  odd.library.beatmaps = {beatmap(std::string(513, 'x')), beatmap("Fine")};
  // The second skin claims 100,001 files, one over the limit. With the long title that makes 2
  // entries left out, and one good entry of each kind survives.
  odd.library.skins = {skin, {"Skin", "Me", "/s2", 100'001, "stable", 1}};
  EXPECT_EQ(export_to(dir / "odd.json", odd),
            Result<ExportReport>(ExportReport{
                2, "Library entries with a text or count over the backup's limits were left out"}));
  EXPECT_EQ(preview_file(dir / "odd.json")->beatmap_count, 1u);
  EXPECT_EQ(preview_file(dir / "odd.json")->skin_count, 1u);
}

TEST(SettingsBackup, TamperedAndMalformedFiles) {
  const std::string file = encode([] {
                             BackupPayload payload = settings_only();
                             payload.library.beatmaps = {beatmap("Title")};
                             return payload;
                           }())
                               .value();
  // The unchanged file must be accepted first; otherwise the refusals below would prove nothing
  // about the change each case makes.
  ASSERT_TRUE(preview_json(file));
  // Changes the first match only. For example, "stable" in quotes first occurs as the beatmap's
  // source, because this payload has no installations. When the text is not found, the check names
  // it before replace throws for a position past the end.
  const auto replaced = [&file](const std::string& from, const std::string& to) {
    std::string out = file;
    const auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return out.replace(at, from.size(), to);
  };
  // The last colon, space and quote in the file come just before the checksum. Skipping those 3
  // characters leaves the 64 hexadecimal digits.
  const std::string sha = file.substr(file.rfind(": \"") + 3, 64);
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string malformed = "Settings backup is malformed or contains unsupported fields";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"upper-case checksum", replaced(sha, upper), ""},
      {"compact, with members reordered",
       [] {
         // The checksum was made for the canonical member order and still matches after the swap.
         // The reader must therefore rebuild the canonical text from the parsed values, which is
         // also why an escaped slash and different spacing are accepted.
         std::string text = envelope_of([] {
           BackupPayload payload = settings_only();
           payload.library.beatmaps = {beatmap("Title")};
           return payload;
         }());
         const std::string from = R"({"language":"fa","theme":"light"})";
         return text.replace(text.find(from), from.size(), R"({"theme":"light","language":"fa"})");
       }(),
       ""},
      {"escaped solidus",
       replaced("/games/osu!/Songs/1 Set/a.osu", "\\/games\\/osu!\\/Songs\\/1 Set\\/a.osu"), ""},
      {"trailing white space", file + " \n\t\r\n", ""},
      {"one letter changed", replaced("\"Title\"", "\"Titlf\""),
       "Settings backup checksum is invalid"},
      {"checksum too short", replaced(sha, sha.substr(1)), "Settings backup checksum is invalid"},
      {"checksum not hexadecimal", replaced(sha, "g" + sha.substr(1)),
       "Settings backup checksum is invalid"},
      {"broken rule wins over checksum", replaced("\"stable\"", "\"Stable\""),
       "Invalid local beatmap metadata"},
      {"byte-order mark", "\xEF\xBB\xBF" + file, malformed},
      {"trailing text", file + "x", malformed},
      {"sixth payload member",
       replaced("\"schema_version\": 1,", "\"schema_version\": 1, \"x\": 0,"), malformed},
      {"repeated member",
       replaced("\"theme\": \"light\"", "\"theme\": \"light\", \"theme\": \"dark\""), malformed},
      {"missing member", replaced("\"theme\": \"light\"", "\"thema\": \"light\""), malformed},
      {"version out of range", replaced("\"schema_version\": 1", "\"schema_version\": 4294967296"),
       malformed},
      {"not JSON", "not json", malformed},
      {"nested too deeply",
       replaced("\"theme\": \"light\"", "\"theme\": " + test::deep_json_text()), malformed},
  };
  // Preview and apply must refuse a file with the same words. Apply is called with confirmation
  // given, so that its error comes from the file and not from the missing consent. A checksum
  // error thus means that the structure and the field rules had already passed.
  for (const Case& c : cases) {
    const auto preview = preview_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(preview) << c.name << ": " << preview.error();
    } else {
      ASSERT_FALSE(preview) << c.name;
      EXPECT_EQ(preview.error(), c.error) << c.name;
      EXPECT_EQ(apply_settings_json(c.text, true).error(), c.error) << c.name;
    }
  }
  // These files have a correct checksum and differ from a good one in the version alone. A version
  // that fits 32 bits but is not 1 gets its own message, while 4294967296, one past the 32-bit
  // range, counts as malformed.
  for (const std::uint32_t version : {0u, 2u}) {
    BackupPayload other = settings_only();
    other.schema_version = version;
    EXPECT_EQ(preview_json(envelope_of(other)).error(), "Unsupported settings backup version");
  }
}

TEST(SettingsBackup, ValidationRules) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing. One that
    // captured a variable would not convert.
    void (*change)(BackupPayload&);
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"64 installations",
       [](BackupPayload& p) {
         // The 64 entries are identical and each is marked as default, so validate accepts
         // repeated entries and more than one default.
         p.installations.assign(64, {"n", "stable", "/p", true});
       },
       ""},
      {"65 installations",
       [](BackupPayload& p) {
         p.installations.assign(65, {"n", "stable", "/p", false});
       },
       "Settings backup exceeds item limits"},
      {"5,001 skins",
       [](BackupPayload& p) {
         p.library.skins.assign(5'001, {"s", "", "/s", 1, "stable", {}});
       },
       "Settings backup exceeds item limits"},
      {"language in capitals", [](BackupPayload& p) { p.preferences.language = "EN"; },
       "Invalid settings preference"},
      {"theme with a capital", [](BackupPayload& p) { p.preferences.theme = "Dark"; },
       "Invalid settings preference"},
      {"limit out of range",
       [](BackupPayload& p) { p.transfer_limits.upload_bytes_per_second = 0; },
       "Transfer limits must be between 1 byte/s and 1 GB/s, or unlimited"},
      {"empty installation name",
       [](BackupPayload& p) {
         p.installations = {{"", "stable", "/p", false}};
       },
       "Invalid installation metadata"},
      {"129-byte name",
       [](BackupPayload& p) {
         p.installations = {{std::string(129, 'n'), "stable", "/p", false}};
       },
       "Invalid installation metadata"},
      {"tab in path",
       [](BackupPayload& p) {
         p.installations = {{"n", "stable", "/a\tb", false}};
       },
       "Invalid installation metadata"},
      {"C1 control in name",
       [](BackupPayload& p) {
         // The bytes C2 85 are the UTF-8 form of U+0085, a control character above the ASCII
         // range. A check for bytes below 0x20 would miss it.
         p.installations = {{"n\xC2\x85", "stable", "/p", false}};
       },
       "Invalid installation metadata"},
      {"unknown kind",
       [](BackupPayload& p) {
         p.installations = {{"n", "Stable", "/p", false}};
       },
       "Invalid installation metadata"},
      {"empty title", [](BackupPayload& p) { p.library.beatmaps = {beatmap("")}; }, ""},
      {"257-byte version",
       [](BackupPayload& p) {
         p.library.beatmaps = {beatmap("t")};
         p.library.beatmaps[0].version = std::string(257, 'v');
       },
       "Invalid local beatmap metadata"},
      {"skin over 100,000 files",
       [](BackupPayload& p) {
         p.library.skins = {{"s", "", "/s", 100'001, "stable", {}}};
       },
       "Invalid local skin metadata"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh payload, so one change cannot carry over into the next.
    BackupPayload payload = settings_only();
    c.change(payload);
    const auto result = validate(payload);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(SettingsBackup, FileReadingBounds) {
  test::TempDir dir;
  const std::string file = encode(settings_only()).value();
  // Trailing white space pads a valid file to exactly 8 MiB.
  test::write_file(dir / "max.json", file + std::string(MAX_BACKUP_BYTES - file.size(), ' '));
  EXPECT_TRUE(preview_file(dir / "max.json"));
  test::write_file(dir / "over.json", file + std::string(MAX_BACKUP_BYTES + 1 - file.size(), ' '));
  EXPECT_EQ(preview_file(dir / "over.json").error(), "Settings backup exceeds the 8 MiB limit");
  EXPECT_EQ(apply_settings_file(dir / "over.json", true).error(),
            "Settings backup exceeds the 8 MiB limit");

  // This file breaks two rules: it starts with a byte that is never valid in UTF-8 and is 11 bytes
  // over the limit. Preview reports the size and apply reports the encoding, so the two functions
  // judge in a different order. Sharing one reader between them must keep both answers.
  test::write_file(dir / "bad.json", "\xFF" + std::string(MAX_BACKUP_BYTES + 10, ' '));
  EXPECT_EQ(preview_file(dir / "bad.json").error(), "Settings backup exceeds the 8 MiB limit");
  EXPECT_EQ(apply_settings_file(dir / "bad.json", true).error(),
            "Settings backup is not valid UTF-8");
  test::write_file(dir / "small-bad.json", "{\xFF}");
  EXPECT_EQ(preview_file(dir / "small-bad.json").error(), "Settings backup is not valid UTF-8");

  EXPECT_FALSE(preview_file(dir / "missing.json"));
  // The file does not exist, yet the error is about confirmation, so consent is checked before the
  // file is opened. The next check shows that a valid backup is refused in the same way.
  EXPECT_EQ(apply_settings_file(dir / "missing.json", false).error(),
            "Explicit confirmation is required to restore settings");
  EXPECT_EQ(apply_settings_json(file, false).error(),
            "Explicit confirmation is required to restore settings");
}

}  // namespace
}  // namespace quarn::settings_backup
