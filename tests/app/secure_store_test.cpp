// The credential store's rules, against an in-memory provider.
#include <gtest/gtest.h>

#include "memory_keyring.hpp"
#include "quarn/app/secure_store.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/text.hpp"

namespace quarn {
namespace {

using secure_store::SecureTokenStore;
using secure_store::SessionCredentials;
using test::MemoryKeyring;
using Op = MemoryKeyring::Op;

// Entries of the in-memory keyring are keyed by service and account, so the tests can place or
// inspect either service's entry directly.
constexpr std::string_view CURRENT = secure_store::SERVICE;
constexpr std::string_view LEGACY = secure_store::LEGACY_SERVICE;

// The text is compared exactly: members stand in a fixed order without spaces, a quote in a token
// is escaped, and a missing grant is written as null instead of being left out.
TEST(SessionRecord, IsWrittenAsCompactJsonInMemberOrder) {
  EXPECT_EQ(secure_store::write_session({"a\"1", "", std::nullopt}),
            R"({"access_token":"a\"1","refresh_token":"","offline_grant":null})");
  EXPECT_EQ(secure_store::write_session({"a", "r", "g"}),
            R"({"access_token":"a","refresh_token":"r","offline_grant":"g"})");
}

// A stored text is a record only if it parses completely and has both tokens as strings. Unknown
// members are ignored and the grant may be missing or null. Anything else is taken whole as the
// access token: {"access_token":"a"} lacks a refresh token, so all 20 characters become the token.
TEST(SecureTokenStore, StoredTextsAreReadAsRecordsOrAsBareTokens) {
  struct Case {
    std::string stored;
    std::optional<std::string> access;  // nullopt: the whole stored text
    // What read_refresh answers. nullopt covers an empty token as well as a bare text; the session
    // record then holds "".
    std::optional<std::string> refresh;
    // An empty grant is a value of its own and differs from nullopt.
    std::optional<std::string> grant;
  };
  const Case cases[] = {
      {"bare-token", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","extra":{"x":1}})", "a", "r", std::nullopt},
      {R"({"access_token":"a","refresh_token":"","offline_grant":null})", "a", std::nullopt,
       std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","offline_grant":"g"})", "a", "r", "g"},
      {R"({"access_token":"a","refresh_token":"r","offline_grant":""})", "a", "r", ""},
      // Not of the record's shape: taken whole, braces and all.
      {R"({"access_token":"a"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r"})", std::nullopt, std::nullopt,
       std::nullopt},
      {R"({"access_token":"a","refresh_token":"r"} x)", std::nullopt, std::nullopt, std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","offline_grant":5})", std::nullopt, std::nullopt,
       std::nullopt},
      {R"({"access_token":1,"refresh_token":"r"})", std::nullopt, std::nullopt, std::nullopt},
      {R"(["a","r",null])", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    MemoryKeyring keyring;
    keyring.entries[{std::string(CURRENT), "acct"}] = c.stored;
    const SecureTokenStore store(keyring);

    auto session = store.read_session("acct");
    ASSERT_TRUE(session && *session) << c.stored;
    // For "bare-token" access is nullopt, so the stored text itself is expected. For the empty
    // text that gives an empty access token, which is still a session and not a missing one.
    const std::string access = c.access.value_or(c.stored);
    EXPECT_EQ(**session, (SessionCredentials{access, c.refresh.value_or(""), c.grant})) << c.stored;
    EXPECT_EQ(store.read("acct").value(), std::optional<std::string>(access)) << c.stored;
    EXPECT_EQ(store.read_refresh("acct").value(), c.refresh) << c.stored;
    // Reading never rewrites what is stored.
    EXPECT_EQ(keyring.writes, 0) << c.stored;
    EXPECT_EQ(keyring.entry(CURRENT, "acct"), c.stored);
  }
}

// Neither service has an entry, which is a success without a value and not an error.
TEST(SecureTokenStore, AnAccountWithNoEntryReadsAsNone) {
  MemoryKeyring keyring;
  const SecureTokenStore store(keyring);
  EXPECT_EQ(store.read_session("nobody").value(), std::nullopt);
  EXPECT_EQ(store.read("nobody").value(), std::nullopt);
  EXPECT_EQ(store.read_refresh("nobody").value(), std::nullopt);
}

// A store call leaves the legacy entry as it is. Once a current entry exists it takes precedence,
// so the untouched "old" does not show up in later reads.
TEST(SecureTokenStore, StoresUnderTheCurrentServiceOnly) {
  MemoryKeyring keyring;
  keyring.entries[{std::string(LEGACY), "acct"}] = "old";
  const SecureTokenStore store(keyring);
  ASSERT_TRUE(store.store_session_with_grant("acct", "a", "r", "g"));
  EXPECT_EQ(keyring.entry(CURRENT, "acct"),
            R"({"access_token":"a","refresh_token":"r","offline_grant":"g"})");
  EXPECT_EQ(keyring.entry(LEGACY, "acct"), "old");

  // A new session without a grant removes the stored one.
  ASSERT_TRUE(store.store_session_with_grant("acct", "a2", "", std::nullopt));
  // The grant g is gone because a new session replaces the whole record. Only a refresh carries a
  // grant over.
  EXPECT_EQ(store.read_session("acct").value(), (SessionCredentials{"a2", "", std::nullopt}));
  EXPECT_EQ(store.read_refresh("acct").value(), std::nullopt);
}

// A refresh replaces both tokens and merges only the grant. No grant given means "keep what is
// stored", while an empty one counts as given and replaces g1 with "".
TEST(SecureTokenStore, RefreshKeepsTheStoredGrantUnlessOneIsGiven) {
  struct Case {
    const char* name;
    // nullopt leaves the keyring empty, so the refresh has no record to take a grant from.
    std::optional<SessionCredentials> stored;
    // The grant passed to the refresh.
    std::optional<std::string> incoming;
    // The grant expected in the record afterwards.
    std::optional<std::string> kept;
  };
  const SessionCredentials with_grant{"old-a", "old-r", "g1"};
  const Case cases[] = {
      {"null keeps", with_grant, std::nullopt, "g1"},
      {"empty replaces", with_grant, "", ""},
      {"text replaces", with_grant, "g2", "g2"},
      {"no grant stored", SessionCredentials{"old-a", "old-r", std::nullopt}, std::nullopt,
       std::nullopt},
      {"no record, none given", std::nullopt, std::nullopt, std::nullopt},
      {"no record, one given", std::nullopt, "g2", "g2"},
  };
  for (const auto& c : cases) {
    MemoryKeyring keyring;
    if (c.stored) {
      keyring.entries[{std::string(CURRENT), "acct"}] = secure_store::write_session(*c.stored);
    }
    const SecureTokenStore store(keyring);
    ASSERT_TRUE(store.store_refreshed_session("acct", "new-a", "new-r", c.incoming)) << c.name;
    EXPECT_EQ(store.read_session("acct").value(), (SessionCredentials{"new-a", "new-r", c.kept}))
        << c.name;
  }
}

// The refresh has to read the old record to learn its grant. If that read fails it must not write,
// because a record written without the grant would lose it for good.
TEST(SecureTokenStore, RefreshWritesNothingWhenTheStoredRecordCannotBeRead) {
  MemoryKeyring keyring;
  keyring.entries[{std::string(CURRENT), "acct"}] = "old";
  // Makes every read under the current service fail with this text, although an entry is there.
  keyring.fail_on(Op::get, CURRENT, "store unreachable");
  const SecureTokenStore store(keyring);
  auto refreshed = store.store_refreshed_session("acct", "a", "r", std::nullopt);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), "store unreachable");
  EXPECT_EQ(keyring.writes, 0);
}

// The first read copies the bare token into a record under the current service. The copy is what
// counts from then on, so a later change to the legacy entry has no effect.
TEST(SecureTokenStore, ALegacyEntryIsCopiedForwardInRecordFormAndKept) {
  MemoryKeyring keyring;
  keyring.entries[{std::string(LEGACY), "acct"}] = "legacy-token";
  const SecureTokenStore store(keyring);

  EXPECT_EQ(store.read("acct").value(), "legacy-token");
  EXPECT_EQ(keyring.entry(CURRENT, "acct"),
            R"({"access_token":"legacy-token","refresh_token":"","offline_grant":null})");
  EXPECT_EQ(keyring.entry(LEGACY, "acct"), "legacy-token");

  // Later reads come from the current entry.
  keyring.entries[{std::string(LEGACY), "acct"}] = "changed";
  EXPECT_EQ(store.read("acct").value(), "legacy-token");
  // The one write is the copy; the second read found the current entry.
  EXPECT_EQ(keyring.writes, 1);

  ASSERT_TRUE(store.remove("acct"));
  // Removal clears both services. A legacy entry left behind would bring the account back at the
  // next read.
  EXPECT_TRUE(keyring.entries.empty());
}

// The refresh looks the old record up with the same fallback as a read, so it finds the grant
// under the legacy service. The result is a2 and r2 with legacy-grant.
TEST(SecureTokenStore, RefreshOfALegacyOnlyAccountKeepsItsGrant) {
  MemoryKeyring keyring;
  keyring.entries[{std::string(LEGACY), "acct"}] =
      secure_store::write_session({"a", "r", "legacy-grant"});
  const SecureTokenStore store(keyring);
  ASSERT_TRUE(store.store_refreshed_session("acct", "a2", "r2", std::nullopt));
  EXPECT_EQ(store.read_session("acct").value(), (SessionCredentials{"a2", "r2", "legacy-grant"}));
}

// The provider's text is passed on unchanged, except that a failed copy gets a prefix saying which
// step failed.
TEST(SecureTokenStore, ProviderFailuresAreReportedInTheProvidersWords) {
  struct Case {
    const char* name;
    Op op;
    std::string_view service;
    std::string expected;
  };
  const Case cases[] = {
      {"current read", Op::get, CURRENT, "boom"},
      {"legacy read", Op::get, LEGACY, "boom"},
      {"copy forward", Op::set, CURRENT, "Failed to persist migrated credentials: boom"},
  };
  for (const auto& c : cases) {
    MemoryKeyring keyring;
    // With only a legacy entry present, one read goes through all three steps: current lookup,
    // legacy lookup and copy. Each case makes one of them fail.
    keyring.entries[{std::string(LEGACY), "acct"}] = "legacy-token";
    keyring.fail_on(c.op, c.service, "boom");
    const SecureTokenStore store(keyring);
    auto read = store.read("acct");
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.expected) << c.name;
    // No failure may leave a current entry behind. A failed copy also fails the read, although the
    // legacy token was found.
    EXPECT_FALSE(keyring.entry(CURRENT, "acct")) << c.name;
  }

  MemoryKeyring keyring;
  // A direct store has no copy step, so its failure carries no prefix.
  keyring.fail_on(Op::set, CURRENT, "too long");
  auto stored = SecureTokenStore(keyring).store_session_with_grant("acct", "a", "r", "g");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "too long");
}

// An id over 256 bytes is refused before the keyring is asked, by every operation; one of 256
// bytes reaches it.
TEST(SecureTokenStore, AnOverlongAccountIdNeverReachesTheKeyring) {
  // Every keyring operation is set to fail with "asked". The error text therefore tells whether
  // the keyring was reached or the id was refused first.
  MemoryKeyring keyring;
  for (const Op op : {Op::get, Op::set, Op::remove}) {
    keyring.fail_on(op, CURRENT, "asked");
    keyring.fail_on(op, LEGACY, "asked");
  }
  const SecureTokenStore store(keyring);
  const std::string overlong(257, 'a');
  const std::string huge(10'000'000, 'a');
  // Pointers keep the loop from copying the ten-million-byte id.
  for (const std::string* account : {&overlong, &huge}) {
    EXPECT_EQ(store.read(*account).error(), "Account id is invalid");
    EXPECT_EQ(store.read_refresh(*account).error(), "Account id is invalid");
    EXPECT_EQ(store.store_session_with_grant(*account, "a", "r", "g").error(),
              "Account id is invalid");
    EXPECT_EQ(store.store_refreshed_session(*account, "a", "r", std::nullopt).error(),
              "Account id is invalid");
    EXPECT_EQ(store.remove(*account).error(), "Account id is invalid");
  }
  // 256 bytes is the largest length let through, so here the keyring's own error appears.
  EXPECT_EQ(store.read(std::string(256, 'a')).error(), "asked");
}

// Both entries are always tried, the current one first. When both fail, the caller hears of the
// current one: "current down" wins over "legacy down".
TEST(SecureTokenStore, DeleteRemovesBothEntriesAndReportsTheFirstFailure) {
  struct Case {
    const char* name;
    std::optional<std::string> current_failure;
    std::optional<std::string> legacy_failure;
    std::optional<std::string> expected;  // nullopt: success
  };
  const Case cases[] = {
      {"both succeed", std::nullopt, std::nullopt, std::nullopt},
      {"current fails", "current down", std::nullopt, "current down"},
      {"legacy fails", std::nullopt, "legacy down", "legacy down"},
      {"both fail", "current down", "legacy down", "current down"},
  };
  for (const auto& c : cases) {
    MemoryKeyring keyring;
    keyring.entries[{std::string(CURRENT), "acct"}] = "a";
    keyring.entries[{std::string(LEGACY), "acct"}] = "b";
    // Another account under the same service, to show that only the named account is touched.
    keyring.entries[{std::string(CURRENT), "other"}] = "c";
    if (c.current_failure) keyring.fail_on(Op::remove, CURRENT, *c.current_failure);
    if (c.legacy_failure) keyring.fail_on(Op::remove, LEGACY, *c.legacy_failure);

    auto removed = SecureTokenStore(keyring).remove("acct");
    // Turns the result into an optional error text, with nullopt for success, so that one
    // comparison covers every case.
    EXPECT_EQ(removed ? std::nullopt : std::optional(removed.error()), c.expected) << c.name;
    // A failed first removal does not stop the second.
    EXPECT_EQ(keyring.entry(CURRENT, "acct").has_value(), c.current_failure.has_value()) << c.name;
    EXPECT_EQ(keyring.entry(LEGACY, "acct").has_value(), c.legacy_failure.has_value()) << c.name;
    EXPECT_EQ(keyring.entry(CURRENT, "other"), "c") << c.name;
  }

  MemoryKeyring empty;
  // With nothing stored, removal counts as success.
  EXPECT_TRUE(SecureTokenStore(empty).remove("nobody"));
}

// The device identifier lives under the same service as the accounts, so its name is closed to
// reads and writes alike. The empty name is refused only for writing and removing; reading it is
// an ordinary lookup.
TEST(SecureTokenStore, RefusesAccountNamesThatAreEmptyOrTheDeviceEntry) {
  MemoryKeyring keyring;
  keyring.entries[{std::string(CURRENT), "device-uuid"}] = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const SecureTokenStore store(keyring);
  struct Case {
    std::string account;
    std::string message;
    bool readable;  // looked up like any other name
  };
  const Case cases[] = {
      {"", "Account name must not be empty", true},
      {"device-uuid", "Account name \"device-uuid\" is reserved for the device identifier", false},
  };
  for (const auto& c : cases) {
    // Each of the three calls has to fail, and the loop below compares their errors with the one
    // message.
    const std::string writes[] = {
        store.store_session_with_grant(c.account, "a", "r", std::nullopt).error(),
        store.store_refreshed_session(c.account, "a", "r", std::nullopt).error(),
        store.remove(c.account).error(),
    };
    for (const auto& e : writes) EXPECT_EQ(e, c.message) << c.account;
    if (c.readable) {
      EXPECT_EQ(store.read_session(c.account).value(), std::nullopt);
      EXPECT_EQ(store.read(c.account).value(), std::nullopt);
      EXPECT_EQ(store.read_refresh(c.account).value(), std::nullopt);
    } else {
      EXPECT_EQ(store.read_session(c.account).error(), c.message);
      EXPECT_EQ(store.read(c.account).error(), c.message);
      EXPECT_EQ(store.read_refresh(c.account).error(), c.message);
    }
  }
  // Nothing was written for either name, and the device entry placed at the start is still the
  // only one.
  EXPECT_EQ(keyring.writes, 0);
  EXPECT_EQ(keyring.entries.size(), 1U);

  // The empty name is looked up unchanged: an entry some other program left under it is found.
  keyring.entries[{std::string(CURRENT), ""}] = "left-by-another";
  EXPECT_EQ(store.read("").value(), std::optional<std::string>("left-by-another"));
}

// The first call finds no entry under either service, so it makes an identifier and stores it.
// Later calls only read.
TEST(DeviceUuid, IsCreatedOnceAsALowerCaseVersion4Uuid) {
  MemoryKeyring keyring;
  const SecureTokenStore store(keyring);
  auto first = store.get_or_create_device_uuid();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(uuid::is_hyphenated(*first));
  EXPECT_EQ(*first, text::ascii_lower(*first));
  // Eight digits, a hyphen, four digits and a hyphen come first, so index 14 holds the version
  // digit.
  EXPECT_EQ((*first)[14], '4');
  EXPECT_EQ(keyring.entry(CURRENT, "device-uuid"), *first);
  EXPECT_EQ(store.get_or_create_device_uuid().value(), *first);
  // The second call answered from the stored entry without writing again.
  EXPECT_EQ(keyring.writes, 1);
  EXPECT_FALSE(keyring.entry(LEGACY, "device-uuid"));
}

// Upper case, braces, missing hyphens and the urn prefix are all accepted on reading. Only the
// answer is normalised; the stored text keeps its form, even when it is copied from the legacy
// service.
TEST(DeviceUuid, AStoredUuidIsAnsweredInCanonicalFormAndLeftAsStored) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string forms[] = {
      canonical,
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "0f8fad5bd9cb469fa16570867728950e",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
  };
  for (const auto& form : forms) {
    // Under CURRENT the entry is used in place. Under LEGACY it is found second and copied, so the
    // same checks cover both paths.
    for (std::string_view service : {CURRENT, LEGACY}) {
      MemoryKeyring keyring;
      keyring.entries[{std::string(service), "device-uuid"}] = form;
      const SecureTokenStore store(keyring);
      EXPECT_EQ(store.get_or_create_device_uuid().value(), canonical) << form;
      // A legacy entry is copied unchanged and kept.
      EXPECT_EQ(keyring.entry(CURRENT, "device-uuid"), form) << form;
      EXPECT_EQ(keyring.entry(service, "device-uuid"), form) << form;
    }
  }
}

// A bad value is reported and not replaced by a new identifier, so the device does not change its
// identity without anyone noticing.
TEST(DeviceUuid, AnInvalidStoredValueFailsEveryTimeAndIsNeverReplaced) {
  for (std::string_view service : {CURRENT, LEGACY}) {
    MemoryKeyring keyring;
    keyring.entries[{std::string(service), "device-uuid"}] = "not-a-uuid";
    const SecureTokenStore store(keyring);
    // Asked twice because the state may differ. With a legacy entry the first call copies the bad
    // text forward and fails, so the second call meets it under the current service.
    for (int call = 0; call < 2; ++call) {
      auto id = store.get_or_create_device_uuid();
      ASSERT_FALSE(id);
      EXPECT_TRUE(id.error().message().starts_with("Stored device UUID is invalid: "))
          << id.error();
      // Some reason has to follow the prefix; its wording is left open.
      EXPECT_GT(id.error().message().size(), std::string("Stored device UUID is invalid: ").size());
    }
    EXPECT_EQ(keyring.entry(CURRENT, "device-uuid"), "not-a-uuid");
  }
}

// The rule stops at the first step that fails and answers no identifier, not even one it has just
// made but could not store.
TEST(DeviceUuid, ProviderFailuresStopTheRule) {
  struct Case {
    const char* name;
    // Decides which write the case reaches: with a legacy entry it is the copy, which adds a
    // prefix to the error; without one it is the new identifier, whose error is passed on as it
    // is.
    bool legacy_entry;
    Op op;
    std::string_view service;
    std::string expected;
  };
  const Case cases[] = {
      {"current read", false, Op::get, CURRENT, "boom"},
      {"legacy read", false, Op::get, LEGACY, "boom"},
      {"new identifier write", false, Op::set, CURRENT, "boom"},
      {"legacy copy write", true, Op::set, CURRENT, "Failed to persist migrated device UUID: boom"},
  };
  for (const auto& c : cases) {
    MemoryKeyring keyring;
    if (c.legacy_entry) {
      keyring.entries[{std::string(LEGACY), "device-uuid"}] =
          "0f8fad5b-d9cb-469f-a165-70867728950e";
    }
    keyring.fail_on(c.op, c.service, "boom");
    auto id = SecureTokenStore(keyring).get_or_create_device_uuid();
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error(), c.expected) << c.name;
    // After a failure the current service still has no device entry, so a later call starts again
    // from the lookup.
    EXPECT_FALSE(keyring.entry(CURRENT, "device-uuid")) << c.name;
  }
}

// The rule takes its operations as functions: read the current entry, read the legacy entry, write
// the current one. Both reads answer none here, so it has to make an identifier, and the one it
// returns must be the one it handed to the write.
TEST(DeviceUuid, TheRuleRunsOverAnyThreeEntryOperations) {
  std::optional<std::string> written;
  auto id = secure_store::get_or_create_uuid_with(
      [] { return Result<std::optional<std::string>>(std::nullopt); },
      [] { return Result<std::optional<std::string>>(std::nullopt); },
      [&](std::string_view value) {
        written = std::string(value);
        return ok();
      });
  ASSERT_TRUE(id);
  EXPECT_EQ(written, *id);
}

}  // namespace
}  // namespace quarn
