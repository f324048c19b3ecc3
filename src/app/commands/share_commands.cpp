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
  if (!token) return fail(std::string(upload::NO_SAVED_SESSION));
  return std::move(*token);
}

CommandSpec async(std::string name, std::vector<ArgSpec> args, Handler run) {
  return CommandSpec{std::move(name), Kind::async, false, std::move(args), std::move(run)};
}

}  // namespace

void add_share_commands(CommandTable& table) {
  table.add(async("create_share_collection",
                  {arg("accountId", ArgType::text), arg("apiBaseUrl", ArgType::text),
                   record_arg("requestData", "ShareCollectionRequest",
                              [](const json& value) -> Result<std::any> {
                                QUARN_TRY(auto r, upload::read_share_collection_request(value));
                                return std::any(std::move(r));
                              })},
                  [](const Args& a, CallContext& context) -> Result<ordered_json> {
                    QUARN_TRY(const auto token, saved_access_token(a.text("accountId")));
                    return upload::create_share_collection(
                        token, a.text("apiBaseUrl"),
                        a.record<upload::ShareCollectionRequest>("requestData"), context.stop);
                  }));
  table.add(async("list_my_shares",
                  {arg("accountId", ArgType::text), arg("apiBaseUrl", ArgType::text),
                   arg("limit", ArgType::u64), arg("offset", ArgType::u64)},
                  [](const Args& a, CallContext& context) -> Result<ordered_json> {
                    QUARN_TRY(const auto token, saved_access_token(a.text("accountId")));
                    QUARN_TRY(const auto page, upload::share_management::list_my_shares(
                                                   token, a.text("apiBaseUrl"), a.u64("limit"),
                                                   a.u64("offset"), context.stop));
                    return upload::share_management::to_json(page);
                  }));
  table.add(async("revoke_my_share",
                  {arg("accountId", ArgType::text), arg("apiBaseUrl", ArgType::text),
                   arg("code", ArgType::text)},
                  [](const Args& a, CallContext& context) -> Result<ordered_json> {
                    QUARN_TRY(const auto token, saved_access_token(a.text("accountId")));
                    QUARN_TRY_STATUS(upload::share_management::revoke_my_share(
                        token, a.text("apiBaseUrl"), a.text("code"), context.stop));
                    return ordered_json(nullptr);
                  }));
}

}  // namespace quarn::app
