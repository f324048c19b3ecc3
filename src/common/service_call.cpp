/*
 * Carries out one HTTP exchange described by a Call and words its failures with the sentences the
 * Call supplies. Control runs from exchange through send, which resolves the address, makes a
 * client, builds the request and fetches. A transport failure ends send itself, while a body that
 * failed to arrive travels inside Sent as a result of its own. exchange opens both layers, then
 * judges the status and hands back the body.
 */
#include "quarn/common/service_call.hpp"

namespace quarn::service {

namespace {

// An empty sentence counts as not given, so a Call may leave the special ones out.
std::string said(std::string_view sentence, std::string_view otherwise) {
  return std::string(sentence.empty() ? otherwise : sentence);
}

// Base, route and query: a route built from checked parts under a checked base always resolves.
Result<url::Url> address_of(const Call& call) {
  auto address = url::join(call.base, call.route);
  if (!address) return fail(std::string(call.say.route));
  if (!call.query.empty()) {
    std::string encoded = url::form_urlencoded(call.query);
    // A query already in the joined address is kept: "a=1" with "b=2" becomes "a=1&b=2". An empty
    // one is replaced, which avoids a leading "&".
    address->query = address->query && !address->query->empty() ? *address->query + "&" + encoded
                                                                : std::move(encoded);
  }
  return address;
}

// A body that did not arrive whole, as the call's sentence.
Result<http::Response> read_whole(http::HttpResult<http::Response> outcome, const Call& call) {
  const Say& say = call.say;
  if (outcome) return std::move(*outcome);
  if (outcome.error().kind == http::Fault::too_large) {
    return fail(ErrorKind::too_large, said(say.too_large, say.decoding));
  }
  return fail(call.unanswered, said(say.unreadable, say.decoding));
}

}  // namespace

std::string status_message(std::string_view prefix, int status) {
  return std::string(prefix) + " (" + std::to_string(status) + ")";
}

StatusHook refused_as(int status, std::string message) {
  return [status, message = std::move(message)](int got) -> std::optional<Error> {
    if (got != status) return std::nullopt;
    return Error(message);
  };
}

Result<http::Client> client(const http::Limits& limits, std::string_view failure) {
  auto made = http::Client::create(limits);
  if (!made) return fail(std::string(failure));
  return made;
}

http::Request request(std::string method, const url::Url& address,
                      const std::optional<std::string>& token, std::optional<std::string> body) {
  http::Request out{.method = std::move(method), .url = address.href()};
  if (token) out.headers.add("Authorization", "Token " + *token);
  // A body that is present but empty still gets the JSON header.
  if (body) {
    out.headers.add("Content-Type", "application/json");
    out.body = std::move(*body);
  }
  return out;
}

Result<Sent> send(const Call& call, std::stop_token stop) {
  QUARN_TRY(const url::Url address, address_of(call));
  QUARN_TRY(const http::Client made, client(call.limits, call.say.setup));
  const http::Request outgoing = request(call.method, address, call.token, call.body);
  const bool status_first = call.order == Order::status_first;
  // Under status_first a refused status answers false here; otherwise each status is let through
  // and judged later.
  auto outcome = made.fetch(
      outgoing, [&](int status) { return !status_first || call.accepted(status); }, stop);
  if (!outcome) {
    switch (outcome.error().kind) {
      // These two concern the body, so they leave the switch and reach read_whole.
      case http::Fault::too_large:
      case http::Fault::read:
        break;
      case http::Fault::stopped:
        return fail(ErrorKind::cancelled, said(call.say.stopped, call.say.transport));
      default:
        return fail(call.unanswered, std::string(call.say.transport));
    }
  }
  return Sent{read_whole(std::move(outcome), call)};
}

Result<std::string> exchange(const Call& call, std::stop_token stop) {
  QUARN_TRY(Sent sent, send(call, stop));
  // A body failure is returned here, before the status is looked at.
  QUARN_TRY(http::Response reply, std::move(sent.reply));
  if (!call.accepted(reply.head.status) || !reply.body_read) {
    if (call.on_refused) {
      // The hook may decline with nullopt, and the general message follows, such as "prefix
      // (404)".
      if (auto own = call.on_refused(reply.head.status)) return fail(std::move(*own));
    }
    return fail(status_message(call.say.status_prefix, reply.head.status));
  }
  return std::move(reply.body);
}

}  // namespace quarn::service
