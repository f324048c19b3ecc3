/*
 * Pins how the companion's JSON output is turned into records, and which output is refused. The
 * builders below make complete, valid objects that nest into a scan page; the tests read that page
 * as it is, or change a copy by removing, adding or replacing one member. Replies of the other
 * kinds are mostly written out as text. Members that are not declared are skipped, while a missing
 * required member, a wrong type or a repeated key makes the whole reply fail with a message naming
 * the place.
 */
#include "quarn/lazer/companion_replies.hpp"

#include <gtest/gtest.h>

#include "deep_json.hpp"
#include "result_printing.hpp"

namespace quarn::lazer_library {
namespace {

json file_json(const std::string& name) {
  // In nlohmann's json a brace list whose elements are all pairs starting with a string becomes an
  // object, so this is one object with three members.
  return {{"filename", name}, {"hash", std::string(64, 'a')}, {"storagePath", "a/aa/" + name}};
}

json difficulty_json() {
  // The onlineId of -1 is a valid value, unlike a negative count, and length is given as a whole
  // number although it is read as a floating-point one.
  return {{"id", "0f0e0d0c-0b0a-4908-8706-050403020100"},
          {"name", "Insane"},
          {"filename", "artist - title (mapper) [Insane].osu"},
          {"starRating", 5.25},
          {"ruleset", "osu"},
          {"hash", std::string(32, 'b')},
          {"length", 120000},
          {"bpm", 180.5},
          {"onlineId", -1}};
}

json set_json() {
  // json::array keeps a list an array whatever it holds. Bare braces around one object could be
  // taken for a copy of that object.
  return {{"id", "11111111-2222-4333-8444-555555555555"},
          {"onlineId", 123},
          {"title", "Title"},
          {"titleUnicode", "タイトル"},
          {"artist", "Artist"},
          {"artistUnicode", "Artist U"},
          {"creator", "mapper"},
          {"tags", "a b"},
          {"audioFile", "audio.mp3"},
          {"dateAdded", 1700000000},
          {"difficulties", json::array({difficulty_json()})},
          {"files", json::array({file_json("audio.mp3")})}};
}

json skin_json() {
  return {{"id", "99999999-2222-4333-8444-555555555555"},
          {"name", "Skin"},
          {"creator", "artist"},
          {"fileCount", 2},
          {"files", json::array({file_json("cursor.png"), file_json("skin.ini")})}};
}

json page_json() {
  // The totals 7 and 3 differ on purpose from the one set and one skin in the lists: they have to
  // be read from their members, not counted from the page.
  return {{"ok", true},
          {"totalSets", 7},
          {"totalSkins", 3},
          {"offset", 0},
          {"limit", 100},
          {"snapshotFingerprint", "fp-1"},
          {"beatmapSets", json::array({set_json()})},
          {"skins", json::array({skin_json()})}};
}

TEST(CompanionReplies, ReadsAFullScanPage) {
  // Blanks before the value and a line break after it are accepted; other text after it is
  // refused, as a case further down shows.
  auto page = read_scan_result("  " + page_json().dump() + "\n");
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->ok);
  EXPECT_EQ(page->totalSets, 7u);
  EXPECT_EQ(page->totalSkins, 3u);
  EXPECT_EQ(page->snapshotFingerprint, "fp-1");
  // The size is asserted because reading element 0 of an empty vector would be undefined
  // behaviour, not a plain test failure.
  ASSERT_EQ(page->beatmapSets.size(), 1u);
  const auto& set = page->beatmapSets[0];
  EXPECT_EQ(set.titleUnicode, "タイトル");
  EXPECT_EQ(set.dateAdded, 1700000000);
  EXPECT_EQ(set.audioFile, "audio.mp3");
  ASSERT_EQ(set.difficulties.size(), 1u);
  EXPECT_EQ(set.difficulties[0].filename, "artist - title (mapper) [Insane].osu");
  EXPECT_DOUBLE_EQ(set.difficulties[0].starRating, 5.25);
  EXPECT_DOUBLE_EQ(set.difficulties[0].length, 120000);
  EXPECT_EQ(set.difficulties[0].onlineId, -1);
  EXPECT_EQ(set.files.at(0).storagePath, "a/aa/audio.mp3");
  ASSERT_EQ(page->skins.size(), 1u);
  EXPECT_EQ(page->skins[0].fileCount, 2u);
  EXPECT_EQ(page->skins[0].files.at(1).filename, "skin.ini");
}

TEST(CompanionReplies, DefaultsAndUnknownMembers) {
  // These three members are enough for a page. Missing totals become 0, missing lists are empty
  // and the fingerprint stays unset.
  auto minimal = read_scan_result(R"({"ok": true, "offset": 0, "limit": 100})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->totalSets, 0u);
  EXPECT_EQ(minimal->totalSkins, 0u);
  EXPECT_FALSE(minimal->snapshotFingerprint);
  EXPECT_TRUE(minimal->beatmapSets.empty());
  EXPECT_TRUE(minimal->skins.empty());

  // Undeclared members at every level are skipped, whatever their value.
  json page = page_json();
  page["future"] = json::array({1, 2});
  // Null counts as absent for an optional member. For a member with a default, such as totalSets,
  // null is refused, as the malformed pages show.
  page["snapshotFingerprint"] = nullptr;
  page["beatmapSets"][0]["extra"] = {{"nested", true}};
  // These two text members may be left out and then read as empty text, while dateAdded in the
  // same record is required.
  page["beatmapSets"][0].erase("audioFile");
  page["beatmapSets"][0]["difficulties"][0]["x"] = nullptr;
  page["beatmapSets"][0]["difficulties"][0].erase("filename");
  page["beatmapSets"][0]["files"][0]["y"] = "z";
  page["skins"][0]["z"] = 1.5;
  auto read = read_scan_result(page.dump());
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->snapshotFingerprint);
  EXPECT_EQ(read->beatmapSets[0].audioFile, "");
  EXPECT_EQ(read->beatmapSets[0].difficulties[0].filename, "");
}

TEST(CompanionReplies, RefusesMalformedScanPages) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> fragments;  // each must appear in the message
  };
  // Removes one member at the end of a path and returns the text. The value is a copy, so the
  // shared page stays whole for the next case.
  auto without = [](json value, const std::vector<std::string>& path, const std::string& key) {
    json* at = &value;
    // A step such as "#0" is an array index and any other step a key: "beatmapSets", "#0" leads to
    // the first set. A mistyped key would create a null member here, and erase would then throw.
    for (const auto& p : path) at = p.front() == '#' ? &(*at)[std::stoul(p.substr(1))] : &(*at)[p];
    at->erase(key);
    return value.dump();
  };
  auto with = [](json value, const std::string& key, json member) {
    value[key] = std::move(member);
    return value.dump();
  };
  const json page = page_json();
  // An empty fragment list checks the refusal alone. The text with two `id` members is written by
  // hand because a json object cannot hold a key twice. For the deep case, substr(1) drops the
  // page's opening brace so its members follow the deep one; that member is undeclared, yet its
  // depth still makes the page fail.
  const std::vector<Case> cases{
      {"missing offset", without(page, {}, "offset"), {"missing field `offset`"}},
      {"missing ok names ok first", R"({"limit": 1})", {"missing field `ok`"}},
      {"set without dateAdded",
       without(page, {"beatmapSets", "#0"}, "dateAdded"),
       {"`beatmapSets`", "missing field `dateAdded`"}},
      {"difficulty without hash",
       without(page, {"beatmapSets", "#0", "difficulties", "#0"}, "hash"),
       {"missing field `hash`"}},
      {"file without storagePath",
       without(page, {"beatmapSets", "#0", "files", "#0"}, "storagePath"),
       {"missing field `storagePath`"}},
      {"skin without fileCount",
       without(page, {"skins", "#0"}, "fileCount"),
       {"missing field `fileCount`"}},
      {"duplicate deep inside",
       R"({"ok": true, "offset": 0, "limit": 1, "skins": [{"id": "a", "id": "b"}]})",
       {"duplicate", "`id`"}},
      {"null in a defaulted member", with(page, "totalSets", nullptr), {"`totalSets`"}},
      {"negative count", with(page, "totalSkins", -1), {"`totalSkins`"}},
      {"fractional count", with(page, "offset", 1.5), {"`offset`"}},
      {"boolean as text", with(page, "ok", "true"), {"`ok`"}},
      {"record of the wrong kind",
       with(page, "beatmapSets", json::array({"x"})),
       {"struct LazerBeatmapSet"}},
      {"page of the wrong kind", "[1]", {"struct LazerScanResult"}},
      {"text after the value", page.dump() + " x", {}},
      {"nested too deeply",
       "{\"deep\":" + test::deep_json_text() + "," + page.dump().substr(1),
       {"nested too deeply"}},
      {"empty output", "", {}},
  };
  for (const auto& c : cases) {
    auto read = read_scan_result(c.text);
    // The message can be read only from a failed result, so a page that is accepted by mistake has
    // to end the test here.
    ASSERT_FALSE(read) << c.name;
    // Fragments are searched for, not the whole text, so the wording around the named member may
    // change.
    for (const auto& f : c.fragments)
      EXPECT_NE(read.error().message().find(f), std::string::npos)
          << c.name << ": " << read.error();
  }
}

TEST(CompanionReplies, SetInfoReply) {
  auto with_set = read_set_info_response(json{{"ok", true}, {"beatmapSet", set_json()}}.dump());
  ASSERT_TRUE(with_set) << with_set.error();
  EXPECT_EQ(with_set->beatmapSet->title, "Title");
  // Null in either optional member reads as absent, and the reply as a whole is still accepted.
  auto null_set = read_set_info_response(R"({"ok": true, "beatmapSet": null, "error": null})");
  ASSERT_TRUE(null_set);
  EXPECT_FALSE(null_set->beatmapSet);
  EXPECT_FALSE(null_set->error);
  // A value that is neither null nor an object is an error, not an absent set, and the message
  // names the inner record. When the whole reply has the wrong kind, as with "7" below, the outer
  // record is named.
  auto bad = read_set_info_response(R"({"ok": true, "beatmapSet": 3})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("struct LazerBeatmapSet"), std::string::npos);
  EXPECT_NE(read_set_info_response("7").error().message().find("struct SetInfoResponse"),
            std::string::npos);
}

TEST(CompanionReplies, HealthReportReadAndWrittenWithEveryKey) {
  auto minimal = read_health_report(R"({"ok": true, "warnings": ["future"]})");
  ASSERT_TRUE(minimal) << minimal.error();
  // ordered_json keeps the order in which keys were added, where plain json would sort them by
  // name. The key list below depends on that.
  const ordered_json out = to_json(*minimal);
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) {
    keys.push_back(key);
    // Only ok was given a value. Every other key has to be written all the same, as null, so a
    // reader of the output finds the full set of keys each time.
    if (key != "ok") {
      EXPECT_TRUE(value.is_null()) << key;
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "path", "code", "error", "package",
                                            "schemaVersion", "configuredSchemaVersion",
                                            "actualSchemaVersion", "compatibilityState",
                                            "beatmapSetCount", "difficultyCount", "skinCount",
                                            "collectionCount", "isReadOnly", "lockPresent"}));

  // A null count reads as absent and does not turn into 0, which would claim an empty library.
  auto full = read_health_report(R"({"ok": false, "code": "UNSUPPORTED_SCHEMA_VERSION",
      "schemaVersion": 51, "beatmapSetCount": null, "skinCount": 4, "isReadOnly": true})");
  ASSERT_TRUE(full) << full.error();
  // Comparing an optional with a value also fails when the optional is empty, so no separate check
  // for presence is needed.
  EXPECT_EQ(full->code, "UNSUPPORTED_SCHEMA_VERSION");
  EXPECT_EQ(full->schemaVersion, 51u);
  EXPECT_FALSE(full->beatmapSetCount);
  EXPECT_EQ(to_json(*full)["skinCount"], 4);
  EXPECT_EQ(to_json(*full)["isReadOnly"], true);

  // In turn: ok missing, ok null, a negative count, a fractional count, text in place of a
  // boolean, and a repeated key. The counts may be absent or null, but a value that is present has
  // to be a whole number from 0 up.
  for (const char* bad :
       {R"({"path": "/x"})", R"({"ok": null})", R"({"ok": true, "beatmapSetCount": -1})",
        R"({"ok": true, "skinCount": 1.5})", R"({"ok": true, "lockPresent": "no"})",
        R"({"ok": true, "ok": true})"}) {
    EXPECT_FALSE(read_health_report(bad)) << bad;
  }
  EXPECT_NE(read_health_report("{}").error().message().find("missing field `ok`"),
            std::string::npos);
}

TEST(CompanionReplies, CollectionsPage) {
  auto page = read_collections_response(
      R"({"ok": true, "offset": 0, "limit": 100, "collections": [
          {"name": "fav", "beatmapCount": 2, "beatmapHashes": ["a", "b"], "colour": 1}]})");
  ASSERT_TRUE(page) << page.error();
  // The total is missing from the reply and defaults to 0 although one collection is listed; it is
  // not derived from the list.
  EXPECT_EQ(page->totalCollections, 0u);
  ASSERT_EQ(page->collections.size(), 1u);
  // Comparing the written text fixes the key order as well as the values, and shows that the
  // undeclared colour is not carried through.
  EXPECT_EQ(to_json(page->collections[0]).dump(),
            R"({"name":"fav","beatmapCount":2,"beatmapHashes":["a","b"]})");
  // The first reply reports an error but has none of the page's members, so it cannot be read as a
  // page. The others lack the hashes, hold a number among them, or give null where the list has to
  // be.
  for (
      const char* bad :
      {R"({"ok": false, "error": "x"})",
       R"({"ok": true, "offset": 0, "limit": 1, "collections": [{"name": "a", "beatmapCount": 1}]})",
       R"({"ok": true, "offset": 0, "limit": 1, "collections": [{"name": "a", "beatmapCount": 1, "beatmapHashes": [1]}]})",
       R"({"ok": true, "offset": 0, "limit": 1, "collections": null})"}) {
    EXPECT_FALSE(read_collections_response(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarn::lazer_library
