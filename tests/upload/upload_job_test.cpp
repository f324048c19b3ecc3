/*
 * Checks the rules an upload job record keeps without the job store: the limits on its texts,
 * selection, digest and package size, whether it counts as a beatmap or a skin, whether its local
 * source is still there, and its JSON form. Three of the tests walk a table of cases and print the
 * case on failure. The selection test needs a FreshLibrary because it depends on real files and on
 * the lazer opt-in; the others build their values in memory.
 */
#include "quarn/upload/upload_job.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../library/fresh_library.hpp"
#include "quarn/library/lazer_opt_in.hpp"

namespace quarn::upload_jobs {
namespace {

namespace fs = std::filesystem;

TEST(UploadJobRecord, ValidateHoldsEveryLimit) {
  const std::string hex64(64, 'A');
  // 512 entries of 4096 bytes stand on both selection limits at once. too_many adds one short
  // entry, so nothing but the count of 513 can make it fail.
  const std::vector<std::string> max_list(512, std::string(4096, 'd'));
  std::vector<std::string> too_many = max_list;
  too_many.push_back("d");
  struct Case {
    const char* name;
    std::string account, source;
    std::vector<std::string> selected;
    std::string digest;
    std::uint64_t size;
    bool valid;
  };
  // Each refused row breaks one limit and keeps its other values valid. The digest may be empty or
  // 64 hexadecimal digits. The last two rows show that the smaller skin limit applies by the
  // source's text: ".osk" counts in any case, ":skin:" in lower case alone.
  const Case cases[] = {
      {"largest texts and list", std::string(256, 'a'), std::string(4096, 's'), max_list, hex64,
       MAX_PACKAGE, true},
      {"account too long", std::string(257, 'a'), "/s", {}, "", 0, false},
      {"empty account", "", "/s", {}, "", 0, false},
      {"empty source", "a", "", {}, "", 0, false},
      {"source too long", "a", std::string(4097, 's'), {}, "", 0, false},
      {"513 entries", "a", "/s", too_many, "", 0, false},
      {"empty entry", "a", "/s", {""}, "", 0, false},
      {"entry too long", "a", "/s", {std::string(4097, 'd')}, "", 0, false},
      {"63 digits", "a", "/s", {}, std::string(63, 'a'), 0, false},
      {"65 digits", "a", "/s", {}, std::string(65, 'a'), 0, false},
      {"not hexadecimal", "a", "/s", {}, std::string(63, 'a') + "g", 0, false},
      {"beatmap one byte too large", "a", "/s", {}, "", MAX_PACKAGE + 1, false},
      {"skin archive above the skin limit",
       "a",
       "/skins/X.OsK",
       {},
       "",
       MAX_SKIN_PACKAGE + 1,
       false},
      {"lazer skin above the skin limit",
       "a",
       "lazer:install:1:skin:x",
       {},
       "",
       MAX_SKIN_PACKAGE + 1,
       false},
      {"skin folder without a mark", "a", "/skins/Plain", {}, "", MAX_SKIN_PACKAGE + 1, true},
      {"mark in upper case", "a", "lazer:install:1:SKIN:x", {}, "", MAX_SKIN_PACKAGE + 1, true},
  };
  for (const auto& c : cases) {
    const auto got = validate(c.account, c.source, c.selected, c.digest, c.size);
    if (c.valid) {
      EXPECT_EQ(got, ok()) << c.name;
    } else {
      // The refusals share one message, so the error never tells which limit was broken.
      EXPECT_EQ(got, Status(fail(std::string(INVALID_JOB)))) << c.name;
    }
  }
}

TEST(UploadJobRecord, ShareKindTakesAnExactContentKindFirst) {
  struct Case {
    std::optional<std::string> kind;
    std::string source;
    ShareKind want;
  };
  // An exact "beatmap" or "skin" wins over the source. "Skin" is neither, so the source decides:
  // "/songs/1" gives a beatmap, "/skins/a.OSK" a skin.
  const Case cases[] = {
      {"beatmap", "/skins/a.osk", ShareKind::beatmap},
      {"skin", "/songs/1", ShareKind::skin},
      {"Skin", "/songs/1", ShareKind::beatmap},
      {"Skin", "/skins/a.OSK", ShareKind::skin},
      {std::nullopt, "lazer:install:1:skin:x", ShareKind::skin},
      {std::nullopt, "lazer:install:1:set:x", ShareKind::beatmap},
  };
  for (const auto& c : cases) {
    UploadJob job;
    job.source_ref = c.source;
    if (c.kind) job.metadata = upload::UploadMetadata{"", "", "", "", "", c.kind};
    EXPECT_EQ(job.share_kind(), c.want) << c.kind.value_or("-") << " " << c.source;
  }
  UploadJob lazer;
  lazer.source_ref = "lazer:install:1:set:x";
  EXPECT_TRUE(lazer.is_lazer());
  lazer.source_ref = "Lazer:install:1:set:x";
  EXPECT_FALSE(lazer.is_lazer());
}

TEST(UploadJobRecord, SelectionSourceMustStillExist) {
  test::FreshLibrary library;
  const fs::path folder = library.make_dir("1 Set");
  test::write_file(folder / "a.osu", "x");
  const std::string set = "lazer:install:77:set:11111111-2222-4333-8444-555555555555";
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> selected;
    bool opt_in;
    std::string message;  // empty: accepted
  };
  // Two rows pin the order of the checks. With the folder gone, the missing "/nowhere" is not
  // mentioned, so the source is looked at before the selection; "lazer:bad" while opted out
  // reports the opt-in, not the format.
  const Case cases[] = {
      {"stable folder and file", folder.string(), {(folder / "a.osu").string()}, false, ""},
      {"folder gone",
       (folder / "gone").string(),
       {"/nowhere"},
       false,
       "Selected local content is unavailable"},
      {"difficulty gone",
       folder.string(),
       {(folder / "a.osu").string(), "/nowhere.osu"},
       false,
       "Selected difficulty missing: '/nowhere.osu'"},
      {"lazer while opted out, even malformed",
       "lazer:bad",
       {},
       false,
       std::string(library::LAZER_DISABLED)},
      {"lazer malformed",
       "lazer:bad",
       {},
       true,
       "Invalid lazer source format (expected lazer:install:...): 'lazer:bad'"},
      {"lazer installation unknown", set, {}, true, "Lazer installation with ID 77 not found"},
  };
  for (const auto& c : cases) {
    // The opt-in lies outside the job and carries over from the case before, so it is set again
    // for each one.
    ASSERT_TRUE(library::set_lazer_opt_in(c.opt_in));
    UploadJob job;
    job.source_ref = c.source;
    job.selected_difficulties = c.selected;
    const auto got = job.validate_selection_source();
    if (c.message.empty()) {
      EXPECT_EQ(got, ok()) << c.name;
    } else {
      EXPECT_EQ(got, Status(fail(c.message))) << c.name;
    }
  }
}

TEST(UploadJobRecord, JsonFormHasEveryMemberInOrderAndReadsBack) {
  // The values are matched to the members by position, so a member added to UploadJob in the
  // middle shifts those after it.
  UploadJob job{"s", "a", "/src", {"/x.osu"}, "", 5, "queued", std::nullopt,
                0,   0,   "",     "",         "", 1, 2};
  // Comparing the whole text fixes the order of the members too, and shows that absent metadata is
  // written as null instead of being left out.
  EXPECT_EQ(to_json_text(to_json(job)),
            R"({"sessionUuid":"s","accountId":"a","sourceRef":"/src","selectedDifficulties":)"
            R"(["/x.osu"],"packageSha256":"","packageSize":5,"state":"queued","metadata":null,)"
            R"("partSize":0,"partCount":0,"apiBase":"","serverSessionId":"","error":"",)"
            R"("createdAt":1,"updatedAt":2})");
  job.metadata = upload::UploadMetadata{"T", "A", "C", "V", "", "skin"};
  EXPECT_EQ(read_upload_job(json::parse(to_json_text(to_json(job)))).value(), job);
}

}  // namespace
}  // namespace quarn::upload_jobs
