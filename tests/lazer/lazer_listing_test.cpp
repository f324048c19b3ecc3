/*
 * Checks the functions that ask the companion for sets, skins, collections, set details and
 * health, and that turn its JSON into typed results. A fake companion is given replies by verb,
 * the function is called, and both its result and the logged arguments are compared. The runner
 * judges the exit first, then the JSON is parsed, then its ok flag is looked at; which step fails
 * decides the wording of the error. Collections differ in that one call fetches several pages,
 * carrying the offset and the snapshot fingerprint from page to page.
 */
#include "quarn/lazer/lazer_listing.hpp"

#include <gtest/gtest.h>

#include "fake_lazer.hpp"
#include "result_printing.hpp"

namespace quarn::lazer_library {
namespace {

using test::FakeCompanion;
using Args = std::vector<std::string>;

// An absolute folder reaches the companion as written, so the expected arguments can use the same
// text.
const std::string DATA = "/lazer/data";
// It has to be a well-formed id, because get_lazer_set_info refuses others before starting the
// companion.
const std::string SET_ID = "11111111-2222-4333-8444-555555555555";

// A small successful reply. The offset has to be present: a reply without it fails to parse.
json page(std::uint64_t offset) {
  return {{"ok", true}, {"offset", offset}, {"limit", 100}};
}

TEST(LazerListing, ScanArgumentsFollowTheGivenOptions) {
  struct Case {
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> fingerprint;
    Args expected_tail;
  };
  // An option left unset adds no argument, while one set to zero does: an offset of 0 gives
  // "--offset 0". The largest 64-bit value, 18446744073709551615, must be printed in full and
  // without a sign.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, std::nullopt, {}},
      {0, std::nullopt, std::nullopt, {"--offset", "0"}},
      {std::nullopt, 100, std::nullopt, {"--limit", "100"}},
      {200, 100, "", {"--offset", "200", "--limit", "100", "--snapshot-fingerprint", ""}},
      {18446744073709551615u,
       0,
       "fp 1",
       {"--offset", "18446744073709551615", "--limit", "0", "--snapshot-fingerprint", "fp 1"}},
  };
  // Sets and skins share one verb and differ just in the entity argument, so the same table serves
  // both.
  for (const char* entity : {"sets", "skins"}) {
    for (const auto& c : cases) {
      FakeCompanion fake;
      fake.reply("scan", page(0));
      // The entity is a char pointer; making it a string compares the text instead of the
      // addresses.
      auto result = std::string(entity) == "sets"
                        ? scan_lazer_library(DATA, c.offset, c.limit, c.fingerprint)
                        : scan_lazer_skins(DATA, c.offset, c.limit, c.fingerprint);
      ASSERT_TRUE(result) << result.error();
      Args expected{"scan", DATA, "--entity", entity};
      expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
      EXPECT_EQ(fake.calls().at(0).args, expected);
    }
  }
}

TEST(LazerListing, ScanReturnsThePageWhole) {
  FakeCompanion fake;
  json reply = page(0);
  // The reply mixes a count of sets with a list of skins, and both must survive in the one result
  // type that the two scans share.
  reply["totalSets"] = 1;
  reply["skins"] = json::array(
      {{{"id", "s"}, {"name", "n"}, {"creator", "c"}, {"fileCount", 0}, {"files", json::array()}}});
  fake.reply("scan", reply);
  auto result = scan_lazer_library(DATA, 0, 100, std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->totalSets, 1u);
  EXPECT_EQ(result->skins.size(), 1u);
}

// The first page of sets or skins, the companion answering by the rule.
Result<LazerScanResult> first_page_answered(bool skins, json rule) {
  FakeCompanion fake;
  // The rule is taken by value so that the verb can be added without changing the caller's table.
  rule["verb"] = "scan";
  fake.reply(rule);
  return skins ? scan_lazer_skins(DATA, 0, 100, std::nullopt)
               : scan_lazer_library(DATA, 0, 100, std::nullopt);
}

TEST(LazerListing, ScanFailureTellingOfAChangedLibraryHasTheDriftKind) {
  struct Case {
    bool skins;
    json rule;
    ErrorKind kind;
  };
  // The sign of a changed library may sit in the error of a reply, in standard error after a
  // failed exit, or in output that is not JSON. The match depends on case: "drifted" counts, but
  // "Drifted" stays an ordinary failure.
  const std::vector<Case> cases{
      {false,
       {{"stdout", R"({"ok": false, "offset": 0, "limit": 100, "error": "SNAPSHOT_DRIFT"})"}},
       ErrorKind::drifted},
      {true, {{"stderr", "library drifted under us"}, {"exit", 3}}, ErrorKind::drifted},
      {false, {{"stdout", "not json, snapshot drifted"}}, ErrorKind::drifted},
      {false,
       {{"stdout", R"({"ok": false, "offset": 0, "limit": 100, "error": "Drifted"})"}},
       ErrorKind::failed},
      {true, {{"stderr", "disk on fire"}, {"exit", 3}}, ErrorKind::failed},
  };
  for (const auto& c : cases) {
    auto result = first_page_answered(c.skins, c.rule);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind) << result.error();
  }
}

TEST(LazerListing, ScanFailuresQuoteTheRawOutput) {
  // Quoted output is limited to 256 bytes. The two-byte character here takes bytes 256 and 257, so
  // the cut steps back and keeps just the 255 letters.
  const std::string long_junk = std::string(255, 'j') + "\xC3\xA9" + "tail";
  struct Case {
    bool skins;
    json rule;
    std::string expected;
  };
  // The reply with exit code 5 still gives the ok=false message, because the runner passes such
  // output through and the exit code is not mentioned.
  const std::vector<Case> cases{
      {false,
       {{"stdout", R"({"ok": false, "offset": 0, "limit": 100, "error": "SNAPSHOT_DRIFT"})"}},
       R"(RirarEvovorozi scan returned ok=false; raw output: {"ok": false, "offset": 0, "limit": 100, "error": "SNAPSHOT_DRIFT"})"},
      {true,
       {{"stdout", R"({"ok":false,"offset":0,"limit":1})"}, {"exit", 5}},
       R"(RirarEvovorozi scan skins returned ok=false; raw output: {"ok":false,"offset":0,"limit":1})"},
      {false, {{"stdout", ""}}, ""},
      {false, {{"stdout", long_junk}}, std::string(255, 'j')},
  };
  for (const auto& c : cases) {
    auto result = first_page_answered(c.skins, c.rule);
    ASSERT_FALSE(result);
    // An expected text that starts with the program's name is the whole message. The others give
    // just the quoted tail, since the middle of a parse error is the JSON parser's own wording.
    if (c.expected.starts_with("RirarEvovorozi")) {
      EXPECT_EQ(result.error(), c.expected);
    } else {
      EXPECT_TRUE(result.error().message().starts_with("Failed to parse scan result: "))
          << result.error();
      EXPECT_TRUE(result.error().message().ends_with("; raw output: " + c.expected))
          << result.error();
    }
  }
  // A failure reply read before it is judged: without offset it is a parse failure.
  FakeCompanion fake;
  fake.reply("scan", R"({"ok": false, "error": "x"})", 2);
  auto skins = scan_lazer_skins(DATA, 0, 100, std::nullopt);
  ASSERT_FALSE(skins);
  // The skin scan has its own wording for parse failures, and the name of the missing field is
  // part of it.
  EXPECT_TRUE(skins.error().message().starts_with(
      "Failed to parse skin scan result: missing field `offset`"))
      << skins.error();
  EXPECT_TRUE(skins.error().message().ends_with(R"(; raw output: {"ok": false, "error": "x"})"));
}

// The ok flag decides first: with ok true an error text is ignored, and with ok false a set that
// came along is ignored.
TEST(LazerListing, SetInfoJudgement) {
  const json set = {{"id", SET_ID},          {"onlineId", 1},
                    {"title", "T"},          {"titleUnicode", "T"},
                    {"artist", "A"},         {"artistUnicode", "A"},
                    {"creator", "C"},        {"tags", ""},
                    {"dateAdded", 5},        {"difficulties", json::array()},
                    {"files", json::array()}};
  struct Case {
    json reply;
    int exit;
    Result<std::string> expected_title;
  };
  // A null set and a missing one both mean "not found", although the companion reported success. A
  // failure without an error text gets a fixed message, and exit code 9 does not hide the "locked"
  // text.
  const std::vector<Case> cases{
      {{{"ok", true}, {"beatmapSet", set}, {"error", "ignored"}}, 0, "T"},
      {{{"ok", true}, {"beatmapSet", nullptr}}, 0, fail("Beatmap set " + SET_ID + " not found")},
      {{{"ok", true}}, 0, fail("Beatmap set " + SET_ID + " not found")},
      {{{"ok", false}, {"error", ""}, {"beatmapSet", set}}, 0, fail("")},
      {{{"ok", false}, {"error", "locked"}}, 9, fail("locked")},
      {{{"ok", false}}, 1, fail("Failed to get set info")},
  };
  for (const auto& c : cases) {
    FakeCompanion fake;
    fake.reply("set-info", c.reply, c.exit);
    auto got = get_lazer_set_info(DATA, SET_ID);
    // Reduces the set to its title, so that successes and errors can be compared with the one
    // expected value.
    const Result<std::string> title =
        got ? Result<std::string>(got->title) : Result<std::string>(fail(got.error()));
    EXPECT_EQ(title, c.expected_title) << c.reply.dump();
    EXPECT_EQ(fake.calls().at(0).args, (Args{"set-info", DATA, SET_ID}));
  }
  FakeCompanion fake;
  fake.reply("set-info", "oops");
  auto parse = get_lazer_set_info(DATA, SET_ID);
  ASSERT_FALSE(parse);
  EXPECT_TRUE(parse.error().message().starts_with("Failed to parse set-info response: "));
  EXPECT_TRUE(parse.error().message().ends_with("; raw output: oops"));
}

TEST(LazerListing, OnlyIdsAndAbsoluteFoldersReachTheCompanion) {
  FakeCompanion fake;
  fake.reply("set-info", R"({"ok": true})");
  // The first would read as an option, and the third is one digit short, with 11 instead of 12 in
  // its last group.
  for (const char* id : {"--help", "", "11111111-2222-4333-8444-55555555555", "not-a-uuid"}) {
    auto refused = get_lazer_set_info(DATA, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string("Invalid lazer beatmap set id: ") + id);
  }
  const std::filesystem::path not_utf8(std::string("/lazer/\xFF"));
  EXPECT_FALSE(check_health(not_utf8));
  EXPECT_FALSE(scan_lazer_library(not_utf8, 0, 100, std::nullopt));
  EXPECT_FALSE(scan_lazer_collections(not_utf8));
  // An empty log shows that the refusals came before any process was started, not from the
  // companion's answer.
  EXPECT_TRUE(fake.calls().empty());

  fake.reply("health", R"({"ok": true})");
  // This must succeed before the next line reads the log; as the log was empty until now, the call
  // at index 0 is this one.
  ASSERT_TRUE(check_health("--entity"));
  EXPECT_EQ(fake.calls().at(0).args.at(1), (std::filesystem::current_path() / "--entity").string());
}

TEST(LazerListing, HealthCheck) {
  {
    FakeCompanion fake;
    // An unhealthy library is still a report: exit code 3 with ok false is returned as a value,
    // and the caller reads the code field.
    fake.reply("health", R"({"ok": false, "code": "UNSUPPORTED_SCHEMA_VERSION"})", 3);
    auto report = check_health(DATA);
    ASSERT_TRUE(report) << report.error();
    EXPECT_FALSE(report->ok);
    EXPECT_EQ(report->code, "UNSUPPORTED_SCHEMA_VERSION");
    EXPECT_EQ(fake.calls().at(0).args, (Args{"health", DATA}));
  }
  {
    FakeCompanion fake;
    // With ok true the same exit code is an error, since the reply and the exit contradict each
    // other.
    fake.reply(
        json{{"verb", "health"}, {"stdout", R"({"ok": true})"}, {"stderr", "x"}, {"exit", 3}});
    EXPECT_EQ(check_health(DATA).error(), "RirarEvovorozi failed (exit code: 3): x");
  }
  {
    FakeCompanion fake;
    // 300 letters exceed the 256-byte quoting limit, so the message ends with 256 of them.
    const std::string junk(300, 'z');
    fake.reply("health", junk);
    auto report = check_health(DATA);
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().message().starts_with("Failed to parse health report: "));
    EXPECT_TRUE(report.error().message().ends_with("; raw output: " + std::string(256, 'z')));
  }
  {
    FakeCompanion fake;
    // The ok field has no default: valid JSON without it counts as a parse failure, not as an
    // unhealthy report.
    fake.reply("health", R"({"path": "/x"})");
    EXPECT_TRUE(check_health(DATA).error().message().starts_with(
        "Failed to parse health report: missing field `ok`; raw output: {\"path\""));
  }
}

// A collections companion serving `total` collections, `per_page` at a time.
void serve_collections(FakeCompanion& fake, std::uint64_t total, std::uint64_t per_page,
                       const std::function<json(std::uint64_t offset)>& total_at = nullptr) {
  // Queues one reply per page, chosen by the requested offset. A total of 250 at 100 per page
  // gives offsets 0, 100 and 200; a request for another offset has no reply here. A total of 0
  // queues nothing.
  for (std::uint64_t offset = 0; offset < total; offset += per_page) {
    json list = json::array();
    // The smaller bound shortens the last page, for example to 250 - 200 = 50 entries.
    for (std::uint64_t i = offset; i < std::min(total, offset + per_page); ++i) {
      list.push_back({{"name", "c" + std::to_string(i)},
                      {"beatmapCount", 1},
                      {"beatmapHashes", json::array({"h" + std::to_string(i)})}});
    }
    // Each page reports its own fingerprint, such as "fp@100", so a test can tell which one the
    // client sends back. A given total_at lets the total change between pages.
    fake.reply(json{{"verb", "collections"},
                    {"offset", offset},
                    {"stdout",
                     {{"ok", true},
                      {"totalCollections", total_at ? total_at(offset) : json(total)},
                      {"offset", offset},
                      {"limit", 100},
                      {"snapshotFingerprint", "fp@" + std::to_string(offset)},
                      {"collections", list}}}});
  }
}

TEST(LazerCollections, PagesUnderTheFirstFingerprint) {
  FakeCompanion fake;
  serve_collections(fake, 250, 100);
  auto all = scan_lazer_collections(DATA);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 250u);
  EXPECT_EQ(all->front().name, "c0");
  EXPECT_EQ(all->back().beatmapHashes, (std::vector<std::string>{"h249"}));
  const auto calls = fake.calls();
  // 250 collections at 100 per request take three calls; once the total is reached no further page
  // is asked for.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (Args{"collections", DATA, "--offset", "0", "--limit", "100"}));
  // The later calls carry "fp@0" although the second page answered with "fp@100": the first
  // fingerprint is kept for the whole listing.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(calls[i].args, (Args{"collections", DATA, "--offset", std::to_string(i * 100),
                                   "--limit", "100", "--snapshot-fingerprint", "fp@0"}));
  }
}

TEST(LazerCollections, AdvancesByWhatArrived) {
  FakeCompanion fake;
  // The companion sends 60 entries where 100 were asked for. The pages hold 60, 60 and 10, and the
  // next offset has to be the number received so far; stepping by the limit would jump to 100 and
  // skip 40 entries.
  serve_collections(fake, 130, 60);
  auto all = scan_lazer_collections(DATA);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 130u);
  std::vector<std::string> offsets;
  for (const auto& call : fake.calls()) offsets.push_back(call.args.at(3));
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", "60", "120"}));
  // A short page does not change the limit that later calls ask for.
  EXPECT_EQ(fake.calls().at(2).args.at(5), "100");
}

TEST(LazerCollections, FingerprintFirstSeenOnALaterPage) {
  FakeCompanion fake;
  auto entry = [](int i) {
    return json{{"name", std::to_string(i)}, {"beatmapCount", 0}, {"beatmapHashes", json::array()}};
  };
  fake.reply(json{{"verb", "collections"},
                  {"offset", 0},
                  {"stdout",
                   {{"ok", true},
                    {"totalCollections", 3},
                    {"offset", 0},
                    {"limit", 100},
                    {"collections", {entry(0)}}}}});
  // The first page had no fingerprint, so this one is asked for without any and supplies the first
  // to be remembered.
  fake.reply(json{{"verb", "collections"},
                  {"offset", 1},
                  {"stdout",
                   {{"ok", true},
                    {"totalCollections", 3},
                    {"offset", 1},
                    {"limit", 100},
                    {"snapshotFingerprint", "second"},
                    {"collections", {entry(1)}}}}});
  // This reply is tied to the fingerprint "second", so the third page arrives just when the client
  // has begun to send it. The "third" in its answer comes too late to matter.
  fake.reply(json{{"verb", "collections"},
                  {"offset", 2},
                  {"fingerprint", "second"},
                  {"stdout",
                   {{"ok", true},
                    {"totalCollections", 3},
                    {"offset", 2},
                    {"limit", 100},
                    {"snapshotFingerprint", "third"},
                    {"collections", {entry(2)}}}}});
  auto all = scan_lazer_collections(DATA);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 3u);
  // Six arguments are the verb, the folder, and the offset and limit with their values, which
  // leaves no room for a fingerprint.
  EXPECT_EQ(fake.calls().at(1).args.size(), 6u);
}

// A listing is all or nothing: when a later page fails or disagrees, the entries already fetched
// are not returned.
TEST(LazerCollections, FailuresEndTheListing) {
  struct Case {
    const char* name;
    std::function<void(FakeCompanion&)> serve;
    std::string expected;
  };
  // A case whose expected text is empty stands for success; the others give the full error
  // message.
  const std::vector<Case> cases{
      {"empty installation",
       [](FakeCompanion& f) {
         f.reply(
             "collections",
             R"({"ok": true, "totalCollections": 0, "offset": 0, "limit": 100, "collections": []})");
       },
       ""},
      {"drift",
       [](FakeCompanion& f) {
         // Every page's total is compared with that of the first page, so 251 at offset 100 ends
         // the listing even though the page itself is valid.
         serve_collections(f, 250, 100,
                           [](std::uint64_t offset) { return offset == 0 ? 250 : 251; });
       },
       "Collection count drifted during pagination: expected 250, got 251"},
      {"empty page before the total",
       [](FakeCompanion& f) {
         // An empty page must end the loop: the offset would stay at 0 and the same request would
         // repeat.
         f.reply(
             "collections",
             R"({"ok": true, "totalCollections": 5, "offset": 0, "limit": 100, "collections": []})");
       },
       "Incomplete collections scan: fetched 0 collections, expected total 5"},
      {"collections without a total",
       [](FakeCompanion& f) {
         // A missing total counts as 0, so the single entry that arrived does not match it and is
         // reported instead of being accepted.
         f.reply(
             "collections",
             R"({"ok": true, "offset": 0, "limit": 100, "collections": [{"name": "a", "beatmapCount": 0, "beatmapHashes": []}]})");
       },
       "Incomplete collections scan: fetched 1 collections, expected total 0"},
      {"failure reply",
       [](FakeCompanion& f) {
         // Despite exit code 1 the error text comes from the reply itself, because the runner
         // passes on output with ok false.
         f.reply("collections",
                 R"({"ok": false, "offset": 0, "limit": 100, "error": "realm locked"})", 1);
       },
       "realm locked"},
      {"failure reply without text",
       [](FakeCompanion& f) {
         f.reply("collections", R"({"ok": false, "offset": 0, "limit": 100})");
       },
       "Failed to query collections"},
      {"failure reply without offset",
       [](FakeCompanion& f) { f.reply("collections", R"({"ok": false, "error": "x"})", 1); },
       R"(Failed to parse collections response: missing field `offset`; raw output: {"ok": false, "error": "x"})"},
  };
  for (const auto& c : cases) {
    FakeCompanion fake;
    c.serve(fake);
    auto all = scan_lazer_collections(DATA);
    if (c.expected.empty()) {
      ASSERT_TRUE(all) << c.name << ": " << all.error();
      EXPECT_TRUE(all->empty());
      // A total of 0 is already met by the first page, so no second request follows.
      EXPECT_EQ(fake.calls().size(), 1u);
    } else {
      ASSERT_FALSE(all) << c.name;
      EXPECT_EQ(all.error(), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace quarn::lazer_library
