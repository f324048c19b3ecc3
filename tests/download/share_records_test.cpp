/*
 * Checks the records and rules that stand between a share service's reply and a download, without
 * any network or files. JSON text is first parsed into a lookup or a list of grants, under a size
 * cap and with strict types. The lookup's items are then held to content limits, the grants are
 * compared with the user's selection and with the manifest, and the difficulty selection is
 * checked against both. Most tests are tables: each row changes little from an accepted value and
 * names the exact message or result expected, so the order of the checks is tested too.
 */
#include <gtest/gtest.h>

#include "quarn/download/share_records.hpp"

namespace quarn::share_download {
namespace {

// Three distinct digests of valid form, 64 lower-case hexadecimal digits. They are not the hash of
// any content, since nothing here reads a file.
const std::string A = std::string(64, 'a');
const std::string B = std::string(64, 'b');
const std::string C = std::string(64, 'c');

// The title takes the digest's first digit, so the item for A is "Song a". The manifest test
// relies on that when it offers "song a" as a title that must not match.
ShareItem beatmap(const std::string& sha, std::vector<ShareDifficulty> difficulties = {}) {
  return {sha, "beatmap", 1000, "Song " + sha.substr(0, 1), std::move(difficulties)};
}

ShareLookup manifest_of(std::vector<ShareItem> items) {
  return {"code", "Share", "2030-01-01T00:00:00Z", std::move(items)};
}

// Copies every field the item has and adds a download address, so an unchanged grant agrees with
// its item and a test can alter one field at a time.
ShareItemGrant grant_for(const ShareItem& item) {
  return {item.sha256, item.content_type, item.file_size,
          item.title,  item.difficulties, "https://bucket.storage.example/x"};
}

TEST(ShareChecks, CodesPathsLimitsAndSegments) {
  EXPECT_TRUE(valid_share_code(std::string(32, 'F')));
  EXPECT_TRUE(valid_share_code("0123456789abcdefABCDEF0123456789"));
  // One digit short, one too many, the right length with a letter beyond f, the right length with
  // a space, and empty: length and alphabet are each tested alone.
  for (const std::string& bad : std::vector<std::string>{std::string(31, 'a'), std::string(33, 'a'),
                                                         std::string(31, 'a') + "g",
                                                         std::string(31, 'a') + " ", std::string()})
    EXPECT_FALSE(valid_share_code(bad)) << bad;

  // The longest accepted path is 512 bytes: 508 letters and the four of ".osu". The refused list
  // below ends with 509 letters, which makes 513. The extension may be in either case, and
  // non-ASCII text is allowed.
  for (const std::string& good : std::vector<std::string>{
           "Songs/a.osu", "x.OSU", "a b/c:d/\xd8\xb3.osu", std::string(508, 'a') + ".osu"})
    EXPECT_TRUE(valid_difficulty_path(good)) << good;
  // Refused are absolute paths, backslashes, empty segments, "." and ".." segments, a trailing
  // slash and other extensions. In ".osu/a" the extension is present but not at the end.
  for (const std::string& bad : std::vector<std::string>{
           "/a.osu", "a\\b.osu", "a//b.osu", "a/./b.osu", "../a.osu", "a/../b.osu", "a.osu/",
           "a.txt", "", ".osu/a", std::string(509, 'a') + ".osu"})
    EXPECT_FALSE(valid_difficulty_path(bad)) << bad;

  // The limits are 150 and 250 times 1,048,576 bytes. Type names are matched exactly, so another
  // letter case is an unsupported type.
  EXPECT_EQ(limit("skin"), 157'286'400u);
  EXPECT_EQ(limit("beatmap"), 262'144'000u);
  for (const char* bad : {"Beatmap", "SKIN", "", "osz"})
    EXPECT_EQ(limit(bad), Result<std::uint64_t>(fail("Unsupported share item type"))) << bad;

  EXPECT_EQ(urlencoding_path_segment("azAZ09-_"), "azAZ09-_");
  // Everything but letters, digits, "-" and "_" is escaped byte by byte, even "." and "~". The
  // accented letter is two bytes in UTF-8 and so becomes two escapes.
  EXPECT_EQ(urlencoding_path_segment(". ~/%\n\xc3\xa9"), "%2E%20%7E%2F%25%0A%C3%A9");
}

// Reading is lenient about what is extra and about optional parts: unknown keys are ignored at
// each level, an absent or null md5 means none, and absent difficulties mean an empty list. The
// digest keeps its upper case here; comparing without regard to case is left to later checks.
TEST(ShareRecords, ReadAndWriteALookup) {
  const std::string reply =
      R"({"share_code":"SERVICE","title":"Share","expires_at":"soon",)"
      R"("extra":{"x":[1]},"items":[)"
      R"({"sha256":")" +
      std::string(64, 'A') +
      R"(","content_type":"beatmap","file_size":5,"title":"T","unknown":null,)"
      R"("difficulties":[{"path":"a.osu","version":"Hard","md5":"m"},)"
      R"({"path":"b.osu","version":"Easy","more":1},{"path":"c.osu","version":"X","md5":null}]},)"
      R"({"sha256":")" +
      B + R"(","content_type":"skin","file_size":7,"title":"S"}]})";
  const auto lookup = deserialize_bounded_json<ShareLookup>(reply);
  ASSERT_TRUE(lookup) << lookup.error();
  const ShareLookup expected{
      "SERVICE",
      "Share",
      "soon",
      {{std::string(64, 'A'),
        "beatmap",
        5,
        "T",
        {{"a.osu", "Hard", "m"}, {"b.osu", "Easy", std::nullopt}, {"c.osu", "X", std::nullopt}}},
       {B, "skin", 7, "S", {}}}};
  EXPECT_EQ(*lookup, expected);
  // Writing is more regular than reading: a missing md5 is written as null and a skin gets an
  // empty difficulties list, though neither was in the reply.
  EXPECT_EQ(
      to_json(*lookup).dump(),
      R"({"share_code":"SERVICE","title":"Share","expires_at":"soon","items":[)"
      R"({"sha256":")" +
          std::string(64, 'A') +
          R"(","content_type":"beatmap","file_size":5,"title":"T","difficulties":[)"
          R"({"path":"a.osu","version":"Hard","md5":"m"},{"path":"b.osu","version":"Easy","md5":null},)"
          R"({"path":"c.osu","version":"X","md5":null}]},)"
          R"({"sha256":")" +
          B + R"(","content_type":"skin","file_size":7,"title":"S","difficulties":[]}]})");
  // An empty pin is still sent as a key, and the digests go out in the case they were given.
  EXPECT_EQ(to_json(GrantRequest{"", {"AB", "cd"}}).dump(), R"({"pin":"","items":["AB","cd"]})");
}

TEST(ShareRecords, RefusedReplies) {
  const std::string item = R"({"sha256":"x","content_type":"beatmap","file_size":1,"title":"T"})";
  // Wraps one item in an otherwise valid lookup, so that a refusal can only come from the item or
  // from what is appended after the closing brace.
  const auto with_item = [](const std::string& i) {
    return R"({"share_code":"c","title":"t","expires_at":"e","items":[)" + i + "]}";
  };
  // The rows cover a missing key, wrong number forms, null in place of a list, repeated keys, text
  // after the object, a top level that is not an object, and an empty reply. All give the same
  // message, so a caller cannot tell them apart by it.
  for (
      const std::string& bad : std::vector<std::string>{
          std::string(R"({"share_code":"c","expires_at":"e","items":[]})"),  // no title
          with_item(R"({"sha256":"x","content_type":"beatmap","file_size":"1","title":"T"})"),
          with_item(R"({"sha256":"x","content_type":"beatmap","file_size":-1,"title":"T"})"),
          with_item(R"({"sha256":"x","content_type":"beatmap","file_size":1.5,"title":"T"})"),
          with_item(
              R"({"sha256":"x","content_type":"beatmap","file_size":1,"title":"T","difficulties":null})"),
          with_item(
              R"({"sha256":"x","content_type":"beatmap","file_size":1,"title":"T","difficulties":[{"path":"a.osu"}]})"),
          with_item(
              R"({"sha256":"x","content_type":"beatmap","file_size":1,"title":"T","difficulties":[{"path":"a.osu","version":"v","md5":5}]})"),
          with_item(
              R"({"sha256":"x","sha256":"y","content_type":"beatmap","file_size":1,"title":"T"})"),
          R"({"share_code":"c","title":"t","title":"u","expires_at":"e","items":[]})",
          R"({"share_code":"c","title":"t","expires_at":"e","items":null})",
          with_item(item) + " x",
          with_item(item) + "{}",
          "[]",
          "",
      }) {
    EXPECT_EQ(deserialize_bounded_json<ShareLookup>(bad),
              Result<ShareLookup>(fail("Share response was invalid")))
        << bad;
  }
  // Whitespace after the object is accepted, unlike the "x" and "{}" above.
  EXPECT_TRUE(deserialize_bounded_json<ShareLookup>(with_item(item) + " \n\t"));
  EXPECT_EQ(
      deserialize_bounded_json<DownloadGrantResponse>(
          R"({"items":[{"sha256":"x","content_type":"skin","file_size":1,"title":"T","download_url":7}]})"),
      Result<DownloadGrantResponse>(fail("Share response was invalid")));
  // A null download address is a valid reply and reads as no address, whereas the number 7 above
  // makes the whole reply invalid.
  const auto grants = deserialize_bounded_json<DownloadGrantResponse>(
      R"({"items":[{"sha256":"x","content_type":"skin","file_size":1,"title":"T","download_url":null},)"
      R"({"sha256":"y","content_type":"skin","file_size":1,"title":"T","download_url":"u"}]})");
  ASSERT_TRUE(grants) << grants.error();
  EXPECT_EQ(grants->items[0].download_url, std::nullopt);
  EXPECT_EQ(grants->items[1].download_url, "u");
}

TEST(ShareRecords, TheReplyCap) {
  const std::string head = R"({"share_code":"c","title":")";
  const std::string tail = R"(","expires_at":"e","items":[]})";
  // The title is padded so that the whole text is exactly at the cap of 2,097,152 bytes. The space
  // added below would be harmless by itself, so only the length can be the reason for that
  // refusal, which has its own message.
  const std::string exact =
      head + std::string(MAX_REPLY_BYTES - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), 2'097'152u);
  EXPECT_TRUE(deserialize_bounded_json<ShareLookup>(exact));
  EXPECT_EQ(deserialize_bounded_json<ShareLookup>(exact + " "),
            Result<ShareLookup>(fail("Share API response exceeded the allowed size")));
}

// The item checks, in their order: the first failing item, and within it the first failing
// check, gives the message.
TEST(ShareManifest, ItemChecks) {
  const std::string unsafe = "Share response exceeded content safety limits";
  const std::string unsupported = "Unsupported share item type";
  const std::string empty = "Share contains no downloadable items";
  // Starts from an accepted beatmap with one difficulty and applies a single change, so the change
  // alone explains the result.
  auto item = [](auto change) {
    ShareItem i = beatmap(A, {{"a.osu", "Hard", std::nullopt}});
    change(i);
    return i;
  };
  // One entry over the limit of 500, all with the same path. The row with 500 difficulties also
  // repeats a path and is accepted, so the repetition is not what gets this one refused.
  std::vector<ShareDifficulty> many(501, ShareDifficulty{"a.osu", "v", std::nullopt});
  struct Case {
    const char* what;
    std::vector<ShareItem> items;
    std::string message;  // empty: accepted
  };
  // The rows come in pairs around each limit: 500 and 501 items, 256 and 257 bytes of version, the
  // exact size limit and one byte more. Too many items gives the same message as none at all.
  const std::vector<Case> cases = {
      {"no items", {}, empty},
      {"501 items", std::vector<ShareItem>(501, beatmap(A)), empty},
      {"500 items", std::vector<ShareItem>(500, beatmap(A)), ""},
      {"upper-case digest", {item([](ShareItem& i) { i.sha256 = std::string(64, 'F'); })}, ""},
      {"63 digits", {item([](ShareItem& i) { i.sha256.pop_back(); })}, unsafe},
      {"not hexadecimal", {item([](ShareItem& i) { i.sha256[3] = 'g'; })}, unsafe},
      {"size 0", {item([](ShareItem& i) { i.file_size = 0; })}, unsafe},
      {"type case", {item([](ShareItem& i) { i.content_type = "Beatmap"; })}, unsupported},
      {"digest before type",
       {item([](ShareItem& i) {
         i.sha256 = "x";
         i.content_type = "Beatmap";
       })},
       unsafe},
      {"size 0 before type",
       {item([](ShareItem& i) {
         i.file_size = 0;
         i.content_type = "x";
       })},
       unsafe},
      {"type before size limit",
       {item([](ShareItem& i) {
         // This size is above the limit of either type, but the type is reported: the limit
         // depends on the type, so it cannot be looked up for an unknown one. A size of zero needs
         // no type and is refused earlier.
         i.file_size = 1'000'000'000;
         i.content_type = "x";
       })},
       unsupported},
      {"beatmap at its limit", {item([](ShareItem& i) { i.file_size = 262'144'000; })}, ""},
      {"beatmap above", {item([](ShareItem& i) { i.file_size = 262'144'001; })}, unsafe},
      {"skin at its limit", {{A, "skin", 157'286'400, "S", {}}}, ""},
      {"skin above", {{A, "skin", 157'286'401, "S", {}}}, unsafe},
      {"skin with a difficulty", {{A, "skin", 10, "S", {{"a.osu", "v", std::nullopt}}}}, unsafe},
      {"500 difficulties",
       {item([](ShareItem& i) {
         // The existing entry is kept and 499 copies are added behind it, which makes exactly 500.
         i.difficulties.resize(500, {"b.osu", "v", std::nullopt});
       })},
       ""},
      {"501 difficulties", {item([&](ShareItem& i) { i.difficulties = many; })}, unsafe},
      {"version of 256 bytes",
       {item([](ShareItem& i) { i.difficulties[0].version = std::string(256, 'v'); })},
       ""},
      {"version of 257 bytes",
       {item([](ShareItem& i) { i.difficulties[0].version = std::string(257, 'v'); })},
       unsafe},
      {"bad path", {item([](ShareItem& i) { i.difficulties[0].path = "../a.osu"; })}, unsafe},
      {"first failing item wins",
       {item([](ShareItem& i) { i.content_type = "x"; }),
        item([](ShareItem& i) { i.sha256 = "x"; })},
       unsupported},
      {"same digest twice", {beatmap(A), beatmap(A)}, ""},
  };
  for (const auto& c : cases) {
    const Status got = check_lookup_items(manifest_of(c.items));
    // Acceptance is tested separately so that an unexpected refusal prints its message.
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error();
    } else {
      EXPECT_EQ(got, Status(fail(c.message))) << c.what;
    }
  }
}

// Selected digests, the grants the service sent, and whether they match.
struct GrantCase {
  const char* what;
  std::vector<std::string> selected;
  std::vector<ShareItemGrant> grants;
  bool match;
};

// Only digests matter here, without regard to order or letter case. The counts must agree and the
// sets must be equal: A granted twice for A and B has the right count but lacks B.
TEST(ShareGrants, MatchTheSelection) {
  // Selected together with A, this is the same digest a second time, so two grants for two
  // different items cannot match it.
  const std::string upper_a(64, 'A');
  const auto g = [](const std::string& sha) { return grant_for(beatmap(sha)); };
  for (const auto& c : std::vector<GrantCase>{
           {"exact", {A, B}, {g(B), g(A)}, true},
           {"case on either side", {upper_a, B}, {g(A), g(std::string(64, 'B'))}, true},
           {"one fewer", {A, B}, {g(A)}, false},
           {"one more", {A}, {g(A), g(B)}, false},
           {"one repeated in place of another", {A, B}, {g(A), g(A)}, false},
           {"selected twice in two cases", {A, upper_a}, {g(A), g(B)}, false},
           {"another item", {A, B}, {g(A), g(C)}, false},
       }) {
    EXPECT_EQ(grants_match_selection(c.selected, c.grants), c.match) << c.what;
  }
}

TEST(ShareGrants, MatchTheManifest) {
  const ShareItem a = beatmap(A, {{"a.osu", "Hard", "m1"}, {"b.osu", "Easy", "m2"}});
  const ShareItem b{B, "skin", 77, "Skin", {}};
  const ShareLookup manifest = manifest_of({a, b});
  // Each use starts from a fresh, matching grant for item a, so changes do not carry over from row
  // to row.
  auto changed = [&](auto change) {
    ShareItemGrant grant = grant_for(a);
    change(grant);
    return grant;
  };
  for (const auto& c : std::vector<GrantCase>{
           {"as shown", {A, B}, {grant_for(a), grant_for(b)}, true},
           {"difficulties in another order",
            {A},
            {changed([](ShareItemGrant& g) { std::swap(g.difficulties[0], g.difficulties[1]); })},
            true},
           {"other md5 values",
            {A},
            {changed([](ShareItemGrant& g) {
              // One md5 is altered and the other removed, and the grant still matches: md5 values
              // take no part in the comparison, while path and version do.
              g.difficulties[0].md5 = "zz";
              g.difficulties[1].md5.reset();
            })},
            true},
           {"digest case",
            {std::string(64, 'A')},
            {changed([](ShareItemGrant& g) { g.sha256 = std::string(64, 'A'); })},
            true},
           {"title case", {A}, {changed([](ShareItemGrant& g) { g.title = "song a"; })}, false},
           {"one byte more", {A}, {changed([](ShareItemGrant& g) { g.file_size += 1; })}, false},
           {"type", {A}, {changed([](ShareItemGrant& g) { g.content_type = "skin"; })}, false},
           {"a difficulty fewer",
            {A},
            {changed([](ShareItemGrant& g) { g.difficulties.pop_back(); })},
            false},
           {"a version renamed",
            {A},
            {changed([](ShareItemGrant& g) { g.difficulties[0].version = "Insane"; })},
            false},
           {"not in the manifest", {C}, {grant_for(beatmap(C))}, false},
           {"not selected", {A}, {grant_for(b)}, false},
           {"granted twice", {A, B}, {grant_for(a), grant_for(a)}, false},
           {"selected twice", {A, A}, {grant_for(a), grant_for(a)}, false},
           {"fewer grants", {A, B}, {grant_for(a)}, false},
       }) {
    EXPECT_EQ(grants_match_manifest(c.selected, c.grants, manifest), c.match) << c.what;
  }
  // Of two manifest items with one digest, the later one is the reference.
  ShareItem later = a;
  // The two items differ in title only, so which grant is accepted shows which of them was used.
  later.title = "Later";
  EXPECT_FALSE(grants_match_manifest({A}, {grant_for(a)}, manifest_of({a, later})));
  EXPECT_TRUE(grants_match_manifest({A}, {grant_for(later)}, manifest_of({a, later})));
}

TEST(ShareGrants, DifficultySelection) {
  const ShareItem a =
      beatmap(A, {{"a.osu", "Hard", std::nullopt}, {"b.osu", "Easy", std::nullopt}});
  const ShareItem b{B, "skin", 77, "Skin", {}};
  const ShareLookup manifest = manifest_of({a, b});
  const std::string upper_a(64, 'A');
  const std::string unselected = "Difficulty selection included an unselected share item";
  const std::string absent = "Difficulty selection item is absent from the share manifest";
  const std::string beatmaps = "Difficulty selection must contain beatmap paths";
  const std::string mismatch = "Difficulty selection does not match the share manifest";
  struct Case {
    const char* what;
    std::vector<std::string> selected;
    DifficultySelection selection;
    std::string message;  // empty: accepted
  };
  // The row about key order has a wrong path under A and an unselected key starting with "f",
  // which sorts after A. The unselected key is still the one reported, so every key is checked
  // against the selection before any path is looked at.
  for (const auto& c : std::vector<Case>{
           {"empty", {A}, {}, ""},
           {"some paths", {A, B}, {{A, {"b.osu"}}}, ""},
           {"key in another case", {A}, {{upper_a, {"a.osu", "b.osu"}}}, ""},
           {"unselected item", {A}, {{B, {"x.osu"}}}, unselected},
           {"unselected wins whatever the key order",
            {A, C},
            {{A, {"missing.osu"}}, {"f" + A.substr(1), {"a.osu"}}},
            unselected},
           {"item the manifest lacks", {A, C}, {{C, {"a.osu"}}}, absent},
           {"skin", {B}, {{B, {"a.osu"}}}, beatmaps},
           {"no paths", {A}, {{A, {}}}, beatmaps},
           {"path twice", {A}, {{A, {"a.osu", "a.osu"}}}, mismatch},
           {"path case", {A}, {{A, {"A.osu"}}}, mismatch},
           {"unknown path", {A}, {{A, {"c.osu"}}}, mismatch},
           {"two keys differing in case", {A}, {{A, {"a.osu"}}, {upper_a, {"b.osu"}}}, mismatch},
       }) {
    const auto got = validate_difficulty_selection(c.selected, c.selection, manifest);
    // An empty message stands for acceptance. Below, an unexpected acceptance turns into an empty
    // string and so fails against the row's message.
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error();
    } else {
      EXPECT_EQ(got ? std::string() : got.error().message(), c.message) << c.what;
    }
  }
  // The result is keyed by the lower-case digest, where the download looks for it.
  const auto lowered = validate_difficulty_selection({upper_a}, {{upper_a, {"b.osu"}}}, manifest);
  ASSERT_TRUE(lowered);
  EXPECT_EQ(*lowered, (DifficultySelection{{A, {"b.osu"}}}));
}

}  // namespace
}  // namespace quarn::share_download
