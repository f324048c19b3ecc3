/*
 * Lists, fetches, creates and extends catalog collections, and converts them from and to JSON. A
 * command checks its arguments, describes the request in a service::Call and has a reader turn the
 * reply into a record. Reading settles which fields are there; `within` then settles their sizes,
 * so a reply can parse and still be refused. Creation is the exception and returns the record as
 * read. Nothing is kept between calls, and sessions are read afresh for commands that take them.
 */
#include "quarn/catalog/collections.hpp"

#include <set>

#include "quarn/common/digest.hpp"
#include "quarn/common/text.hpp"
#include "records.hpp"
#include "text_rules.hpp"

namespace quarn::catalog {

namespace {

using json_read::field;
using json_read::Unknown;

// Which tests of the reply limits a command applies.
struct Limits {
  std::optional<std::string_view> id{};  // the reply's id must equal this byte for byte
  bool title = false;                    // not empty, at most 120 characters
  bool description = false;              // at most 2000 characters
  bool listing = false;                  // the id, cover and owner byte limits of a list entry
};

// Mixes two measures: the listing limits count bytes, while title and description count
// characters. A title of 120 two-byte letters is 240 bytes long and still passes.
bool within(const CatalogCollection& c, const Limits& limits) {
  if (limits.id && c.id != *limits.id) return false;
  if (limits.listing &&
      (c.id.size() > 64 || c.cover_url.size() > 500 || c.owner_username.size() > 150)) {
    return false;
  }
  if (limits.title && (c.title.empty() || text_rules::char_count(c.title) > 120)) return false;
  if (limits.description && text_rules::char_count(c.description) > 2000) return false;
  // Applied whatever the limits say. item_count is the number the service states, so it may exceed
  // the items actually sent, up to its own bound.
  return c.items.size() <= 500 && c.item_count <= 10'000;
}

// For id "ab" and rest "items/" this gives "api/v1/catalog/collections/ab/items/"; an empty rest
// leaves the closing slash. The id is inserted unescaped, so callers must have passed it through
// is_collection_id first.
std::string collection_route(std::string_view id, std::string_view rest) {
  return "api/v1/catalog/collections/" + std::string(id) + "/" + std::string(rest);
}

constexpr std::string_view INVALID_REPLY = "Collection response was invalid";

}  // namespace

// Fields not named here are skipped, so a reply that gains new ones can still be read.
// Difficulties need a reader of their own because they are nested records.
Result<CatalogCollectionItem> read_collection_item(const json& value) {
  using I = CatalogCollectionItem;
  return json_read::read_record<I>(
      value, Unknown::ignore, field("sha256", &I::sha256), field("item_type", &I::item_type),
      field("title", &I::title), field("artist", &I::artist), field("creator", &I::creator),
      field("file_size", &I::file_size), field("position", &I::position),
      field("difficulties", &I::difficulties, records::difficulties));
}

// The nested items go through read_collection_item, so the two readers must be kept in step with
// to_json below if a field is added.
Result<CatalogCollection> read_collection(const json& value) {
  using C = CatalogCollection;
  return json_read::read_record<C>(
      value, Unknown::ignore, field("id", &C::id), field("owner_username", &C::owner_username),
      field("title", &C::title), field("description", &C::description),
      field("cover_url", &C::cover_url), field("is_public", &C::is_public),
      field("item_count", &C::item_count),
      field("items", &C::items, json_read::list_of(read_collection_item)),
      field("created_at", &C::created_at), field("updated_at", &C::updated_at));
}

Result<CatalogCollectionPage> read_collection_page(const json& value) {
  return records::read_paged<CatalogCollectionPage>(value, read_collection);
}

// ordered_json keeps keys in the order they are written, so rearranging this list changes the text
// produced.
ordered_json to_json(const CatalogCollectionItem& item) {
  ordered_json difficulties = ordered_json::array();
  for (const auto& d : item.difficulties) difficulties.push_back(to_json(d));
  return ordered_json{{"sha256", item.sha256},     {"item_type", item.item_type},
                      {"title", item.title},       {"artist", item.artist},
                      {"creator", item.creator},   {"file_size", item.file_size},
                      {"position", item.position}, {"difficulties", std::move(difficulties)}};
}

ordered_json to_json(const CatalogCollection& c) {
  ordered_json items = ordered_json::array();
  for (const auto& item : c.items) items.push_back(to_json(item));
  return ordered_json{{"id", c.id},
                      {"owner_username", c.owner_username},
                      {"title", c.title},
                      {"description", c.description},
                      {"cover_url", c.cover_url},
                      {"is_public", c.is_public},
                      {"item_count", c.item_count},
                      {"items", std::move(items)},
                      {"created_at", c.created_at},
                      {"updated_at", c.updated_at}};
}

ordered_json to_json(const CatalogCollectionPage& page) {
  return records::paged_json(page);
}

// Guards the id before it becomes part of a route.
bool is_collection_id(std::string_view t) {
  return uuid::is_any_form(t);
}

Result<CatalogCollectionPage> list_catalog_collections(const SessionReader& sessions,
                                                       std::string_view api_base,
                                                       const std::optional<std::string>& account_id,
                                                       std::uint32_t page, std::stop_token stop) {
  // Without an account the list is requested without a token. The session is read before the page
  // is checked, so a failing reader is reported ahead of a bad page number.
  QUARN_TRY(std::optional<std::string> token, optional_session(sessions, account_id));
  // Pages count from 1, so 0 is refused.
  if (page < 1 || page > 100'000) return fail("Collection page is outside the allowed range");
  const service::Call spec{.route = "api/v1/catalog/collections/",
                           .query = {{"page", std::to_string(page)}},
                           .token = std::move(token),
                           .say = {.transport = "Could not load collections",
                                   .status_prefix = "Collection request failed",
                                   .decoding = INVALID_REPLY}};
  QUARN_TRY(CatalogCollectionPage listing,
            call<CatalogCollectionPage>(api_base, spec, read_collection_page, stop));
  // These two bounds cover the page as a whole: entries delivered, and the total the service
  // states.
  bool valid = listing.results.size() <= 100 && listing.count <= 10'000'000;
  for (const auto& c : listing.results) {
    // A single entry over its limits refuses the whole page; entries are not dropped one by one.
    // Once `valid` is false the remaining entries are no longer examined.
    valid = valid && within(c, {.title = true, .description = true, .listing = true});
  }
  if (!valid) return fail(std::string(COLLECTION_LIMITS));
  return listing;
}

Result<CatalogCollection> get_catalog_collection(std::string_view api_base,
                                                 std::string_view collection_id,
                                                 std::stop_token stop) {
  if (!is_collection_id(collection_id)) return fail("Collection id is invalid");
  // No session is involved, so the details are requested without a token.
  const service::Call spec{.route = collection_route(collection_id, ""),
                           .say = {.transport = "Could not load collection details",
                                   .status_prefix = "Collection details failed",
                                   .decoding = INVALID_REPLY}};
  QUARN_TRY(CatalogCollection c, call<CatalogCollection>(api_base, spec, read_collection, stop));
  // The id test makes sure the reply describes the collection that was asked for, spelled exactly
  // as in the request.
  if (!within(c, {.id = collection_id, .title = true, .description = true})) {
    return fail(std::string(COLLECTION_LIMITS));
  }
  return c;
}

Result<CatalogCollection> create_catalog_collection(
    const SessionReader& sessions, std::string_view account_id, std::string_view api_base,
    std::string_view title, std::string_view description, bool is_public, std::stop_token stop) {
  QUARN_TRY(std::string token, required_session(sessions, account_id));
  const std::string_view trimmed = text::trim(title);
  // The title is measured after trimming, and the trimmed form is what gets sent; a title of
  // spaces alone is refused. The description may be empty and is sent untrimmed.
  if (trimmed.empty() || !text_rules::plain_text_within(trimmed, 120) ||
      !text_rules::plain_text_within(description, 2000)) {
    return fail("Collection title or description is invalid");
  }
  ordered_json body = ordered_json::object();
  body["description"] = std::string(description);
  body["is_public"] = is_public;
  body["title"] = std::string(trimmed);
  // Creation counts as successful only with status 201; adding items, further down, expects 200.
  const service::Call spec{.route = "api/v1/catalog/collections/",
                           .method = "POST",
                           .token = std::move(token),
                           .body = to_json_text(std::move(body)),
                           .order = service::Order::body_first,
                           .accepted = {201, 201},
                           .say = {.transport = "Could not create collection",
                                   .status_prefix = "Collection creation failed",
                                   .decoding = INVALID_REPLY}};
  return call<CatalogCollection>(api_base, spec, read_collection, stop);
}

Result<CatalogCollection> add_catalog_collection_items(
    const SessionReader& sessions, std::string_view account_id, std::string_view api_base,
    std::string_view collection_id, const std::vector<std::string>& hashes, std::stop_token stop) {
  QUARN_TRY(std::string token, required_session(sessions, account_id));
  // Between 1 and 100 hashes are allowed in one request; an empty selection is an error, not a
  // request that does nothing.
  bool valid = is_collection_id(collection_id) && !hashes.empty() && hashes.size() <= 100;
  for (const auto& h : hashes) valid = valid && digest::is_sha256_hex(h);
  if (!valid) return fail("Collection or item selection is invalid");
  std::set<std::string> seen;
  for (const auto& h : hashes) {
    // Hashes are compared in lower case, so the same digest written once in capitals and once in
    // small letters counts as a duplicate. The lower-case forms serve this test only; the request
    // carries the hashes as given.
    if (!seen.insert(text::ascii_lower(h)).second) {
      return fail("Collection item selection contains duplicates");
    }
  }
  // The body is an object whose one key, "sha256", holds an array, even for a single hash.
  const service::Call spec{
      .route = collection_route(collection_id, "items/"),
      .method = "POST",
      .token = std::move(token),
      .body = to_json_text(ordered_json::object({{"sha256", ordered_json(hashes)}})),
      .order = service::Order::body_first,
      .accepted = {200, 200},
      .say = {.transport = "Could not add items to collection",
              .status_prefix = "Adding collection items failed",
              .decoding = INVALID_REPLY}};
  QUARN_TRY(CatalogCollection c, call<CatalogCollection>(api_base, spec, read_collection, stop));
  // Checks the id and the item counts that `within` tests in every case; title and description
  // lengths are not tested for this reply.
  if (!within(c, {.id = collection_id})) return fail(std::string(COLLECTION_LIMITS));
  return c;
}

}  // namespace quarn::catalog
