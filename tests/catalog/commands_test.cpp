// The catalog commands through the command table: arguments decoded before any request, replies
// written as JSON, and the signed-in commands reading a real Secret Service (skipped outside the
// keyring session of the test run).
#include <gtest/gtest.h>

#include <cstdlib>

#include "catalog_fixture.hpp"
#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/common/digest.hpp"

namespace quarn::catalog::test {
namespace {

// Runs catalog commands by name, as the application's command table offers them: call() finds the
// command, hands it JSON arguments and returns its JSON reply or error. Requests go to the fake
// service, whose log shows what was sent or that nothing was. The fixture's in-memory sessions
// play no part here; commands that need a session read the real store. Those tests therefore use a
// fixture of their own, which skips them without a test keyring and deletes its account
// afterwards.
Result<json> call(std::string_view name, const json& args) {
  const auto* spec = app::command_table().find(name);
  EXPECT_NE(spec, nullptr) << name;
  return app::run_command(*spec, args, nullptr);
}

TEST_F(CatalogTest, SearchArgumentsAreDecodedBeforeAnyRequest) {
  // A complete, acceptable request. The cases below each spoil one member of a copy, so the
  // refusal can only come from that member.
  const json request = {{"query", "song"}, {"itemType", ""}, {"mode", ""},    {"sort", "newest"},
                        {"page", 1},       {"pageSize", 20}, {"minStars", 1}, {"maxStars", 2.5}};
  for (const char* key : {"query", "sort", "pageSize"}) {
    json missing = request;
    missing.erase(key);
    auto r = call("list_catalog_items", {{"apiBaseUrl", base()}, {"request", missing}});
    ASSERT_FALSE(r.has_value()) << key;
    // Only the start is compared: it names the argument and the command, and the detail after it
    // is left free.
    EXPECT_TRUE(
        r.error().message().starts_with("invalid args `request` for command `list_catalog_items`"))
        << r.error();
  }
  // A number given as text is refused, not converted.
  json text_stars = request;
  text_stars["minStars"] = "1";
  EXPECT_FALSE(call("list_catalog_items", {{"apiBaseUrl", base()}, {"request", text_stars}}));
  EXPECT_TRUE(service.log().empty());

  const std::string sha = service.add_content({.bytes = "zip", .title = "song", .published = true});
  auto page = call("list_catalog_items", {{"apiBaseUrl", base()}, {"request", request}});
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ((*page)["count"], 1);
  EXPECT_EQ((*page)["results"][0]["sha256"], sha);
  EXPECT_TRUE((*page)["next"].is_null());
  // The empty itemType and mode are left out of the query altogether. Whole numbers are written
  // without a fraction, so 1 stays "1" beside "2.5".
  EXPECT_EQ(service.log().back().query,
            "q=song&min_stars=1&max_stars=2.5&sort=newest&page=1&page_size=20");

  auto item = call("get_catalog_item", {{"apiBaseUrl", base()}, {"sha256", sha}});
  ASSERT_TRUE(item.has_value()) << item.error();
  EXPECT_EQ((*item)["uploader"], nullptr);
  EXPECT_EQ(call("get_catalog_item", {{"apiBaseUrl", base()}, {"sha256", "x"}}).error(),
            INVALID_HASH);
}

TEST_F(CatalogTest, AnonymousCollectionListingNeverTouchesTheStore) {
  // Without a keyring session in this process a store read would fail, so success shows none.
  for (bool given_as_null : {true, false}) {
    json args = {{"apiBaseUrl", base()}, {"page", 1}};
    // An account that is null and one that is absent must both mean "no account".
    if (given_as_null) args["accountId"] = nullptr;
    auto listed = call("list_catalog_collections", args);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ((*listed)["count"], 0);
    EXPECT_FALSE(service.log().back().has_header("Authorization"));
  }
}

class CatalogKeyringCommands : public CatalogTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, but GoogleTest still calls TearDown,
    // which is why that one asks IsSkipped() before touching the store.
    if (std::getenv("QUARN_TEST_KEYRING") == nullptr) {
      GTEST_SKIP() << "no test keyring: run under the test session";
    }
  }
  void TearDown() override {
    // The result is dropped on purpose: a test that saved no session under this account has
    // nothing to delete.
    if (!IsSkipped()) (void)call("delete_access_token", {{"account", account}});
  }
  // GoogleTest builds a new fixture object for each test, so each gets a fresh account name and
  // cannot meet a session left by another test or run.
  const std::string account = "catalog-commands-" + uuid::new_v4().value();
};

TEST_F(CatalogKeyringCommands, SignedInCommandsSendTheStoredToken) {
  const std::string sha = service.add_content({.bytes = "zip", .title = "song", .published = true});
  // The spaces around the content are there to be trimmed: the posted comment comes back as "hi".
  const json comment = {
      {"accountId", account}, {"apiBaseUrl", base()}, {"sha256", sha}, {"content", " hi "}};
  // Has to run before the credentials are stored, as it shows the refusal for an account without a
  // session; the next line shows that nothing was sent.
  EXPECT_EQ(call("create_catalog_comment", comment).error(), NO_SAVED_SESSION);
  EXPECT_TRUE(service.log().empty());

  // The token starts with a space on purpose. It must be sent exactly as stored, so the header
  // expected below has two spaces, one after "Token" and one from the token itself.
  ASSERT_TRUE(call("store_session_credentials", {{"account", account},
                                                 {"accessToken", " stored token"},
                                                 {"refreshToken", ""},
                                                 {"offlineGrant", nullptr}}));
  auto posted = call("create_catalog_comment", comment);
  ASSERT_TRUE(posted.has_value()) << posted.error();
  EXPECT_EQ((*posted)["content"], "hi");
  EXPECT_EQ(service.log().back().header("Authorization"), "Token  stored token");

  auto listed = call("list_catalog_collections",
                     {{"apiBaseUrl", base()}, {"accountId", account}, {"page", 1}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(service.log().back().header("Authorization"), "Token  stored token");

  auto published = call("publish_catalog_item",
                        {{"accountId", account}, {"apiBaseUrl", base()}, {"sha256", sha}});
  ASSERT_TRUE(published.has_value()) << published.error();
  EXPECT_EQ((*published)["state"], "published");
}

// The empty account id is looked up like any other, and no session is ever saved under it: the
// signed-in catalog and share commands ask for a session, and the collection listing is sent
// without authorization.
TEST_F(CatalogKeyringCommands, AnEmptyAccountIdHasNoSavedSession) {
  const std::string sha = service.add_content({.bytes = "zip", .title = "song", .published = true});
  // Well formed, like the other arguments here, so that the missing session is the only reason for
  // a refusal.
  const std::string collection = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const json share_request = {{"title", "S"},
                              {"items", {sha}},
                              {"isPublic", false},
                              {"pin", nullptr},
                              {"expiresInDays", 7}};
  // Holds just what is particular to each command; the loop adds the empty account and the base
  // address to all of them.
  const std::pair<const char*, json> cases[] = {
      {"create_catalog_comment", {{"sha256", sha}, {"content", "hi"}}},
      {"toggle_catalog_favorite", {{"sha256", sha}}},
      {"publish_catalog_item", {{"sha256", sha}}},
      {"create_catalog_collection", {{"title", "T"}, {"description", ""}, {"isPublic", true}}},
      {"add_catalog_collection_items", {{"collectionId", collection}, {"hashes", {sha}}}},
      {"create_share_collection", {{"requestData", share_request}}},
      {"list_my_shares", {{"limit", 5}, {"offset", 0}}},
      {"revoke_my_share", {{"code", std::string(32, 'a')}}},
  };
  for (const auto& [command, rest] : cases) {
    json args = rest;
    args["accountId"] = "";
    args["apiBaseUrl"] = base();
    EXPECT_EQ(outcome(call(command, args)), "A saved account session is required") << command;
  }
  // Also makes sure that the single request counted below is the listing's own.
  EXPECT_TRUE(service.log().empty());

  auto listed =
      call("list_catalog_collections", {{"apiBaseUrl", base()}, {"accountId", ""}, {"page", 1}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(service.log().size(), 1u);
  EXPECT_FALSE(service.log().back().has_header("Authorization"));
}

}  // namespace
}  // namespace quarn::catalog::test
