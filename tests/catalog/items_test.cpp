// Catalog item records: the strict reader, the writer and the one validation gate.
#include "quarn/catalog/items.hpp"

#include "catalog_fixture.hpp"

namespace quarn::catalog::test {
namespace {

// Checks catalog item records without any service: read_item() turns JSON into a record,
// validate_item() judges it and to_json() writes it back. The work is split between reading and
// validation. Reading refuses wrong types and numbers that do not fit, validation refuses values
// beyond the allowed bounds. A game_mode of 4 is thus readable but invalid, while 256 cannot be
// read at all.
Result<CatalogItem> read(const json& value) {
  return read_item(value);
}

// A record that fails to read gives "unreadable", a text no case below expects. A case that trips
// over a type therefore cannot pass as a validation failure.
std::string validated(json value) {
  auto item = read(value);
  if (!item) return "unreadable";
  return outcome(validate_item(*item));
}

TEST(CatalogItems, ValidationTypeFirstThenEveryLimitAtItsBoundary) {
  const std::string ok = "ok";
  const std::string meta(INVALID_ITEM_METADATA);
  const std::string type(UNSUPPORTED_ITEM_TYPE);
  // Takes several changes at once, because showing that the type is judged first needs an item
  // with two faults.
  auto with = [](std::initializer_list<std::pair<const char*, json>> changes) {
    json item = item_json();
    for (const auto& [key, value] : changes) item[key] = value;
    return item;
  };
  json hundred = json::array(), hundred_one = json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back(difficulty_json());
  // Copies the 100 entries, so the one added next puts only this list over the limit.
  hundred_one = hundred;
  hundred_one.push_back(difficulty_json());
  // The size limit depends on the type: 262,144,000 is 250 * 1024 * 1024 and allowed for a
  // beatmap, while a skin stops at 157,286,400, which is 150 * 1024 * 1024. Text is measured in
  // bytes: 86 characters of three bytes make 258 and exceed the 256 of a title. Paths and versions
  // of difficulties must also be non-empty and free of control characters, including those above
  // ASCII such as U+0090.
  struct Case {
    const char* what;
    json item;
    std::string expected;
  } cases[] = {
      {"valid", item_json(), ok},
      {"upper-case identifier", with({{"sha256", UPPER_HASH}}), ok},
      {"unknown type beats a bad identifier", with({{"item_type", "map"}, {"sha256", "x"}}), type},
      {"type is case-sensitive", with({{"item_type", "Beatmap"}}), type},
      {"type with a space", with({{"item_type", "skin "}}), type},
      {"skin with a bad identifier", with({{"item_type", "skin"}, {"sha256", "x"}}), meta},
      {"file_size 0", with({{"file_size", 0}}), meta},
      {"beatmap at its limit", with({{"file_size", 262'144'000}}), ok},
      {"skin above its limit", with({{"item_type", "skin"}, {"file_size", 262'144'000}}), meta},
      {"skin at its limit", with({{"item_type", "skin"}, {"file_size", 157'286'400}}), ok},
      {"title of 256 bytes", with({{"title", std::string(256, 't')}}), ok},
      {"title of 86 three-byte characters", with({{"title", repeat("\u20ac", 86)}}), meta},
      {"creator of 65 bytes", with({{"creator", std::string(65, 'c')}}), meta},
      {"version of 129 bytes", with({{"version", std::string(129, 'v')}}), meta},
      {"cover of 2049 bytes", with({{"cover_url", std::string(2049, 'u')}}), meta},
      {"preview of 2049 bytes", with({{"audio_preview_url", std::string(2049, 'u')}}), meta},
      {"created_at of 65 bytes", with({{"created_at", std::string(65, '1')}}), meta},
      {"100 difficulties", with({{"difficulties", hundred}}), ok},
      {"101 difficulties", with({{"difficulties", hundred_one}}), meta},
      {"no difficulties", with({{"difficulties", json::array()}}), ok},
      {"path of 1024 bytes",
       with({{"difficulties", json::array({difficulty_json(std::string(1024, 'p'))})}}), ok},
      {"path of 1025 bytes",
       with({{"difficulties", json::array({difficulty_json(std::string(1025, 'p'))})}}), meta},
      {"empty path", with({{"difficulties", json::array({difficulty_json("")})}}), meta},
      {"empty version", with({{"difficulties", json::array({difficulty_json("a.osu", "")})}}),
       meta},
      {"version with a tab",
       with({{"difficulties", json::array({difficulty_json("a.osu", "x\ty")})}}), meta},
      {"path with C1 control",
       with({{"difficulties", json::array({difficulty_json("a\u0090.osu")})}}), meta},
      {"bpm 0", with({{"bpm", 0}}), ok},
      {"bpm -0", with({{"bpm", -0.0}}), ok},
      {"bpm 400", with({{"bpm", 400}}), ok},
      {"bpm -1", with({{"bpm", -1}}), meta},
      {"rating 1000", with({{"difficulty_rating", 1000}}), ok},
      {"rating 1000.5", with({{"difficulty_rating", 1000.5}}), meta},
      {"length 86400", with({{"total_length_seconds", 86'400}}), ok},
      {"length 86401", with({{"total_length_seconds", 86'401}}), meta},
      {"mode 3", with({{"game_mode", 3}}), ok},
      {"mode 4", with({{"game_mode", 4}}), meta},
      {"tags of any length", with({{"tags", std::string(100'000, 't')}}), ok},
      {"uploader of any length", with({{"uploader", std::string(100'000, 'u')}}), ok},
  };
  // Zero is fine for bpm, and so is -0.0, which compares equal to zero, but a file_size of 0 is
  // refused.
  for (const auto& c : cases) EXPECT_EQ(validated(c.item), c.expected) << c.what;
}

TEST(CatalogItems, ReaderIsStrictAboutTypesAndDefaultsOnlyWhenAbsent) {
  // Removes members, where the lambda below can set one to null. The reader treats the two
  // differently for tags and difficulties: absent gives the default, null is an error.
  auto without = [](std::initializer_list<const char*> keys) {
    json item = item_json();
    for (const char* key : keys) item.erase(key);
    return item;
  };
  auto with = [](const char* key, json value) {
    json item = item_json();
    item[key] = std::move(value);
    return item;
  };
  // Despite its name, this item has no md5 member at all. The null form is already part of every
  // item_json().
  json md5_null = item_json();
  md5_null["difficulties"][0].erase("md5");
  // Whole numbers must fit their type: 255 is the largest mode that can be read, and 1e20 is more
  // than 64 unsigned bits hold, about 1.8e19. A whole number is accepted for bpm, but a fraction
  // is not accepted for a size. Unknown members are ignored.
  struct Case {
    const char* what;
    json item;
    bool readable;
  } cases[] = {
      {"defaults absent", without({"tags", "uploader", "difficulties"}), true},
      {"md5 absent", md5_null, true},
      {"tags null", with("tags", nullptr), false},
      {"difficulties null", with("difficulties", nullptr), false},
      {"title null", with("title", nullptr), false},
      {"sha256 missing", without({"sha256"}), false},
      {"bpm as text", with("bpm", "120"), false},
      {"bpm as integer", with("bpm", 120), true},
      {"size negative", with("file_size", -1), false},
      {"size with a fraction", with("file_size", 1.5), false},
      {"mode 255", with("game_mode", 255), true},
      {"mode 256", with("game_mode", 256), false},
      {"count above u64", with("play_count", 1e20), false},
      {"a future member", with("future", json::object()), true},
      {"not an object", json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.item).has_value(), c.readable) << c.what;

  // A member given twice makes the whole text unreadable.
  const std::string twice = R"({"sha256":"a","sha256":"b"})";
  // This has to be caught while parsing. A parsed JSON object holds one value per key, so
  // read_item() could no longer see the repetition.
  EXPECT_FALSE(json_read::parse_strict(twice).has_value());
}

TEST(CatalogItems, WrittenWithEveryMemberInOrder) {
  // Lacks the three members that have defaults and carries an unknown one. The written text must
  // show the defaults as "", null and [] and must not contain the unknown member.
  json read_from = item_json();
  read_from.erase("tags");
  read_from.erase("uploader");
  read_from.erase("difficulties");
  read_from["future"] = 1;
  auto item = read(read_from);
  ASSERT_TRUE(item.has_value()) << item.error();
  // Compared as text because the order of the members matters here, not just their values.
  EXPECT_EQ(
      to_json_text(to_json(*item)),
      R"({"sha256":")" + HASH +
          R"(","item_type":"beatmap","title":"Title","artist":"Artist","creator":"Creator",)"
          R"("version":"","tags":"","uploader":null,"difficulties":[],"bpm":120.5,)"
          R"("difficulty_rating":4.25,"total_length_seconds":90,"game_mode":0,"cover_url":"",)"
          R"("audio_preview_url":"","download_count":1,"favorite_count":2,"play_count":3,)"
          R"("file_size":1024,"created_at":"2026-01-01T00:00:00Z"})");
  // The reader keeps the capitals of the identifier; it does not fold them to lower case.
  auto with_difficulty = read(item_json(UPPER_HASH));
  ASSERT_TRUE(with_difficulty.has_value());
  EXPECT_EQ(with_difficulty->sha256, UPPER_HASH);
  // A missing checksum is written as an explicit null, not left out.
  EXPECT_EQ(to_json_text(to_json(with_difficulty->difficulties[0])),
            R"({"path":"a/Hard.osu","version":"Hard","md5":null})");
}

}  // namespace
}  // namespace quarn::catalog::test
