// Catalog collections against the fake service.
#include "quarn/catalog/collections.hpp"

#include "catalog_fixture.hpp"
#include "quarn/common/text.hpp"

namespace quarn::catalog::test {
namespace {

// Calls the four collection operations (list, open, create, add items) against the fake service
// and compares every outcome as one text, "ok" or the error message. Replies grow from one valid
// collection in which with() changes a member, and steer() makes the service send them. Many cases
// are wrong in more than one way on purpose, so the message that comes back pins the order of the
// checks. The request log then shows whether anything was sent and in what form. The last test
// steers nothing and runs creating, adding and opening one after another.
const std::string UUID = "0123abcd-4567-89ef-0123-456789abcdef";

// A valid collection entry, with fewer members than item_json() and a position added. Refusal
// cases change or copy this entry, so it has to stay acceptable by itself or they would fail for
// the wrong reason.
json collection_item_json(std::string sha = HASH) {
  return {{"sha256", sha},  {"item_type", "beatmap"},
          {"title", "T"},   {"artist", "A"},
          {"creator", "C"}, {"file_size", 10},
          {"position", 1},  {"difficulties", json::array({difficulty_json()})}};
}

// The id is a parameter because opening and adding compare the id in the reply with the one asked
// for. The times are single letters and still accepted, so no case here rests on a date format.
json collection_json(std::string id = UUID) {
  return {{"id", id},          {"owner_username", "owner"},
          {"title", "Mine"},   {"description", ""},
          {"cover_url", ""},   {"is_public", true},
          {"item_count", 1},   {"items", json::array({collection_item_json()})},
          {"created_at", "c"}, {"updated_at", "u"}};
}

// Works on its own copy, so a shared base such as `one` stays valid for the next case, and calls
// can be nested to change two members.
json with(json value, const char* key, json member) {
  value[key] = std::move(member);
  return value;
}

// The count is passed separately from the collections so that the two can disagree: 100
// collections with count 0, or two with count 1, are both accepted.
std::string listing(std::vector<json> collections, std::uint64_t count) {
  return json{{"count", count}, {"next", nullptr}, {"previous", nullptr}, {"results", collections}}
      .dump();
}

class CollectionsTest : public CatalogTest {
 protected:
  // Only "me" has a session at the start. "nobody" works as the account without one because no
  // test adds it.
  void SetUp() override { sessions.tokens["me"] = "tok"; }
  // An empty `api` stands for the fake service's own address, so an empty base cannot be tried
  // through this helper or the two below.
  std::string list(std::optional<std::string> account, std::uint32_t page = 1,
                   std::string api = "") {
    return outcome(
        list_catalog_collections(sessions.reader(), api.empty() ? base() : api, account, page));
  }
  // Visibility is fixed to false, which is why the expected request bodies all contain
  // "is_public":false.
  std::string create(std::string_view account, std::string_view title, std::string_view description,
                     std::string api = "") {
    return outcome(create_catalog_collection(sessions.reader(), account, api.empty() ? base() : api,
                                             title, description, false));
  }
  std::string add(std::string_view account, std::string_view id,
                  const std::vector<std::string>& hashes, std::string api = "") {
    return outcome(add_catalog_collection_items(sessions.reader(), account,
                                                api.empty() ? base() : api, id, hashes));
  }
};

// A missing session lets the listing go out anonymously, but a session that is found and unusable
// is an error. Sending without authorization in that case would hide the problem from the caller.
TEST_F(CollectionsTest, ListingAuthorizationIsOptionalButNeverFallsBack) {
  sessions.tokens["blank"] = "   ";
  // A token under the empty name makes "no account" and "empty account" tell apart: the first
  // sends no header, the second sends this token.
  sessions.tokens[""] = "for-the-empty-account";
  struct Case {
    const char* what;
    std::optional<std::string> account;
    std::string expected;
    std::optional<std::string> header;  // the Authorization sent; none when nothing was sent
    bool sent = true;
  } cases[] = {
      {"no account", std::nullopt, "ok", std::nullopt},
      {"an account without a session", std::string("nobody"), "ok", std::nullopt},
      {"the empty account is looked up", std::string(""), "ok", "Token for-the-empty-account"},
      {"a saved session", std::string("me"), "ok", "Token tok"},
      {"a blank saved token", std::string("blank"), std::string(INVALID_SESSION), std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    service.clear_log();
    sessions.asked.clear();
    EXPECT_EQ(list(c.account), c.expected) << c.what;
    // Pins the number of store reads too: one when an account is given, even an empty one, and
    // none without an account.
    EXPECT_EQ(sessions.asked.size(), c.account ? 1u : 0u) << c.what;
    auto logged = service.log_for(routes::CATALOG_COLLECTIONS);
    // An ASSERT, because logged[0] is read next and must exist.
    ASSERT_EQ(logged.size(), c.sent ? 1u : 0u) << c.what;
    if (c.sent) {
      // Where the expected header is nullopt, this demands that the request carried no
      // Authorization at all.
      EXPECT_EQ(logged[0].header("Authorization"), c.header) << c.what;
      EXPECT_EQ(logged[0].query, "page=1") << c.what;
    }
  }
  // The store is read before the page is judged; the page before the base.
  sessions.failure = "The keyring is locked";
  // Page 0 is out of range as well, yet the store's failure is what gets reported.
  EXPECT_EQ(list(std::string("me"), 0), "The keyring is locked");
  // The store is still set to fail, but without an account it is not read, so the page message
  // comes through ahead of the bad base.
  EXPECT_EQ(list(std::nullopt, 0, "ftp://x"), "Collection page is outside the allowed range");
  sessions.failure.reset();
  // Together with the accepted pages 1 and 100,000, the refusals of 0 and 100,001 fix both ends of
  // the range.
  EXPECT_EQ(list(std::nullopt, 100'001), "Collection page is outside the allowed range");
  // The blank token is refused later than the base: with both wrong, the base is reported. A
  // change that judges the token as soon as it is read would break this.
  EXPECT_EQ(list(std::string("blank"), 1, "ftp://x"),
            "Transfers require HTTPS (HTTP is allowed only for loopback development)");
  service.clear_log();
  EXPECT_EQ(list(std::nullopt, 100'000), "ok");
  EXPECT_EQ(only(routes::CATALOG_COLLECTIONS).query, "page=100000");
}

TEST_F(CollectionsTest, ListingLimitsRefuseTheWholePage) {
  const json one = collection_json();
  const std::string limits(COLLECTION_LIMITS);
  // This character takes two bytes in UTF-8. 120 of them are 240 bytes and pass as a title, so
  // titles are counted in characters; 75 of them are 150 bytes, exactly the most an owner name may
  // have, so owners are counted in bytes.
  std::string title_120_wide = repeat("\u00e9", 120);
  // Two messages mark two stages. A value of the wrong kind, such as an item_count of 1.5, makes
  // the reply invalid; a readable value past its bound, such as 10,001, breaks the limits.
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  } cases[] = {
      {"100 collections, count 0", listing(std::vector<json>(100, one), 0), "ok"},
      {"101 collections", listing(std::vector<json>(101, one), 101), limits},
      {"count above ten million", listing({one}, 10'000'001), limits},
      {"owner of 150 bytes", listing({with(one, "owner_username", repeat("\u00e9", 75))}, 1), "ok"},
      {"owner of 151 bytes", listing({with(one, "owner_username", std::string(151, 'o'))}, 1),
       limits},
      {"empty title", listing({with(one, "title", "")}, 1), limits},
      {"title of 120 wide characters", listing({with(one, "title", title_120_wide)}, 1), "ok"},
      {"title of 121 characters", listing({with(one, "title", std::string(121, 't'))}, 1), limits},
      {"description of 2001 characters",
       listing({with(one, "description", std::string(2001, 'd'))}, 1), limits},
      {"id of 65 bytes", listing({with(one, "id", std::string(65, 'i'))}, 1), limits},
      {"cover of 501 bytes", listing({with(one, "cover_url", std::string(501, 'c'))}, 1), limits},
      {"501 items",
       listing({with(one, "items", std::vector<json>(501, collection_item_json()))}, 1), limits},
      {"item_count 10001", listing({with(one, "item_count", 10'001)}, 1), limits},
      {"count and results disagree", listing({one, one}, 1), "ok"},
      {"item_count with a fraction", listing({with(one, "item_count", 1.5)}, 1),
       "Collection response was invalid"},
      {"refused status", "{}", "Collection request failed (503)"},
  };
  for (const auto& c : cases) {
    fake::Steer s{.body = c.body};
    // The body "{}" doubles as the mark of the refused case. It is no valid listing either, so the
    // expected text also shows that the status is judged before the body is read.
    if (c.body == "{}") s.status = 503;
    // The fixture's steer() drops the previous steering first, so each case meets only its own
    // reply.
    steer(routes::CATALOG_COLLECTIONS, s);
    EXPECT_EQ(list(std::nullopt), c.expected) << c.what;
  }
}

TEST_F(CollectionsTest, DetailsTakeFourIdFormsAndMustEchoTheIdExactly) {
  // The same id as UUID in capitals. It is valid to ask for, but counts as a different text when
  // the reply is compared.
  const std::string upper = "0123ABCD-4567-89EF-0123-456789ABCDEF";
  struct Case {
    std::string id;
    std::string target;  // the request target the service saw
  } forms[] = {
      {UUID, UUID},
      {upper, upper},
      {"0123abcd456789ef0123456789abcdef", "0123abcd456789ef0123456789abcdef"},
      {"{" + UUID + "}", "%7B" + UUID + "%7D"},
      {"urn:uuid:" + UUID, "urn:uuid:" + UUID},
  };
  for (const auto& f : forms) {
    // The reply repeats the requested spelling, braces or prefix included, since any other
    // spelling would be refused.
    steer(routes::CATALOG_COLLECTION, {.body = collection_json(f.id).dump()});
    service.clear_log();
    auto got = get_catalog_collection(base(), f.id);
    ASSERT_TRUE(got.has_value()) << f.id << ": " << got.error();
    EXPECT_EQ(got->id, f.id);
    const auto logged = only(routes::CATALOG_COLLECTION);
    // Braces must be percent-encoded in the path, while the colons of the urn form stay as they
    // are.
    EXPECT_EQ(logged.target, "/api/v1/catalog/collections/" + f.target + "/") << f.id;
    EXPECT_FALSE(logged.has_header("Authorization"));
  }
  // The reply spelling the id another way is refused.
  steer(routes::CATALOG_COLLECTION, {.body = collection_json(UUID).dump()});
  EXPECT_EQ(outcome(get_catalog_collection(base(), upper)), COLLECTION_LIMITS);

  // Removes the requests of the accepted forms, so that the empty log checked below speaks for the
  // bad ids alone.
  service.clear_log();
  // Each text narrowly misses an accepted form: 35 characters, a prefix in capitals, a brace left
  // open, an underscore for a hyphen, braces around the form without hyphens, and a final g, which
  // is no hex digit.
  for (const std::string& bad : std::vector<std::string>{
           std::string(35, 'a'), "URN:UUID:" + UUID, "{" + UUID,
           "0123abcd-4567-89ef-0123_456789abcdef", "{0123abcd456789ef0123456789abcdef}",
           "0123abcd-4567-89ef-0123-456789abcdeg"}) {
    // The base is unusable too, so this message shows that the id is checked first.
    EXPECT_EQ(outcome(get_catalog_collection("not a url", bad)), "Collection id is invalid") << bad;
  }
  EXPECT_TRUE(service.log().empty());

  // Details apply their own column: owner and cover are not limited here.
  const json big = with(with(collection_json(), "owner_username", std::string(1000, 'o')),
                        "cover_url", std::string(2000, 'c'));
  // The position 4,294,967,296 is 2^32, one more than 32 unsigned bits can hold. It fails while
  // the reply is read, hence the message about an invalid response and not the one about limits.
  struct Case2 {
    const char* what;
    json body;
    std::string expected;
  } limits[] = {
      {"long owner and cover", big, "ok"},
      {"empty title", with(collection_json(), "title", ""), std::string(COLLECTION_LIMITS)},
      {"501 items",
       with(collection_json(), "items", std::vector<json>(501, collection_item_json())),
       std::string(COLLECTION_LIMITS)},
      {"item without difficulties", with(collection_json(), "items", json::array({[] {
                                           // Called on the spot to build an entry lacking the
                                           // member, because with() can set a member but not
                                           // remove one. Absence is accepted, while the null in
                                           // the next case is not.
                                           json i = collection_item_json();
                                           i.erase("difficulties");
                                           return i;
                                         }()})),
       "ok"},
      {"difficulties null",
       with(collection_json(), "items",
            json::array({with(collection_item_json(), "difficulties", nullptr)})),
       "Collection response was invalid"},
      {"position above u32",
       with(collection_json(), "items",
            json::array({with(collection_item_json(), "position", 4'294'967'296ull)})),
       "Collection response was invalid"},
  };
  for (const auto& c : limits) {
    steer(routes::CATALOG_COLLECTION, {.body = c.body.dump()});
    EXPECT_EQ(outcome(get_catalog_collection(base(), UUID)), c.expected) << c.what;
  }
  // Here the status is reported although the body is padded to 600,000. Creating and adding
  // differ: there a refused reply padded to 524,289 gives the size message.
  steer(routes::CATALOG_COLLECTION, {.status = 404, .body = "{}", .pad_to = 600'000});
  EXPECT_EQ(outcome(get_catalog_collection(base(), UUID)), "Collection details failed (404)");
}

TEST_F(CollectionsTest, CreationChecksTheSessionFirstThenTitleAndDescription) {
  const std::string invalid = "Collection title or description is invalid";
  // The first case is wrong in title and base as well, and only the missing session is reported.
  // The last has good text, so the base is reached. The order is session, text, base.
  struct Case {
    const char* what;
    std::string account, title, description, expected;
    std::string api = "";
  } cases[] = {
      {"no session, bad title, bad base", "nobody", "", "", std::string(NO_SAVED_SESSION),
       "ftp://x"},
      {"only spaces", "me", "   ", "", invalid},
      {"121 characters", "me", std::string(121, 't'), "", invalid},
      {"a tab inside", "me", "a\tb", "", invalid},
      {"a line break in the description", "me", "T", "a\nb", invalid},
      {"2001 characters of description", "me", "T", std::string(2001, 'd'), invalid},
      {"bad base after good text", "me", "T", "", "Invalid service URL", "not a url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(create(c.account, c.title, c.description, c.api), c.expected) << c.what;
  }
  EXPECT_TRUE(service.log().empty());

  // The title is trimmed before it is checked, so a line break at its end passes while a tab
  // inside does not. The description is sent untouched: two spaces and 1998 letters make exactly
  // 2000 characters, and the spaces stay in the body.
  struct Sent {
    std::string title, description, body;
  } sent[] = {
      {"  word  ", "", R"({"description":"","is_public":false,"title":"word"})"},
      {"ends in a line break\n", "x",
       R"({"description":"x","is_public":false,"title":"ends in a line break"})"},
      {repeat("\u00e9", 120), "  " + std::string(1998, 'd'),
       R"({"description":"  )" + std::string(1998, 'd') + R"(","is_public":false,"title":")" +
           repeat("\u00e9", 120) + R"("})"},
  };
  for (const auto& s : sent) {
    // only() expects a single request on the route, so the previous round has to be cleared away.
    service.clear_log();
    EXPECT_EQ(create("me", s.title, s.description), "ok") << s.title;
    const auto logged = only(routes::CATALOG_COLLECTION_CREATE);
    // Compared as text, so the order of the members and the absence of spaces are pinned along
    // with the values.
    EXPECT_EQ(logged.body, s.body);
    EXPECT_EQ(logged.header("Authorization"), "Token tok");
    EXPECT_EQ(logged.header("Content-Type"), "application/json");
  }

  // Creation accepts 201 and refuses 200. The reply must be readable as a collection, but the size
  // limits are not applied: a title of 500 characters passes here, though a listing refuses 121.
  struct Reply {
    const char* what;
    fake::Steer steer;
    std::string expected;
  } replies[] = {
      {"200 instead of 201",
       {.status = 200, .body = collection_json().dump()},
       "Collection creation failed (200)"},
      {"no limits on a created one",
       {.status = 201, .body = with(collection_json(), "title", std::string(500, 't')).dump()},
       "ok"},
      {"refused with an oversized body",
       {.status = 400, .body = "{}", .pad_to = 524'289},
       std::string(REPLY_TOO_LARGE)},
      {"not a collection", {.status = 201, .body = "{}"}, "Collection response was invalid"},
  };
  for (const auto& r : replies) {
    steer(routes::CATALOG_COLLECTION_CREATE, r.steer);
    EXPECT_EQ(create("me", "T", ""), r.expected) << r.what;
  }
}

TEST_F(CollectionsTest, AddingItemsChecksTheSelectionAndTheReply) {
  const std::string sel = "Collection or item selection is invalid";
  std::vector<std::string> hundred_one;
  for (int i = 0; i < 101; ++i) {
    // 61 letters and three digits give the 64 characters of a hash. Starting at 100 keeps the
    // number three digits wide, from 100 to 200, so all 101 hashes are well formed and distinct.
    std::string h = std::string(61, 'a') + std::to_string(100 + i);
    hundred_one.push_back(h);
  }
  // Hashes are not trimmed: a space and 63 letters have the right length and are still refused.
  // Duplicates are found without regard to case and have their own message, so the two spellings
  // of UPPER_HASH count as one hash given twice.
  struct Case {
    const char* what;
    std::string account, id;
    std::vector<std::string> hashes;
    std::string expected;
    std::string api = "";
  } cases[] = {
      {"no session first", "nobody", "bad", {}, std::string(NO_SAVED_SESSION), "ftp://x"},
      {"bad id", "me", "bad", {HASH}, sel},
      {"no hashes", "me", UUID, {}, sel},
      {"101 hashes", "me", UUID, hundred_one, sel},
      {"63 digits", "me", UUID, {std::string(63, 'a')}, sel},
      {"a letter after f", "me", UUID, {std::string(63, 'a') + "g"}, sel},
      {"a space around", "me", UUID, {" " + std::string(63, 'a')}, sel},
      {"same hash in two cases",
       "me",
       UUID,
       {HASH, text::ascii_lower(UPPER_HASH), UPPER_HASH},
       "Collection item selection contains duplicates"},
      {"bad base last", "me", UUID, {HASH}, "Invalid service URL", "not a url"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(add(c.account, c.id, c.hashes, c.api), c.expected) << c.what;
  EXPECT_TRUE(service.log().empty());

  // 100 distinct hashes in mixed case travel as given, in order.
  std::vector<std::string> hundred(hundred_one.begin(), hundred_one.begin() + 100);
  // Case is ignored only when looking for duplicates. The capitals must reach the service
  // unchanged, which the body comparison below would reveal.
  hundred[0] = UPPER_HASH;
  // The id is in braces both in the request and in this reply, because adding also requires the
  // same spelling back.
  steer(routes::CATALOG_COLLECTION_ITEMS, {.body = collection_json("{" + UUID + "}").dump()});
  EXPECT_EQ(add("me", "{" + UUID + "}", hundred), "ok");
  // All 100 hashes travel in one request; splitting them into batches would fail here.
  const auto logged = only(routes::CATALOG_COLLECTION_ITEMS);
  EXPECT_EQ(logged.body, to_json_text(json{{"sha256", hundred}}));
  EXPECT_EQ(logged.target, "/api/v1/catalog/collections/%7B" + UUID + "%7D/items/");
  EXPECT_EQ(logged.header("Authorization"), "Token tok");

  const std::string limits(COLLECTION_LIMITS);
  // Adding accepts 200 and refuses 201, the reverse of creation. The id, item_count and number of
  // items of the reply are checked, but an empty title passes, although opening the same
  // collection would refuse it.
  struct Reply {
    const char* what;
    fake::Steer steer;
    std::string expected;
  } replies[] = {
      {"201 instead of 200",
       {.status = 201, .body = collection_json().dump()},
       "Adding collection items failed (201)"},
      {"another id", {.body = collection_json(text::ascii_lower(UUID) + "0").dump()}, limits},
      {"item_count 10001", {.body = with(collection_json(), "item_count", 10'001).dump()}, limits},
      {"501 items",
       {.body = with(collection_json(), "items", std::vector<json>(501, collection_item_json()))
                    .dump()},
       limits},
      {"title not limited here", {.body = with(collection_json(), "title", "").dump()}, "ok"},
      {"refused with an oversized body",
       {.status = 404, .body = "{}", .pad_to = 524'289},
       std::string(REPLY_TOO_LARGE)},
  };
  for (const auto& r : replies) {
    steer(routes::CATALOG_COLLECTION_ITEMS, r.steer);
    EXPECT_EQ(add("me", UUID, {HASH}), r.expected) << r.what;
  }
}

TEST_F(CollectionsTest, CreatedCollectionsCanBeExtendedAndOpened) {
  // The content is the three bytes "zip", which is where the file_size of 3 in the written text
  // comes from.
  const std::string sha = service.add_content({.bytes = "zip", .title = "Song", .published = true});
  auto made =
      create_catalog_collection(sessions.reader(), "me", base(), "Favourites", "mine", true);
  ASSERT_TRUE(made.has_value()) << made.error();
  // Uses the id the service has just given out, so that id must be in one of the accepted forms.
  auto added = add_catalog_collection_items(sessions.reader(), "me", base(), made->id, {sha});
  ASSERT_TRUE(added.has_value()) << added.error();
  ASSERT_EQ(added->items.size(), 1u);
  auto opened = get_catalog_collection(base(), made->id);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->items[0].sha256, sha);
  const std::string written = to_json_text(to_json(*opened));
  // Pins the order of the members in the written text. The comparison stops at created_at, so the
  // times may differ from run to run.
  EXPECT_TRUE(written.starts_with(R"({"id":")" + made->id +
                                  R"(","owner_username":"fake-player","title":"Favourites",)"
                                  R"("description":"mine","cover_url":"","is_public":true,)"
                                  R"("item_count":1,"items":[{"sha256":")" +
                                  sha +
                                  R"(","item_type":"beatmap","title":"Song","artist":"",)"
                                  R"("creator":"","file_size":3,"position":1,"difficulties":[]}],)"
                                  R"("created_at":)"))
      << written;
}

}  // namespace
}  // namespace quarn::catalog::test
