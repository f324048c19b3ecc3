#include "quarn/catalog/access.hpp"

#include "quarn/common/digest.hpp"
#include "quarn/common/origin_policy.hpp"
#include "quarn/common/text.hpp"
#include "text_rules.hpp"

namespace quarn::catalog {

namespace {

bool before_reply(const http::Error& error) {
  return error.kind != http::Fault::too_large && error.kind != http::Fault::read;
}

}  // namespace

Result<url::Url> checked_catalog_api(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return origin::checked_api_base_url(base, true);
}

Result<http::Client> client() {
  // Client::create sets up the transfer library and its TLS back end once per process, whichever
  // thread gets there first.
  auto made = http::Client::create({.total = REQUEST_TIMEOUT, .reply_cap = MAX_REPLY_BYTES});
  if (!made) return fail(std::string(CLIENT_FAILED));
  return made;
}

Result<http::Response> bounded_body(http::HttpResult<http::Response> outcome,
                                    std::string_view transport) {
  if (outcome) return std::move(*outcome);
  switch (outcome.error().kind) {
    case http::Fault::too_large:
      return fail(ErrorKind::too_large, std::string(REPLY_TOO_LARGE));
    case http::Fault::read:
      return fail(std::string(REPLY_UNREADABLE));
    default:
      return fail(std::string(transport));
  }
}

Result<std::string> validate_catalog_hash(std::string_view text) {
  if (!digest::is_sha256_hex(text)) return fail(std::string(INVALID_HASH));
  return text::ascii_lower(text);
}

Status validate_collection_token(std::string_view access_token) {
  if (text::trim(access_token).empty() || text_rules::has_control(access_token)) {
    return fail(std::string(INVALID_SESSION));
  }
  return ok();
}

Result<std::string> required_session(const SessionReader& sessions, std::string_view account_id) {
  QUARN_TRY(auto token, sessions(account_id));
  if (!token) return fail(std::string(NO_SAVED_SESSION));
  QUARN_TRY_STATUS(validate_collection_token(*token));
  return std::move(*token);
}

Result<std::optional<std::string>> optional_session(const SessionReader& sessions,
                                                    const std::optional<std::string>& account_id) {
  if (!account_id) return std::optional<std::string>();
  return sessions(*account_id);
}

std::string status_message(std::string_view prefix, int status) {
  return std::string(prefix) + " (" + std::to_string(status) + ")";
}

namespace {

// Base, route and query: a route under a checked base always resolves, so a failure here is
// only the base's own message.
Result<url::Url> address_of(const CallSpec& spec) {
  QUARN_TRY(const url::Url base, checked_catalog_api(spec.api_base));
  QUARN_TRY(url::Url address, url::join(base, spec.route));
  if (!spec.query.empty()) {
    std::string encoded = url::form_urlencoded(spec.query);
    address.query = address.query && !address.query->empty() ? *address.query + "&" + encoded
                                                             : std::move(encoded);
  }
  return address;
}

// The request of a spec with its client, or the message of the step that refused it.
struct Prepared {
  http::Client client;
  http::Request request;
};

Result<Prepared> prepare(const CallSpec& spec) {
  QUARN_TRY(const url::Url address, address_of(spec));
  QUARN_TRY(http::Client made, client());
  http::Request request{.method = spec.method, .url = address.href()};
  if (spec.token) {
    QUARN_TRY_STATUS(validate_collection_token(*spec.token));
    request.headers.add("Authorization", "Token " + *spec.token);
  }
  if (spec.body) {
    request.headers.add("Content-Type", "application/json");
    request.body = to_json_text(*spec.body);
  }
  return Prepared{std::move(made), std::move(request)};
}

}  // namespace

Result<SentReply> send(const CallSpec& spec, std::stop_token stop) {
  QUARN_TRY(const Prepared prepared, prepare(spec));
  const Accepted accepted = spec.accepted;
  const bool status_first = spec.order == Order::status_first;
  auto outcome = prepared.client.fetch(
      prepared.request, [&](int status) { return !status_first || accepted(status); }, stop);
  if (!outcome && before_reply(outcome.error())) return fail(std::string(spec.transport));
  return SentReply{std::move(outcome)};
}

Result<std::string> exchange(const CallSpec& spec, std::stop_token stop) {
  QUARN_TRY(SentReply sent, send(spec, stop));
  QUARN_TRY(http::Response reply, bounded_body(std::move(sent.outcome), spec.transport));
  if (!spec.accepted(reply.head.status) || !reply.body_read) {
    return fail(status_message(spec.status_prefix, reply.head.status));
  }
  return std::move(reply.body);
}

}  // namespace quarn::catalog
