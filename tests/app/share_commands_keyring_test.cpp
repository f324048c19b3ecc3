// The own-shares commands through the command table, with the session read from a real Secret
// Service (skipped outside scripts/test, like the other keyring tests) and the fake service.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/app/secure_store.hpp"
#include "quarn/common/digest.hpp"
#include "share_service.hpp"

namespace quarn {
namespace {

// Stores a session through the same command table the tests exercise, then lets the share commands
// read it back by account and send requests to the fake service. Its request log shows what was
// sent, or that nothing was.
class ShareCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUARN_TEST_KEYRING") == nullptr) {
      GTEST_SKIP() << "no test keyring: run under scripts/test";
    }
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped the test, so the check keeps a skipped run away from
    // the keyring. The result is ignored because a test may end before it stored anything.
    if (!IsSkipped()) (void)call("delete_access_token", {{"account", account}});
  }
  Result<json> call(std::string_view name, const json& args) {
    const auto* spec = app::command_table().find(name);
    EXPECT_NE(spec, nullptr) << name;
    return app::run_command(*spec, args, nullptr);
  }
  void sign_in(const std::string& token) {
    ASSERT_TRUE(call("store_session_credentials", {{"account", account},
                                                   {"accessToken", token},
                                                   {"refreshToken", ""},
                                                   {"offlineGrant", nullptr}}));
  }

  // A new name for each test keeps its keyring entry apart from those of other tests and runs.
  const std::string account = "share-commands-" + uuid::new_v4().value();
  fake::ShareService service;
};

TEST_F(ShareCommands, ListAndRevokeWithTheStoredToken) {
  // Without a session the session message comes first, whatever else is wrong.
  auto none =
      call("list_my_shares",
           {{"accountId", account}, {"apiBaseUrl", "ftp://x"}, {"limit", 0}, {"offset", 0}});
  EXPECT_EQ(none.error(), "A saved account session is required");
  EXPECT_EQ(call("revoke_my_share",
                 {{"accountId", account}, {"apiBaseUrl", service.base_url()}, {"code", "bad"}})
                .error(),
            "A saved account session is required");
  // Both refusals came before any request was sent.
  EXPECT_TRUE(service.log().empty());

  sign_in("stored-token");
  const std::string code = service.add_share({.title = "Listed", .owner = "stored-token"});
  // The base address ends in a slash here, and the listing must still reach the service.
  auto page = call("list_my_shares", {{"accountId", account},
                                      {"apiBaseUrl", service.base_url() + "/"},
                                      {"limit", 5},
                                      {"offset", 0}});
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ((*page)["count"], 1);
  EXPECT_EQ((*page)["results"][0]["share_code"], code);
  EXPECT_EQ(service.log().back().header("Authorization"), "Token stored-token");

  auto revoked = call("revoke_my_share",
                      {{"accountId", account}, {"apiBaseUrl", service.base_url()}, {"code", code}});
  ASSERT_TRUE(revoked.has_value()) << revoked.error();
  // A successful revoke answers JSON null.
  EXPECT_EQ(*revoked, nullptr);

  // Replaces the stored token for the same account. Storing accepts the space; the listing refuses
  // it, with a different message from the one for a missing session.
  sign_in("white space");
  EXPECT_EQ(
      call(
          "list_my_shares",
          {{"accountId", account}, {"apiBaseUrl", service.base_url()}, {"limit", 5}, {"offset", 0}})
          .error(),
      "A valid account session is required");
}

}  // namespace
}  // namespace quarn
