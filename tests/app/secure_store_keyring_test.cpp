// The credential store and its commands against a real Secret Service. scripts/test runs the
// suite inside a D-Bus session with an unlocked test keyring and sets QUARN_TEST_KEYRING; without
// it these tests skip, so that no run ever writes to a user's own keyring.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/app/secure_store.hpp"
#include "quarn/common/digest.hpp"

namespace quarn {
namespace {

using secure_store::DefaultKeyringProvider;
using secure_store::SecureTokenStore;
using secure_store::SessionCredentials;

// New entries are written under CURRENT. LEGACY is looked at when CURRENT has no entry for the
// account.
constexpr std::string_view CURRENT = secure_store::SERVICE;
constexpr std::string_view LEGACY = secure_store::LEGACY_SERVICE;

// Gives each test an account of its own in the test keyring and removes its entries afterwards.
// Tests look at the stored text through provider and run the commands through call(), so they can
// compare what a command answers with what it left behind.
class RealKeyring : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so no test writes before the
  // keyring has answered.
  void SetUp() override {
    if (std::getenv("QUARN_TEST_KEYRING") == nullptr) {
      GTEST_SKIP() << "no test keyring: these tests run only under scripts/test, which starts "
                      "a Secret Service of its own";
    }
    // Inside scripts/test the keyring must be there: failing here beats skipping silently.
    auto probe = provider.get_password(CURRENT, account);
    // The account is new, so a working keyring answers with success and no value. Only an error
    // means that it cannot be reached.
    ASSERT_TRUE(probe) << "the test keyring cannot be reached: " << probe.error();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a skip in SetUp. Without this check a skipped run would
    // still send deletions to whatever keyring the user has.
    if (IsSkipped()) return;
    // Deleting a missing entry answers false and is no error, so both services can be cleared
    // whatever the test stored.
    for (auto service : {CURRENT, LEGACY}) (void)provider.delete_credential(service, account);
  }

  static std::string unique(std::string_view prefix) {
    return std::string(prefix) + uuid::new_v4().value();
  }

  // Looks the command up by name and passes a null handle; the credential commands called here
  // work without one.
  Result<json> call(std::string_view name, const json& args) {
    const app::CommandSpec* spec = app::command_table().find(name);
    if (spec == nullptr) return fail("no command " + std::string(name));
    return app::run_command(*spec, args, nullptr);
  }

  DefaultKeyringProvider provider;
  // Accounts are unique per run, so parallel tests and earlier runs never meet.
  const std::string account = unique("test-account-");
};

// A missing entry is a success with no value, and deleting it answers false. Callers can therefore
// tell "nothing stored" from a keyring that failed.
TEST_F(RealKeyring, ProviderTellsAMissingEntryApartAndReplacesValues) {
  EXPECT_EQ(provider.get_password(CURRENT, account).value(), std::nullopt);
  EXPECT_EQ(provider.delete_credential(CURRENT, account).value(), false);

  ASSERT_TRUE(provider.set_password(CURRENT, account, "first"));
  // Replaces the first value instead of adding a second entry. The character outside ASCII shows
  // that UTF-8 text comes back unchanged.
  ASSERT_TRUE(provider.set_password(CURRENT, account, "zweite Stufe \u2713"));
  EXPECT_EQ(provider.get_password(CURRENT, account).value(), "zweite Stufe \u2713");
  // Entries are told apart by service as well as by account.
  EXPECT_EQ(provider.get_password(LEGACY, account).value(), std::nullopt);
  // A longer name that begins with the stored account finds nothing, so the account is compared
  // whole.
  EXPECT_EQ(provider.get_password(CURRENT, account + "x").value(), std::nullopt);

  EXPECT_EQ(provider.delete_credential(CURRENT, account).value(), true);
  EXPECT_EQ(provider.get_password(CURRENT, account).value(), std::nullopt);
}

// The limit is inclusive: 65536 bytes are stored and 65537 are refused. The refusal comes before
// anything is overwritten, so the largest value is still there afterwards.
TEST_F(RealKeyring, ProviderRefusesValuesOverItsLimitAndKeepsThePreviousEntry) {
  ASSERT_TRUE(provider.set_password(CURRENT, account, "kept"));
  const std::string largest(secure_store::MAX_SECRET_BYTES, 'x');
  ASSERT_TRUE(provider.set_password(CURRENT, account, largest));
  EXPECT_EQ(provider.get_password(CURRENT, account).value(), largest);

  auto too_long = provider.set_password(CURRENT, account, largest + "x");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "Credential value is longer than the limit of 65536 bytes");
  EXPECT_EQ(provider.get_password(CURRENT, account).value(), largest);
}

// Cut off at its NUL, the longer name would equal the account itself, and a write or delete would
// hit that account's entry. All three operations therefore refuse it, and the stored "kept"
// survives.
TEST_F(RealKeyring, ProviderRefusesTextsThatWouldAddressAnotherEntry) {
  ASSERT_TRUE(provider.set_password(CURRENT, account, "kept"));
  const std::string with_nul = account + std::string(1, '\0') + "tail";
  EXPECT_EQ(provider.set_password(CURRENT, with_nul, "other").error(),
            "Credential account is not valid text");
  EXPECT_EQ(provider.get_password(CURRENT, with_nul).error(),
            "Credential account is not valid text");
  EXPECT_EQ(provider.delete_credential(CURRENT, with_nul).error(),
            "Credential account is not valid text");
  // The byte 0xff cannot occur in UTF-8, so the value is refused before it replaces the old one.
  EXPECT_EQ(provider.set_password(CURRENT, account, "bad\xff").error(),
            "Credential value is not valid text");
  EXPECT_EQ(provider.get_password(CURRENT, account).value(), "kept");
}

// Both tokens and the grant live in one keyring entry as one JSON record. The test compares that
// raw text after the writes, because the read commands alone would not show what happened to the
// grant.
TEST_F(RealKeyring, SessionCommandsStoreReadRefreshAndDelete) {
  ASSERT_TRUE(call("store_session_credentials", {{"account", account},
                                                 {"accessToken", "a1"},
                                                 {"refreshToken", "r1"},
                                                 {"offlineGrant", "g1"}}));
  EXPECT_EQ(call("read_access_token", {{"account", account}}).value(), "a1");
  EXPECT_EQ(call("read_refresh_token", {{"account", account}}).value(), "r1");

  // A refresh without a grant keeps the stored one.
  ASSERT_TRUE(call("store_refreshed_session_credentials",
                   {{"account", account}, {"accessToken", "a2"}, {"refreshToken", "r2"}}));
  // The tokens are the new ones, while g1 was carried over from the record that the refresh read
  // first.
  EXPECT_EQ(provider.get_password(CURRENT, account).value(),
            R"({"access_token":"a2","refresh_token":"r2","offline_grant":"g1"})");

  // A new session with a null grant removes it.
  ASSERT_TRUE(call("store_session_credentials", {{"account", account},
                                                 {"accessToken", "a3"},
                                                 {"refreshToken", "r3"},
                                                 {"offlineGrant", nullptr}}));
  EXPECT_EQ(provider.get_password(CURRENT, account).value(),
            R"({"access_token":"a3","refresh_token":"r3","offline_grant":null})");

  // A bare access token is stored with an empty refresh token, which reads as none.
  ASSERT_TRUE(call("store_access_token", {{"account", account}, {"token", "only"}}));
  EXPECT_EQ(call("read_access_token", {{"account", account}}).value(), "only");
  // Compares with JSON null: the page gets null and not an empty string.
  EXPECT_EQ(call("read_refresh_token", {{"account", account}}).value(), nullptr);

  EXPECT_EQ(call("delete_access_token", {{"account", account}}).value(), nullptr);
  EXPECT_EQ(call("read_access_token", {{"account", account}}).value(), nullptr);
  // The entry is already gone, and deleting again still succeeds with null.
  EXPECT_EQ(call("delete_access_token", {{"account", account}}).value(), nullptr);
}

// A grant of 16384 bytes leaves the whole record far below the provider's limit of 65536. It is
// read back through a default-built store, which uses the same keyring and services as the
// commands.
TEST_F(RealKeyring, ALongOfflineGrantIsStored) {
  const std::string grant(16384, 'g');
  ASSERT_TRUE(call("store_session_credentials", {{"account", account},
                                                 {"accessToken", "a"},
                                                 {"refreshToken", "r"},
                                                 {"offlineGrant", grant}}));
  EXPECT_EQ(SecureTokenStore().read_session(account).value(),
            (SessionCredentials{"a", "r", grant}));
}

// The read finds nothing under the current service, takes the bare legacy token and writes it
// forward as a full record. The legacy entry stays until the delete, which has to remove both;
// otherwise the next read would copy the old token forward again.
TEST_F(RealKeyring, ALegacyEntryIsCopiedForwardAndDeletedWithTheCurrentOne) {
  ASSERT_TRUE(provider.set_password(LEGACY, account, "legacy-token"));
  EXPECT_EQ(call("read_access_token", {{"account", account}}).value(), "legacy-token");
  EXPECT_EQ(provider.get_password(CURRENT, account).value(),
            R"({"access_token":"legacy-token","refresh_token":"","offline_grant":null})");
  EXPECT_EQ(provider.get_password(LEGACY, account).value(), "legacy-token");

  EXPECT_EQ(call("delete_access_token", {{"account", account}}).value(), nullptr);
  EXPECT_EQ(provider.get_password(CURRENT, account).value(), std::nullopt);
  EXPECT_EQ(provider.get_password(LEGACY, account).value(), std::nullopt);
}

TEST_F(RealKeyring, TheDeviceIdentifierIsCreatedOnceAndReused) {
  // Services of this test's own, so the identifier starts out missing on every run.
  const std::string service = unique("ex.quarn.desktop.test-");
  // TearDown clears only the two regular services, so this test deletes what it stores under its
  // own service names.
  const std::string legacy = unique("ex.tolvek.osu.desktop.test-");
  const SecureTokenStore store(provider, service, legacy);
  auto first = store.get_or_create_device_uuid();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(uuid::is_hyphenated(*first));
  EXPECT_EQ(provider.get_password(service, "device-uuid").value(), *first);
  // A second store object gives the same answer, so the identifier comes from the keyring and is
  // not held in the object.
  EXPECT_EQ(SecureTokenStore(provider, service, legacy).get_or_create_device_uuid().value(),
            *first);
  // A new identifier is written under the current service only.
  EXPECT_EQ(provider.get_password(legacy, "device-uuid").value(), std::nullopt);
  (void)provider.delete_credential(service, "device-uuid");

  // A legacy identifier is copied forward unchanged.
  const std::string other_service = unique("ex.quarn.desktop.test-");
  // other_service has no entry yet, so the lookup goes on to this legacy one.
  ASSERT_TRUE(
      provider.set_password(legacy, "device-uuid", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"));
  const SecureTokenStore migrating(provider, other_service, legacy);
  // Only the answer is brought into lower case without braces. The copy keeps the stored text
  // exactly.
  EXPECT_EQ(migrating.get_or_create_device_uuid().value(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(provider.get_password(other_service, "device-uuid").value(),
            "{0F8FAD5B-D9CB-469F-A165-70867728950E}");
  (void)provider.delete_credential(other_service, "device-uuid");
  (void)provider.delete_credential(legacy, "device-uuid");
}

// This command uses the regular service, where another test may already have left an identifier.
// The test therefore compares answers with each other and does not expect a new one.
TEST_F(RealKeyring, TheDeviceCommandAnswersTheSameIdentifierEachTime) {
  auto first = call("get_or_create_device_uuid", json::object());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->is_string());
  EXPECT_TRUE(uuid::is_hyphenated(first->get<std::string>()));
  EXPECT_EQ(call("get_or_create_device_uuid", json::object()).value(), *first);
  // No session command can reach the device entry.
  auto refused = call("delete_access_token", {{"account", "device-uuid"}});
  ASSERT_FALSE(refused);
  // The refused delete left the identifier as it was.
  EXPECT_EQ(call("get_or_create_device_uuid", json::object()).value(), *first);
}

}  // namespace
}  // namespace quarn
