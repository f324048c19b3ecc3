// Catalog search and item details against the fake service.
#include "quarn/catalog/search.hpp"

#include "catalog_fixture.hpp"
#include "quarn/common/text.hpp"

namespace quarn::catalog::test {
namespace {

// The baseline request that passes the checks. A case changes just the fields it is about, so the
// expected message can be traced to that change.
CatalogQuery query(std::string text = "") {
  return CatalogQuery{.query = std::move(text), .sort = "newest", .page = 1, .page_size = 20};
}

// The count is passed separately from the items, so a test can make the two contradict each other.
json page_json(std::vector<json> items, std::uint64_t count) {
  return {{"count", count}, {"next", nullptr}, {"previous", nullptr}, {"results", items}};
}

// The table pins the order of the checks as well as their messages: where several things are
// wrong, the first check to fail supplies the message. The text limit counts characters, not
// bytes: 129 two-byte letters are refused here, while 128 of them, 256 bytes, pass in the next
// test. A trailing line feed is refused rather than trimmed away.
TEST_F(CatalogTest, SearchRequestsAreRefusedInOrderBeforeAnythingIsSent) {
  // Starts from a fresh baseline on every call, so a change made for one case can't leak into
  // another.
  auto q = [](auto change) {
    CatalogQuery r = query();
    change(r);
    return r;
  };
  const std::string text_msg = "Catalog search text is invalid or too long";
  const std::string page_msg = "Catalog pagination is outside the allowed range";
  const std::string stars_msg = "Catalog star bounds must be finite values from 0 through 20";
  struct Case {
    const char* what;
    CatalogQuery request;
    std::string expected;
    // The default base is unusable too. A case that expects a message about its request therefore
    // also shows that the request was judged before the base.
    std::string api_base = "ftp://refused";
  } cases[] = {
      {"129 characters", q([](auto& r) { r.query = repeat("\u00e9", 129); }), text_msg},
      {"a tab", q([](auto& r) { r.query = "a\tb"; }), text_msg},
      {"a trailing line feed", q([](auto& r) { r.query = "ab\n"; }), text_msg},
      {"type Beatmap", q([](auto& r) { r.item_type = "Beatmap"; }),
       "Unsupported catalog item type"},
      {"mode 4", q([](auto& r) { r.mode = "4"; }), "Unsupported catalog game mode"},
      {"mode 10", q([](auto& r) { r.mode = "10"; }), "Unsupported catalog game mode"},
      {"empty sort", q([](auto& r) { r.sort = ""; }), "Unsupported catalog sort order"},
      {"sort in capitals", q([](auto& r) { r.sort = "Newest"; }), "Unsupported catalog sort order"},
      {"page 0", q([](auto& r) { r.page = 0; }), page_msg},
      {"page 1000001", q([](auto& r) { r.page = 1'000'001; }), page_msg},
      {"page size 0", q([](auto& r) { r.page_size = 0; }), page_msg},
      {"page size 101", q([](auto& r) { r.page_size = 101; }), page_msg},
      {"bad text before bad mode", q([](auto& r) {
         // Text and mode are both wrong here, and the text message must win.
         r.query = "\x01";
         r.mode = "9";
       }),
       text_msg},
      {"tags of 129 characters", q([](auto& r) { r.tags = std::string(129, 't'); }),
       "Catalog tag search is invalid or too long"},
      {"tags with a line feed", q([](auto& r) { r.tags = "a\nb"; }),
       "Catalog tag search is invalid or too long"},
      {"min 20.5", q([](auto& r) { r.min_stars = 20.5; }), stars_msg},
      {"max below 0", q([](auto& r) { r.max_stars = -0.5; }), stars_msg},
      {"infinite", q([](auto& r) { r.min_stars = std::numeric_limits<double>::infinity(); }),
       stars_msg},
      {"not a number", q([](auto& r) { r.max_stars = std::numeric_limits<double>::quiet_NaN(); }),
       stars_msg},
      {"min above max", q([](auto& r) {
         // Both bounds lie within 0 to 20, so the range check passes and the comparison between
         // them is what fails.
         r.min_stars = 5;
         r.max_stars = 4;
       }),
       "Minimum stars must not exceed maximum stars"},
      {"the base is judged last", q([](auto& r) { r.min_stars = r.max_stars = 20; }),
       "Invalid service URL", "not a url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(list_catalog_items(c.api_base, c.request)), c.expected) << c.what;
  }
  // Checked once after the whole table: a request sent by any case would still be in the log.
  EXPECT_TRUE(service.log().empty());
}

// Pins the exact query string, order of parameters included. Outer spaces go, the ideographic
// U+3000 among them, but inner ones stay: "  dj  set " becomes "dj++set". Empty filters and unset
// bounds are left out, so a query of spaces sends just sort, page and page_size. Encoding follows
// the form rules, where * stays as it is and ~ becomes %7E.
TEST_F(CatalogTest, SearchQueryIsSentInOrderTrimmedAndFormEncoded) {
  struct Case {
    const char* what;
    CatalogQuery request;
    std::string query;
  } cases[] = {
      {"everything",
       CatalogQuery{.query = "  dj  set ",
                    .tags = "\u3000a&b=c ",
                    .item_type = "beatmap",
                    .mode = "3",
                    .sort = "difficulty_desc",
                    .page = 1'000'000,
                    .page_size = 100,
                    .min_stars = 4.25,
                    .max_stars = 5},
       "q=dj++set&tags=a%26b%3Dc&type=beatmap&mode=3&min_stars=4.25&max_stars=5"
       "&sort=difficulty_desc&page=1000000&page_size=100"},
      {"spaces only, no bounds", query("   "), "sort=newest&page=1&page_size=20"},
      {"non-ASCII text of 128 characters", query(repeat("\u00e9", 128)),
       "q=" + repeat("%C3%A9", 128) + "&sort=newest&page=1&page_size=20"},
      {"equal bounds at the top",
       CatalogQuery{.query = "",
                    .sort = "plays",
                    .page = 2,
                    .page_size = 1,
                    .min_stars = 20,
                    .max_stars = 20},
       "min_stars=20&max_stars=20&sort=plays&page=2&page_size=1"},
      {"a lower bound alone",
       CatalogQuery{
           .query = "*-._~", .sort = "favorites", .page = 1, .page_size = 5, .min_stars = 0.1},
       "q=*-._%7E&min_stars=0.1&sort=favorites&page=1&page_size=5"},
  };
  for (const auto& c : cases) {
    // Without this, requests of earlier cases would still be in the log when the request for this
    // one is looked up.
    service.clear_log();
    // The extra slashes must be dropped from the base, since the logged path is expected to start
    // with a single one.
    auto page = list_catalog_items(base() + "//", c.request);
    ASSERT_TRUE(page.has_value()) << c.what << ": " << page.error();
    const auto logged = only(routes::CATALOG_ITEMS);
    EXPECT_EQ(logged.path, "/api/v1/catalog/items/") << c.what;
    EXPECT_EQ(logged.query, c.query) << c.what;
    EXPECT_FALSE(logged.has_header("Authorization")) << c.what;
  }
}

// One broken limit fails the whole page; there is no partial result. The accepted cases sit right
// at an edge, such as a count of 10,000,000 against 10,000,001, so a comparison that is off by one
// shows up.
TEST_F(CatalogTest, SearchRepliesAreRefusedWholeWhenAnyLimitBreaks) {
  json bad_third = item_json();
  bad_third["game_mode"] = 9;
  // Repeats one identical item. The accepted case with two of them shows that a page may hold the
  // same item twice.
  auto items = [](int n) { return std::vector<json>(static_cast<std::size_t>(n), item_json()); };
  // The two links are tested on opposite sides of the same limit: next with 2048 bytes passes,
  // previous with 2049 is refused.
  json long_next = page_json(items(1), 1);
  long_next["next"] = std::string(2048, 'n');
  json longer_previous = page_json(items(1), 1);
  longer_previous["previous"] = std::string(2049, 'p');
  json absent_links = page_json(items(1), 1);
  absent_links.erase("next");
  absent_links.erase("previous");
  json no_count = page_json(items(1), 1);
  no_count.erase("count");
  const std::string limits = "Catalog response exceeded the allowed limits";
  struct Case {
    const char* what;
    fake::Steer steer;
    std::string expected;
    // Two by default, so three results break the limit. The case with an invalid third item raises
    // it to 3; otherwise the number of results would be refused and the item's own error would not
    // show.
    std::uint32_t page_size = 2;
  } cases[] = {
      {"more results than the page size", {.body = page_json(items(3), 3).dump()}, limits},
      {"count below the results", {.body = page_json(items(2), 1).dump()}, limits},
      {"count above ten million", {.body = page_json(items(1), 10'000'001).dump()}, limits},
      {"count of ten million", {.body = page_json(items(2), 10'000'000).dump()}, "ok"},
      {"next of 2048 bytes", {.body = long_next.dump()}, "ok"},
      {"previous of 2049 bytes", {.body = longer_previous.dump()}, limits},
      {"links absent", {.body = absent_links.dump()}, "ok"},
      {"count missing", {.body = no_count.dump()}, "Catalog response was invalid"},
      {"third item invalid",
       {.body = page_json({item_json(), item_json(), bad_third}, 3).dump()},
       std::string(INVALID_ITEM_METADATA),
       3},
      {"not found", {.status = 404, .body = "{}"}, "Catalog request failed (404)"},
  };
  for (const auto& c : cases) {
    steer(routes::CATALOG_ITEMS, c.steer);
    CatalogQuery r = query();
    r.page_size = c.page_size;
    EXPECT_EQ(outcome(list_catalog_items(base(), r)), c.expected) << c.what;
  }
}

// Runs against the fake service's own search rather than a steered reply. The lower-case "zenith"
// has to find "Blue Zenith", and the unpublished item must not appear.
TEST_F(CatalogTest, SearchFindsPublishedItemsAndWritesThePageInOrder) {
  const std::string sha = service.add_content(
      {.bytes = "zip", .title = "Blue Zenith", .artist = "xi", .published = true});
  service.add_content({.bytes = "other", .title = "Hidden", .published = false});
  auto page = list_catalog_items(base(), query("zenith"));
  ASSERT_TRUE(page.has_value()) << page.error();
  ASSERT_EQ(page->results.size(), 1u);
  EXPECT_EQ(page->results[0].sha256, sha);
  // Comparing the start of the text fixes the order of the members, which a comparison of parsed
  // JSON would not. It also shows that missing links are written as null instead of being left
  // out.
  const std::string written = to_json_text(to_json(*page));
  EXPECT_TRUE(
      written.starts_with(R"({"count":1,"next":null,"previous":null,"results":[{"sha256":)"))
      << written;
}

// The identifier is checked before the base, and it is put in lower case for the request path
// alone; the record returned is not rewritten.
TEST_F(CatalogTest, ItemDetailsCheckTheIdentifierFirstAndAskInLowerCase) {
  // Identifier and base are both wrong: 63 digits are one short of a SHA-256 in hex. The next call
  // keeps the bad base with a good identifier, so the base error can surface.
  EXPECT_EQ(outcome(get_catalog_item("not a url", std::string(63, 'a'))), INVALID_HASH);
  EXPECT_EQ(outcome(get_catalog_item("not a url", HASH)), "Invalid service URL");
  EXPECT_TRUE(service.log().empty());

  steer(routes::CATALOG_ITEM, {.body = item_json(UPPER_HASH).dump()});
  auto item = get_catalog_item(base() + "/", UPPER_HASH);
  ASSERT_TRUE(item.has_value()) << item.error();
  EXPECT_EQ(item->sha256, UPPER_HASH);  // the record keeps what the service sent
  const auto logged = only(routes::CATALOG_ITEM);
  EXPECT_EQ(logged.path, "/api/v1/catalog/items/" + text::ascii_lower(UPPER_HASH) + "/");
  EXPECT_TRUE(logged.query.empty());
  EXPECT_FALSE(logged.has_header("Authorization"));

  struct Case {
    fake::Steer steer;
    std::string expected;
  } cases[] = {
      {{.status = 404, .body = "{}"}, "Catalog detail request failed (404)"},
      {{.body = "[]"}, "Catalog response was invalid"},
      {{.body =
            [] {
              // A well-formed item whose type is unknown gets the item check's own message, not
              // the general one for an invalid response.
              json j = item_json();
              j["item_type"] = "map";
              return j.dump();
            }()},
       std::string(UNSUPPORTED_ITEM_TYPE)},
  };
  for (const auto& c : cases) {
    steer(routes::CATALOG_ITEM, c.steer);
    EXPECT_EQ(outcome(get_catalog_item(base(), HASH)), c.expected);
  }
}

// The reader judges presence and JSON type, not whether a value makes sense for a search: empty
// itemType and mode are readable. Tags and the star bounds may be absent, but a null is accepted
// for a star bound and refused for tags. The page must fit 32 bits, so 4,294,967,296, one above
// the largest value, is unreadable.
TEST(CatalogSearch, QueryArgumentReader) {
  json valid = {{"query", "x"}, {"itemType", ""}, {"mode", ""},    {"sort", "newest"},
                {"page", 1},    {"pageSize", 20}, {"minStars", 2}, {"maxStars", nullptr}};
  // Copies the valid arguments before changing one member, so the cases stay independent of each
  // other.
  auto with = [&](const char* key, json value) {
    json q = valid;
    q[key] = std::move(value);
    return q;
  };
  auto without = [&](const char* key) {
    json q = valid;
    q.erase(key);
    return q;
  };
  struct Case {
    const char* what;
    json value;
    bool readable;
  } cases[] = {
      {"valid", valid, true},
      {"tags absent is empty", without("tags"), true},
      {"tags null", with("tags", nullptr), false},
      {"query null", with("query", nullptr), false},
      {"query missing", without("query"), false},
      {"mode as a number", with("mode", 3), false},
      {"sort missing", without("sort"), false},
      {"page negative", with("page", -1), false},
      {"page above u32", with("page", 4'294'967'296ull), false},
      {"stars absent", without("minStars"), true},
      {"stars as text", with("minStars", "2"), false},
      {"stars as a fraction", with("maxStars", 2.5), true},
      {"unknown member", with("extra", true), true},
  };
  for (const auto& c : cases) EXPECT_EQ(read_query(c.value).has_value(), c.readable) << c.what;
  auto read = read_query(valid);
  ASSERT_TRUE(read.has_value());
  // The argument was the JSON integer 2, which has to be read as a floating-point bound.
  EXPECT_EQ(read->min_stars, 2.0);
  EXPECT_EQ(read->max_stars, std::nullopt);
  // Bounds are written in short decimal form: no trailing ".0", no binary rounding digits for 0.1,
  // and no exponent even for 1e-7.
  EXPECT_EQ(star_text(5), "5");
  EXPECT_EQ(star_text(4.25), "4.25");
  EXPECT_EQ(star_text(0.1), "0.1");
  EXPECT_EQ(star_text(1e-7), "0.0000001");
}

}  // namespace
}  // namespace quarn::catalog::test
