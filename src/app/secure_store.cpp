/*
 * Keeps login sessions and one device identifier as text entries in the system's secret service. A
 * session travels as a small JSON record: SecureTokenStore checks the account, builds or parses
 * the record and hands the text to a KeyringProvider, whose default form checks each text before
 * it reaches libsecret. Lookups try the current service name first and the legacy one second, and
 * what is found only under the legacy name is copied forward before it is returned. The device
 * identifier follows the same path, but is stored as bare text.
 */
#include "quarn/app/secure_store.hpp"

#include "quarn/common/digest.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/text.hpp"
#include "quarn/platform/secret_service.hpp"

namespace quarn::secure_store {
namespace {

// Sessions and the device identifier share one namespace of entries, so a session named like
// the device entry could overwrite, delete or stand for it.
// Too long an id is refused before the keyring is asked: every round trip would carry it.
Status check_readable_account(std::string_view account) {
  // The size is counted in bytes, not characters, and an id of exactly MAX_ACCOUNT_BYTES still
  // passes.
  if (account.size() > MAX_ACCOUNT_BYTES) return fail("Account id is invalid");
  if (account == DEVICE_ACCOUNT) {
    // The message spells the reserved name out, so it has to change together with DEVICE_ACCOUNT.
    return fail("Account name \"device-uuid\" is reserved for the device identifier");
  }
  return ok();
}

// A session is never stored or removed under an empty name; a lookup takes it as given.
Status check_account(std::string_view account) {
  if (account.empty()) return fail("Account name must not be empty");
  return check_readable_account(account);
}

// libsecret takes C strings that must be UTF-8: an embedded NUL would silently address another
// entry, so such texts are refused rather than cut.
Status check_text(std::string_view what, std::string_view value) {
  // Both tests are needed: a NUL is itself valid UTF-8, so the encoding check alone would let it
  // through. The message names the field and leaves out its value, which may be a secret.
  if (value.find('\0') != std::string_view::npos || !text::is_valid_utf8(value)) {
    return fail("Credential " + std::string(what) + " is not valid text");
  }
  return ok();
}

Status check_address(std::string_view service, std::string_view account) {
  QUARN_TRY_STATUS(check_text("service", service));
  return check_text("account", account);
}

}  // namespace

// All three keys are written each time, an absent grant as null. parse_session looks for the same
// names, so a token key renamed on one side only would make the parse fail, and read_stored_text
// would then take the whole JSON text for an access token.
std::string write_session(const SessionCredentials& record) {
  ordered_json out = ordered_json::object();
  out["access_token"] = record.access_token;
  out["refresh_token"] = record.refresh_token;
  out["offline_grant"] =
      record.offline_grant ? ordered_json(*record.offline_grant) : ordered_json(nullptr);
  return to_json_text(out);
}

// Unknown keys are ignored, so a record with extra fields still opens. Text that is not JSON, or a
// record without one of the tokens, is an error, and read_stored_text relies on that error to tell
// a bare token from a record.
Result<SessionCredentials> parse_session(std::string_view text) {
  QUARN_TRY(const json value, json_read::parse_strict(text));
  QUARN_TRY(auto reader, json_read::ObjectReader::open(value, json_read::Unknown::ignore));
  SessionCredentials record;
  QUARN_TRY(record.access_token, reader.required_string("access_token"));
  QUARN_TRY(record.refresh_token, reader.required_string("refresh_token"));
  QUARN_TRY(record.offline_grant, reader.optional_string("offline_grant"));
  return record;
}

// Has no failure result: text that does not parse as a record becomes the access token as it
// stands. A stored `abc` gives the access token `abc`, an empty refresh token and no grant.
SessionCredentials read_stored_text(std::string_view text) {
  auto parsed = parse_session(text);
  if (parsed) return std::move(*parsed);
  return SessionCredentials{std::string(text), std::string(), std::nullopt};
}

// Only presence is tested, so an incoming empty string still replaces the stored grant. With no
// incoming grant the stored one stays, which means a grant can be replaced through here but not
// cleared.
std::optional<std::string> preserve_or_replace_grant(std::optional<std::string> stored,
                                                     std::optional<std::string> incoming) {
  return incoming ? std::move(incoming) : std::move(stored);
}

Result<std::optional<std::string>> DefaultKeyringProvider::get_password(std::string_view service,
                                                                        std::string_view account) {
  QUARN_TRY_STATUS(check_address(service, account));
  return platform::secret_service::lookup(service, account);
}

Status DefaultKeyringProvider::set_password(std::string_view service, std::string_view account,
                                            std::string_view secret) {
  QUARN_TRY_STATUS(check_address(service, account));
  QUARN_TRY_STATUS(check_text("value", secret));
  // The limit applies to the whole stored text, so for a session both tokens, the grant and the
  // JSON around them share it.
  if (secret.size() > MAX_SECRET_BYTES) {
    return fail("Credential value is longer than the limit of " + std::to_string(MAX_SECRET_BYTES) +
                " bytes");
  }
  return platform::secret_service::store(service, account, secret);
}

Result<bool> DefaultKeyringProvider::delete_credential(std::string_view service,
                                                       std::string_view account) {
  QUARN_TRY_STATUS(check_address(service, account));
  return platform::secret_service::clear(service, account);
}

// One instance serves the whole process. It is built on the first call, which the language makes
// safe across threads, and lives until exit, so stores may keep a pointer to it.
KeyringProvider& default_provider() {
  static DefaultKeyringProvider PROVIDER;
  return PROVIDER;
}

// Tries the current entry, then the legacy one, then a new identifier, each only when the step
// before found nothing. A read that fails ends the call at once; treating it as "nothing found"
// would replace an existing identifier with a new one.
Result<std::string> get_or_create_uuid_with(const ReadEntry& read_current,
                                            const ReadEntry& read_legacy,
                                            const WriteEntry& write_current) {
  QUARN_TRY(std::optional<std::string> stored, read_current());
  if (!stored) {
    QUARN_TRY(std::optional<std::string> legacy, read_legacy());
    if (legacy) {
      // A failed write ends the call even though an identifier was read, so one is returned only
      // once it is stored under the current service.
      auto written = write_current(*legacy);
      if (!written) return fail("Failed to persist migrated device UUID", written.error());
      stored = std::move(legacy);
    }
  }
  if (!stored) {
    QUARN_TRY(const std::string fresh, uuid::new_v4());
    auto checked = uuid::parse(fresh);
    if (!checked) return fail("Generated device UUID is invalid", checked.error());
    // The parsed form is what gets stored, so later calls start from the same text that this one
    // returns.
    QUARN_TRY_STATUS(write_current(*checked));
    return std::move(*checked);
  }
  // The stored text keeps whatever form it was written in; only the answer is normalised.
  auto parsed = uuid::parse(*stored);
  // An unreadable identifier is reported rather than replaced, since a new one would silently
  // change the device's identity.
  if (!parsed) return fail("Stored device UUID is invalid", parsed.error());
  return std::move(*parsed);
}

SecureTokenStore::SecureTokenStore(KeyringProvider& provider)
    : SecureTokenStore(provider, std::string(SERVICE), std::string(LEGACY_SERVICE)) {}

// The provider is held by pointer and not owned, so it must outlive the store.
SecureTokenStore::SecureTokenStore(KeyringProvider& provider, std::string service,
                                   std::string legacy_service)
    : provider_(&provider),
      service_(std::move(service)),
      legacy_service_(std::move(legacy_service)) {}

// An error means a lookup or the copy failed; an empty optional means that neither service has the
// account. Reading can therefore write: a legacy hit is stored under the current service, and the
// next read ends at the first lookup.
Result<std::optional<SessionCredentials>> SecureTokenStore::read_session(
    std::string_view account) const {
  QUARN_TRY_STATUS(check_readable_account(account));
  QUARN_TRY(std::optional<std::string> current, provider_->get_password(service_, account));
  // A current entry wins outright, so an older session left under the legacy service stays hidden
  // while this one exists.
  if (current) return std::optional<SessionCredentials>(read_stored_text(*current));
  QUARN_TRY(std::optional<std::string> legacy, provider_->get_password(legacy_service_, account));
  if (!legacy) return std::optional<SessionCredentials>();
  // Copied in record form, so a bare legacy token is stored as a record; the legacy entry
  // stays until the account is deleted.
  SessionCredentials record = read_stored_text(*legacy);
  auto written = provider_->set_password(service_, account, write_session(record));
  if (!written) return fail("Failed to persist migrated credentials", written.error());
  return std::optional<SessionCredentials>(std::move(record));
}

Result<std::optional<std::string>> SecureTokenStore::read(std::string_view account) const {
  QUARN_TRY(auto record, read_session(account));
  if (!record) return std::optional<std::string>();
  return std::optional<std::string>(std::move(record->access_token));
}

Result<std::optional<std::string>> SecureTokenStore::read_refresh(std::string_view account) const {
  QUARN_TRY(auto record, read_session(account));
  // An empty refresh token counts as none. Bare tokens have no other, so their callers get an
  // empty optional instead of an empty string.
  if (!record || record->refresh_token.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(record->refresh_token));
}

// Builds the record from the arguments alone, without looking at the stored one, so a missing
// grant is written as null.
Status SecureTokenStore::store_session_with_grant(std::string_view account,
                                                  std::string_view access_token,
                                                  std::string_view refresh_token,
                                                  std::optional<std::string> offline_grant) const {
  QUARN_TRY_STATUS(check_account(account));
  const SessionCredentials record{std::string(access_token), std::string(refresh_token),
                                  std::move(offline_grant)};
  return provider_->set_password(service_, account, write_session(record));
}

// The old session is read before the write because the write replaces the record, grant included.
// Only the grant is carried over; both tokens come from the arguments. If the read fails, the new
// tokens are not stored.
Status SecureTokenStore::store_refreshed_session(std::string_view account,
                                                 std::string_view access_token,
                                                 std::string_view refresh_token,
                                                 std::optional<std::string> offline_grant) const {
  QUARN_TRY(auto stored, read_session(account));
  auto grant = preserve_or_replace_grant(stored ? std::move(stored->offline_grant) : std::nullopt,
                                         std::move(offline_grant));
  return store_session_with_grant(account, access_token, refresh_token, std::move(grant));
}

Status SecureTokenStore::remove(std::string_view account) const {
  QUARN_TRY_STATUS(check_account(account));
  // The legacy entry goes too even when the first removal fails; the first failure is reported.
  auto current = provider_->delete_credential(service_, account);
  // A legacy entry left behind would be found by the next read_session and copied forward again,
  // bringing the removed session back.
  auto legacy = provider_->delete_credential(legacy_service_, account);
  // Only errors are looked at; the bool of a successful delete is dropped, so a false does not
  // make the removal fail.
  if (!current) return fail(current.error());
  if (!legacy) return fail(legacy.error());
  return ok();
}

// Goes to the provider directly, because the account checks used for sessions refuse
// DEVICE_ACCOUNT.
Result<std::string> SecureTokenStore::get_or_create_device_uuid() const {
  return get_or_create_uuid_with(
      [&] { return provider_->get_password(service_, DEVICE_ACCOUNT); },
      [&] { return provider_->get_password(legacy_service_, DEVICE_ACCOUNT); },
      [&](std::string_view value) {
        return provider_->set_password(service_, DEVICE_ACCOUNT, value);
      });
}

}  // namespace quarn::secure_store
