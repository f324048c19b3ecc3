/*
 * Creates, lists and revokes share collections on the share service for a signed-in account. All
 * three handlers are async and follow one path: read the saved access token, return if there is
 * none, then call the upload module with the token, the page's base URL and context.stop. The
 * token comes from the secure store and is not part of the request, so the page names just the
 * account.
 */
#include "commands.hpp"
#include "quarn/app/secure_store.hpp"
#include "quarn/upload/access_token.hpp"
#include "quarn/upload/share_creation.hpp"
#include "quarn/upload/share_management.hpp"

namespace quarn::app {
namespace {

// Every share-service command starts by reading the account's stored session afresh.
Result<std::string> saved_access_token(const std::string& account) {
  QUARN_TRY(auto token, secure_store::SecureTokenStore().read(account));
  // A readable store without a token for this account is turned into a failure here, so the
  // handlers can use the result as a plain string and the service is not called without a session.
  if (!token) return fail(std::string(upload::NO_SAVED_SESSION));
  return std::move(*token);
}

using json_read::field;

// The nested request object is read by the upload module's own reader through record_arg, so its
// keys are defined there and not in this members() list.
struct CreateShareArgs : ServiceAccountArgs {
  upload::ShareCollectionRequest request_data;
  static constexpr auto members() {
    return std::tuple_cat(ServiceAccountArgs::members(),
                          std::tuple{field("requestData", &CreateShareArgs::request_data,
                                           record_arg("ShareCollectionRequest",
                                                      upload::read_share_collection_request))});
  }
};

// Both numbers are passed on as they came, with no cap applied here; 0 is simply the value before
// the request is read.
struct ListSharesArgs : ServiceAccountArgs {
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  static constexpr auto members() {
    return std::tuple_cat(ServiceAccountArgs::members(),
                          std::tuple{field("limit", &ListSharesArgs::limit),
                                     field("offset", &ListSharesArgs::offset)});
  }
};

struct RevokeShareArgs : ServiceAccountArgs {
  std::string code;
  static constexpr auto members() {
    return std::tuple_cat(ServiceAccountArgs::members(),
                          std::tuple{field("code", &RevokeShareArgs::code)});
  }
};

}  // namespace

void add_share_commands(CommandTable& table) {
  table.add(command<CreateShareArgs>(
      "create_share_collection", Kind::async,
      [](const CreateShareArgs& a, CallContext& context) -> Result<ordered_json> {
        QUARN_TRY(const auto token, saved_access_token(a.account_id));
        // Returned without reply(), unlike the other two, because the result is already in the
        // form this handler returns.
        return upload::create_share_collection(token, a.api_base_url, a.request_data, context.stop);
      }));
  table.add(command<ListSharesArgs>(
      "list_my_shares", Kind::async,
      [](const ListSharesArgs& a, CallContext& context) -> Result<ordered_json> {
        QUARN_TRY(const auto token, saved_access_token(a.account_id));
        return reply(upload::share_management::list_my_shares(token, a.api_base_url, a.limit,
                                                              a.offset, context.stop));
      }));
  table.add(command<RevokeShareArgs>(
      "revoke_my_share", Kind::async,
      [](const RevokeShareArgs& a, CallContext& context) -> Result<ordered_json> {
        QUARN_TRY(const auto token, saved_access_token(a.account_id));
        return reply(
            upload::share_management::revoke_my_share(token, a.api_base_url, a.code, context.stop));
      }));
}

}  // namespace quarn::app
