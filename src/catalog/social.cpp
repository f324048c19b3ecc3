/*
 * Lists and posts an item's comments, switches the signed-in user's favourite mark and asks the
 * service to publish an item. The three calls that change something obtain the account's token
 * before they check their other input, so a session failure is reported first; listing comments
 * needs no session. Comment and favourite replies pass a reader and then a limit check. Publishing
 * instead inspects the reply itself and turns a failed or unexpected one into a result record.
 */
#include "quarn/catalog/social.hpp"

#include "quarn/common/digest.hpp"
#include "quarn/common/text.hpp"
#include "records.hpp"
#include "text_rules.hpp"

namespace quarn::catalog {

namespace {

using json_read::field;
using json_read::Unknown;

// Limits are in characters, not bytes, and both are inclusive. Empty content passes here, though
// validate_comment refuses it for a new comment.
bool comment_within_limits(const CatalogComment& comment) {
  return text_rules::char_count(comment.content) <= 1000 &&
         text_rules::char_count(comment.username) <= 150;
}

// The hash goes into the path as given, so callers pass one that has already been validated. A
// rest of "favorite/" gives "api/v1/catalog/items/{hash}/favorite/".
std::string item_route(const std::string& hash, std::string_view rest) {
  return "api/v1/catalog/items/" + hash + "/" + std::string(rest);
}

}  // namespace

Result<CatalogComment> read_comment(const json& value) {
  using C = CatalogComment;
  // Lengths are not looked at here; listing and posting both apply comment_within_limits
  // afterwards.
  return json_read::read_record<C>(value, Unknown::ignore, field("id", &C::id),
                                   field("username", &C::username), field("content", &C::content),
                                   field("created_at", &C::created_at));
}

Result<CatalogCommentPage> read_comment_page(const json& value) {
  return records::read_paged<CatalogCommentPage>(value, read_comment);
}

Result<CatalogFavoriteResult> read_favorite_result(const json& value) {
  using F = CatalogFavoriteResult;
  return json_read::read_record<F>(value, Unknown::ignore, field("favorited", &F::favorited),
                                   field("favorite_count", &F::favorite_count));
}

ordered_json to_json(const CatalogComment& c) {
  return ordered_json{
      {"id", c.id}, {"username", c.username}, {"content", c.content}, {"created_at", c.created_at}};
}

ordered_json to_json(const CatalogCommentPage& page) {
  return records::paged_json(page);
}

ordered_json to_json(const CatalogFavoriteResult& result) {
  return ordered_json{{"favorited", result.favorited}, {"favorite_count", result.favorite_count}};
}

ordered_json to_json(const CatalogPublishResult& result) {
  // `error` is written even after a success, as null, so the page can rely on the member being
  // there.
  return ordered_json{{"sha256", result.sha256},
                      {"state", result.state},
                      {"error", records::optional_json(result.error)}};
}

Status validate_comment(std::string_view content) {
  // Trimming serves only the blank test. A text of 1000 letters plus one trailing space counts as
  // 1001 and is refused, even though it would be sent trimmed.
  if (text::trim(content).empty() || !text_rules::plain_text_within(content, 1000)) {
    return fail("Comment must contain 1 to 1000 characters and no control characters");
  }
  return ok();
}

Status validate_favorite_result(const CatalogFavoriteResult& result) {
  // Exactly 10,000,000 is still accepted.
  if (result.favorite_count > 10'000'000) {
    return fail("Catalog favorite response exceeded the allowed limits");
  }
  return ok();
}

Result<std::pair<url::Url, std::string>> validate_publish_input(std::string_view api_base,
                                                                std::string_view sha256) {
  // This early test decides which error is given when both arguments are bad: the identifier's.
  // validate_catalog_hash runs later for the lower-case form it returns.
  if (!digest::is_sha256_hex(sha256)) return fail(std::string(INVALID_HASH));
  QUARN_TRY(url::Url base, checked_catalog_api(api_base));
  QUARN_TRY(std::string hash, validate_catalog_hash(sha256));
  return std::pair{std::move(base), std::move(hash)};
}

Result<CatalogCommentPage> list_catalog_comments(std::string_view api_base, std::string_view sha256,
                                                 std::stop_token stop) {
  QUARN_TRY(const std::string hash, validate_catalog_hash(sha256));
  // A single page of 50 is requested; its `next` link is handed to the caller and not followed.
  const service::Call spec{
      .route = item_route(hash, "comments/?page_size=" + std::to_string(COMMENT_PAGE_SIZE)),
      .say = {.transport = "Could not load catalog comments",
              .status_prefix = "Catalog comments request failed",
              .decoding = "Catalog comments response was invalid"}};
  QUARN_TRY(CatalogCommentPage page,
            call<CatalogCommentPage>(api_base, spec, read_comment_page, stop));
  // The service may not send more comments than were asked for. One overlong comment refuses the
  // whole page, while an empty page passes.
  bool within = page.results.size() <= COMMENT_PAGE_SIZE;
  for (const auto& c : page.results) within = within && comment_within_limits(c);
  if (!within) return fail("Catalog comments response exceeded the allowed limits");
  return page;
}

Result<CatalogComment> create_catalog_comment(const SessionReader& sessions,
                                              std::string_view account_id,
                                              std::string_view api_base, std::string_view sha256,
                                              std::string_view content, std::stop_token stop) {
  QUARN_TRY(std::string token, required_session(sessions, account_id));
  QUARN_TRY_STATUS(validate_comment(content));
  QUARN_TRY(const std::string hash, validate_catalog_hash(sha256));
  // The content passed its length check untrimmed and is trimmed only here, so "  hi " is posted
  // as "hi". Only a 201 counts as success; a 200 is handled as a failed request.
  const service::Call spec{
      .route = item_route(hash, "comments/"),
      .method = "POST",
      .token = std::move(token),
      .body = to_json_text(ordered_json{{"content", std::string(text::trim(content))}}),
      .order = service::Order::body_first,
      .accepted = {201, 201},
      .say = {.transport = "Could not post catalog comment",
              .status_prefix = "Catalog comment could not be posted",
              .decoding = "Catalog comment response was invalid"}};
  QUARN_TRY(CatalogComment comment, call<CatalogComment>(api_base, spec, read_comment, stop));
  // The service has already answered 201 by now, so an error from here does not mean that nothing
  // was posted, and a retry may post the comment again.
  if (!comment_within_limits(comment)) {
    return fail("Catalog comment response exceeded the allowed limits");
  }
  return comment;
}

Result<CatalogFavoriteResult> toggle_catalog_favorite(const SessionReader& sessions,
                                                      std::string_view account_id,
                                                      std::string_view api_base,
                                                      std::string_view sha256,
                                                      std::stop_token stop) {
  QUARN_TRY(std::string token, required_session(sessions, account_id));
  QUARN_TRY(const std::string hash, validate_catalog_hash(sha256));
  // The request carries no wanted state; the caller learns the outcome from `favorited` in the
  // reply.
  const service::Call spec{.route = item_route(hash, "favorite/"),
                           .method = "POST",
                           .token = std::move(token),
                           .order = service::Order::body_first,
                           .say = {.transport = "Could not update catalog favorite",
                                   .status_prefix = "Catalog favorite request failed",
                                   .decoding = "Catalog favorite response was invalid"}};
  QUARN_TRY(CatalogFavoriteResult result,
            call<CatalogFavoriteResult>(api_base, spec, read_favorite_result, stop));
  // This runs after the service has accepted the change, so a failure here does not undo it.
  QUARN_TRY_STATUS(validate_favorite_result(result));
  return result;
}

Result<CatalogPublishResult> publish_catalog_item(const SessionReader& sessions,
                                                  std::string_view account_id,
                                                  std::string_view api_base,
                                                  std::string_view sha256, std::stop_token stop) {
  QUARN_TRY(std::string token, required_session(sessions, account_id));
  QUARN_TRY(auto input, validate_publish_input(api_base, sha256));
  const service::Call spec{.route = item_route(input.second, "publish/"),
                           .method = "POST",
                           .token = std::move(token),
                           .order = service::Order::body_first,
                           .accepted = {200, 201},
                           .say = {.transport = "Catalog publication request failed"}};
  // An error from send itself leaves as a failed Result. Only an error held in `sent.reply`
  // becomes a record below, which is why this function uses send and not call.
  QUARN_TRY(service::Sent sent, send(api_base, spec, stop));

  // Starting as "failed" means each early return needs to set only the error. The hash can be
  // moved out now because item_route has already copied it into the route.
  CatalogPublishResult result{.sha256 = std::move(input.second), .state = "failed"};
  const auto& reply = sent.reply;
  if (!reply) {
    result.error = reply.error().message();
    return result;
  }
  const int status = reply->head.status;
  // The status is judged before the body, so a 403 whose body says "published" still fails.
  if (!spec.accepted(status)) {
    result.error = service::status_message("Catalog publication failed", status);
    return result;
  }
  // A body that does not parse is not an error of its own; it falls through to the
  // unexpected-response message at the end.
  auto parsed = json_read::parse_strict(reply->body);
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("publication_status");
    // The type is tested before get, which throws on a value that is not a string.
    if (it != parsed->end() && it->is_string() && it->get<std::string>() == "published") {
      result.state = "published";
      return result;
    }
  }
  // Reached with a 200 or 201 whose body is not a JSON object or lacks the exact word; "Published"
  // or "pending" ends here too.
  result.error = service::status_message("Unexpected catalog publication response", status);
  return result;
}

}  // namespace quarn::catalog
