/*
 * Checks the text identifiers that tie a beatmap set, a difficulty or a skin to one lazer
 * installation, and the lookup from an installation ID to its folder. Parsing turns text into an
 * identity with normalised UUIDs, and to_source_string writes the one canonical spelling back.
 * When a text has several faults, the first one in a fixed order is reported. The lookup tests run
 * on a fresh library and register real folders, since the answer depends on the registry and on
 * the disk.
 */
#include <gtest/gtest.h>

#include "fresh_library.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/source_identity.hpp"

namespace quarn::source_identity {
namespace {

using Form = LazerSourceIdentity::Form;

// Both UUIDs are in the form that parsing produces: lower case with hyphens. The other spellings
// in the tests are compared against these.
constexpr const char* SET = "0f4c1a1e-2b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* DIFF = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

std::string id_text(const std::string& tail) {
  return "lazer:install:" + tail;
}

TEST(SourceIdentity, ParsesEveryForm) {
  const std::string set(SET);
  const std::string diff(DIFF);
  struct Case {
    std::string text;
    LazerSourceIdentity want;
  };
  // The fields after the form are the installation ID, set UUID, difficulty UUID, file name and
  // skin UUID; those a form does not use stay empty. Everything after the colon behind the
  // difficulty UUID is the file name, so "a:b" stays in one piece. A final colon with nothing
  // after it equals no file name. The largest ID is the top of the signed 64-bit range.
  const Case cases[] = {
      {id_text("3:set:" + set), {Form::set, 3, set, "", "", ""}},
      {id_text("+3:set:" + set), {Form::set, 3, set, "", "", ""}},
      {id_text("9223372036854775807:set:" + set),
       {Form::set, 9223372036854775807, set, "", "", ""}},
      // Plain, upper-case and braced UUIDs read as the same set.
      {id_text("3:set:0F4C1A1E2B3D4E5F8A9B0C1D2E3F4A5B"), {Form::set, 3, set, "", "", ""}},
      {id_text("3:set:{" + set + "}"), {Form::set, 3, set, "", "", ""}},
      {id_text("3:set:" + set + ":diff:" + diff), {Form::difficulty, 3, set, diff, "", ""}},
      {id_text("3:set:" + set + ":diff:" + diff + ":"), {Form::difficulty, 3, set, diff, "", ""}},
      {id_text("3:set:" + set + ":diff:" + diff + ":a:b"),
       {Form::difficulty, 3, set, diff, "a:b", ""}},
      {id_text("3:set:" + set + ":diff:" + diff + ":Artist - Song (me) [Hard].osu"),
       {Form::difficulty, 3, set, diff, "Artist - Song (me) [Hard].osu", ""}},
      {id_text("12:skin:" + diff), {Form::skin, 12, "", "", "", diff}},
  };
  for (const auto& c : cases) {
    auto parsed = LazerSourceIdentity::parse(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.want) << c.text;
  }
}

TEST(SourceIdentity, RefusesWithTheFirstFaultInOrder) {
  const std::string set(SET);
  struct Case {
    std::string text;
    std::string error;
  };
  // The order is prefix, number of segments, ID as a number, ID above zero, entity type and then
  // the UUIDs. So "0:bogus:u" complains about the zero, not about the type or the UUID. The text
  // "::set" has enough segments to pass the length check and fails on its empty ID. The two long
  // numbers lie one step outside the signed 64-bit range, one at each end.
  const Case cases[] = {
      {"", "Invalid lazer source format (expected lazer:install:...): ''"},
      {"lazer:install",
       "Invalid lazer source format (expected lazer:install:...): 'lazer:install'"},
      {"LAZER:INSTALL:1:set:" + set,
       "Invalid lazer source format (expected lazer:install:...): 'LAZER:INSTALL:1:set:" + set +
           "'"},
      {"lazer:install:", "Truncated lazer source identifier: 'lazer:install:'"},
      {"lazer:install:5", "Truncated lazer source identifier: 'lazer:install:5'"},
      {"lazer:install:5:set", "Truncated lazer source identifier: 'lazer:install:5:set'"},
      {id_text("::set"),
       "Invalid lazer installation ID '': cannot parse integer from empty string"},
      {id_text("x1:set:u"), "Invalid lazer installation ID 'x1': invalid digit found in string"},
      {id_text("-:set:u"), "Invalid lazer installation ID '-': invalid digit found in string"},
      {id_text(" 1:set:u"), "Invalid lazer installation ID ' 1': invalid digit found in string"},
      {id_text("9223372036854775808:set:u"),
       "Invalid lazer installation ID '9223372036854775808': number too large to fit in target "
       "type"},
      {id_text("-9223372036854775809:set:u"),
       "Invalid lazer installation ID '-9223372036854775809': number too small to fit in target "
       "type"},
      {id_text("0:bogus:u"), "Lazer installation ID must be positive, got 0"},
      {id_text("-4:set:u"), "Lazer installation ID must be positive, got -4"},
      {id_text("1:Set:" + set),
       "Unrecognized lazer entity type 'Set' in 'lazer:install:1:Set:" + set + "'"},
      {id_text("1:set:nope"),
       "Invalid beatmap set UUID 'nope': invalid length: expected 32 or 36 characters, found 4"},
      // The set UUID is read before the segment count is judged.
      {id_text("1:set:nope:diff"),
       "Invalid beatmap set UUID 'nope': invalid length: expected 32 or 36 characters, found 4"},
      {id_text("1:set:" + set + ":diff"),
       "Invalid or trailing segments in lazer set identifier: 'lazer:install:1:set:" + set +
           ":diff'"},
      {id_text("1:set:" + set + ":x:" + set),
       "Invalid or trailing segments in lazer set identifier: 'lazer:install:1:set:" + set +
           ":x:" + set + "'"},
      {id_text("1:set:" + set + ":diff:0f4c1a1e_2b3d_4e5f_8a9b_0c1d2e3f4a5b"),
       "Invalid difficulty UUID '0f4c1a1e_2b3d_4e5f_8a9b_0c1d2e3f4a5b': invalid group separator "
       "at position 8"},
      // The skin form judges the count first.
      {id_text("1:skin:nope:x"),
       "Unexpected trailing segments in lazer skin identifier: 'lazer:install:1:skin:nope:x'"},
      {id_text("1:skin:zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"),
       "Invalid skin UUID 'zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz': invalid character: expected a "
       "hexadecimal digit"},
  };
  for (const auto& c : cases) {
    auto parsed = LazerSourceIdentity::parse(c.text);
    // Stops at a case that parses by mistake, because the next line needs an error to compare.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(SourceIdentity, WrittenFormsParseBackToThemselves) {
  const std::string set(SET);
  const std::string diff(DIFF);
  // Paired by index with the texts below, so a new entry must go into both arrays at the same
  // place; the loop takes its length from this one.
  const LazerSourceIdentity identities[] = {
      {Form::set, 1, set, "", "", ""},
      {Form::difficulty, 2, set, diff, "", ""},
      {Form::difficulty, 2, set, diff, "x.osu", ""},
      {Form::skin, 40, "", "", "", diff},
  };
  // Written out in full instead of being built from SET and DIFF, so the stored format itself is
  // pinned. An empty file name produces no final colon, which means that a text read with one is
  // written back without it.
  const char* texts[] = {
      "lazer:install:1:set:0f4c1a1e-2b3d-4e5f-8a9b-0c1d2e3f4a5b",
      "lazer:install:2:set:0f4c1a1e-2b3d-4e5f-8a9b-0c1d2e3f4a5b:diff:"
      "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
      "lazer:install:2:set:0f4c1a1e-2b3d-4e5f-8a9b-0c1d2e3f4a5b:diff:"
      "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee:x.osu",
      "lazer:install:40:skin:aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
  };
  for (std::size_t i = 0; i < std::size(identities); ++i) {
    EXPECT_EQ(identities[i].to_source_string(), texts[i]);
    EXPECT_EQ(LazerSourceIdentity::parse(texts[i]).value(), identities[i]) << texts[i];
  }
}

TEST(SourceIdentity, ResolvesOnlyAnAvailableLazerInstallation) {
  test::FreshLibrary lib;
  const auto lazer_dir = lib.make_dir("lazer");
  const auto gone_dir = lib.make_dir("gone");
  const auto lazer = library::register_installation(lazer_dir.string(), "lazer", "l").value();
  const auto stable =
      library::register_installation(lib.make_dir("stable").string(), "stable", "s").value();
  const auto gone = library::register_installation(gone_dir.string(), "lazer", "g").value();
  // The folder exists while it is registered and is removed afterwards. The registry still knows
  // the ID, so the lookup has to check the disk as well.
  std::filesystem::remove(gone_dir);

  EXPECT_EQ(resolve_authorized_lazer_root(lazer.id).value(), lazer_dir);
  struct Case {
    std::int64_t id;
    std::string error;
  };
  // Each ID fails for a different reason. 999 was never registered here, the stable installation
  // has its folder but the wrong kind, and the last has the right kind but no folder.
  const Case cases[] = {
      {999, "Lazer installation with ID 999 not found"},
      {stable.id,
       "Installation with ID " + std::to_string(stable.id) + " is not an osu!lazer installation"},
      {gone.id, "Lazer installation with ID " + std::to_string(gone.id) + " is unavailable"},
  };
  for (const auto& c : cases) {
    auto root = resolve_authorized_lazer_root(c.id);
    ASSERT_FALSE(root) << c.id;
    EXPECT_EQ(root.error(), c.error);
  }
}

TEST(SourceIdentity, AnUnreadableRegistryPassesItsMessageThrough) {
  test::FreshLibrary lib;
  // A plain file now stands where the library expects its folder, so the registry cannot be read.
  // The system's own text must come through without a prefix and must not turn into "not found",
  // which would blame the ID for a storage problem.
  test::write_file(lib.current_dir(), "not a folder");
  EXPECT_EQ(resolve_authorized_lazer_root(1).error(), "Not a directory");
}

}  // namespace
}  // namespace quarn::source_identity
