/*
 * Runs anonymous catalog searches and single-item lookups. A search request read from the page's
 * JSON passes the limit checks, is turned into query parameters and goes out through `call`, which
 * is given the reader for the reply. The readers settle only the shape of the JSON, so a record is
 * not known to be within limits until the matching validate function has accepted it. No state is
 * kept between calls.
 */
#include "quarn/catalog/search.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "quarn/catalog/access.hpp"
#include "quarn/common/text.hpp"
#include "records.hpp"
#include "text_rules.hpp"

namespace quarn::catalog {

namespace {

using json_read::field;
using json_read::ObjectReader;
using json_read::Unknown;

// Matched exactly, case included. An empty sort is refused, whereas an empty type or mode means no
// filter.
constexpr std::array<std::string_view, 6> SORTS = {
    "newest", "plays", "downloads", "favorites", "difficulty_asc", "difficulty_desc"};

// A missing member and a null both mean no bound, and a whole number such as 3 is taken as 3.0.
// The range is left to list_catalog_items.
Result<std::optional<double>> optional_number(ObjectReader& r, std::string_view key) {
  const json* value = r.optional(key);
  if (value == nullptr || value->is_null()) return std::optional<double>();
  if (!value->is_number()) return fail("`" + std::string(key) + "` is not a number");
  return std::optional<double>(value->get<double>());
}

// Text that is empty when absent; null is a wrong type.
Result<std::string> optional_text(ObjectReader& r, std::string_view key) {
  const json* value = r.optional(key);
  if (value == nullptr) return std::string();
  auto text = json_read::as_string(*value);
  if (!text) return fail(json_read::in_member(key, text.error()));
  return std::move(*text);
}

// Both ends are included: 0 and 20 pass, while 20.01, -1 and NaN fail.
bool valid_stars(double stars) {
  return std::isfinite(stars) && stars >= 0 && stars <= 20;
}

}  // namespace

Result<CatalogQuery> read_query(const json& value) {
  using Q = CatalogQuery;
  // The readers given for `tags` and the star bounds tolerate a missing member; null passes for
  // the bounds but not for `tags`.
  return json_read::read_record<Q>(
      value, Unknown::ignore, field("query", &Q::query), field("tags", &Q::tags, optional_text),
      field("itemType", &Q::item_type), field("mode", &Q::mode), field("sort", &Q::sort),
      field("page", &Q::page), field("pageSize", &Q::page_size),
      field("minStars", &Q::min_stars, optional_number),
      field("maxStars", &Q::max_stars, optional_number));
}

Result<CatalogPage> read_page(const json& value) {
  return records::read_paged<CatalogPage>(value, read_item);
}

ordered_json to_json(const CatalogPage& page) {
  // paged_json finds the entry's to_json through the namespace of the entry type, so that overload
  // has to be declared there.
  return records::paged_json(page);
}

Status validate_search(std::string_view query, std::string_view item_type, std::string_view mode,
                       std::string_view sort, std::uint32_t page, std::uint32_t page_size) {
  // Length is measured before trimming, although search_parameters sends the trimmed text, so 129
  // spaces are refused rather than treated as an empty search.
  if (!text_rules::plain_text_within(query, 128)) {
    return fail("Catalog search text is invalid or too long");
  }
  if (!item_type.empty() && item_type != "beatmap" && item_type != "skin") {
    return fail("Unsupported catalog item type");
  }
  // The size test keeps "03" or "12" from passing on the strength of the first digit.
  if (!mode.empty() && !(mode.size() == 1 && mode[0] >= '0' && mode[0] <= '3')) {
    return fail("Unsupported catalog game mode");
  }
  if (std::find(SORTS.begin(), SORTS.end(), sort) == SORTS.end()) {
    return fail("Unsupported catalog sort order");
  }
  if (page_size < 1 || page_size > 100 || page < 1 || page > 1'000'000) {
    return fail("Catalog pagination is outside the allowed range");
  }
  return ok();
}

Status validate_page(const CatalogPage& page, std::uint32_t page_size) {
  const std::uint64_t size = page.results.size();
  // `count` is the total over all pages, so it may exceed this page's results but not fall below
  // them. With a page size of 20, a count of 45 with 20 results passes; a count of 19 with 20
  // results fails.
  if (page.count > 10'000'000 || page.count < size || size > page_size ||
      (page.next && page.next->size() > 2048) || (page.previous && page.previous->size() > 2048)) {
    return fail("Catalog response exceeded the allowed limits");
  }
  // One bad item refuses the whole page; none is dropped silently.
  for (const auto& item : page.results) QUARN_TRY_STATUS(validate_item(item));
  return ok();
}

std::string star_text(double stars) {
  std::array<char, 512> buffer{};
  // Without a precision argument, to_chars picks the shortest digits that round-trip: 4.50 gives
  // "4.5", 5.0 gives "5" and 1e-7 gives "0.0000001". The buffer has room for the longest finite
  // double in this form.
  auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), stars, std::chars_format::fixed);
  if (error != std::errc()) return "0";
  return std::string(buffer.data(), end);
}

// Unset filters are left out, while sort, page and page_size are always sent. A query of " cat "
// with sort "newest" and the defaults gives q=cat, sort=newest, page=1, page_size=20.
std::vector<std::pair<std::string, std::string>> search_parameters(const CatalogQuery& request) {
  std::vector<std::pair<std::string, std::string>> out;
  auto add_trimmed = [&out](const char* name, std::string_view value) {
    const auto trimmed = text::trim(value);
    if (!trimmed.empty()) out.emplace_back(name, std::string(trimmed));
  };
  add_trimmed("q", request.query);
  add_trimmed("tags", request.tags);
  if (!request.item_type.empty()) out.emplace_back("type", request.item_type);
  if (!request.mode.empty()) out.emplace_back("mode", request.mode);
  if (request.min_stars) out.emplace_back("min_stars", star_text(*request.min_stars));
  if (request.max_stars) out.emplace_back("max_stars", star_text(*request.max_stars));
  out.emplace_back("sort", request.sort);
  out.emplace_back("page", std::to_string(request.page));
  out.emplace_back("page_size", std::to_string(request.page_size));
  return out;
}

Result<CatalogPage> list_catalog_items(std::string_view api_base, const CatalogQuery& request,
                                       std::stop_token stop) {
  QUARN_TRY_STATUS(validate_search(request.query, request.item_type, request.mode, request.sort,
                                   request.page, request.page_size));
  // validate_search takes no tags, so they need this check of their own.
  if (!text_rules::plain_text_within(request.tags, 128)) {
    return fail("Catalog tag search is invalid or too long");
  }
  for (const auto& bound : {request.min_stars, request.max_stars}) {
    if (bound && !valid_stars(*bound)) {
      return fail("Catalog star bounds must be finite values from 0 through 20");
    }
  }
  // Compared after the range check, so both values are finite here. Equal bounds are allowed: 5 to
  // 5 passes, 6 to 5 does not.
  if (request.min_stars && request.max_stars && *request.min_stars > *request.max_stars) {
    return fail("Minimum stars must not exceed maximum stars");
  }
  const service::Call spec{.route = "api/v1/catalog/items/",
                           .query = search_parameters(request),
                           .say = {.transport = "Could not load catalog results",
                                   .status_prefix = "Catalog request failed",
                                   .decoding = "Catalog response was invalid"}};
  QUARN_TRY(CatalogPage page, call<CatalogPage>(api_base, spec, read_page, stop));
  // Checked against the size requested, so 21 results for a page of 20 are refused although a page
  // may hold up to 100.
  QUARN_TRY_STATUS(validate_page(page, request.page_size));
  return page;
}

Result<CatalogItem> get_catalog_item(std::string_view api_base, std::string_view sha256,
                                     std::stop_token stop) {
  // The route is built from the checked identifier, so a refused one stops the call before any
  // request.
  QUARN_TRY(const std::string hash, validate_catalog_hash(sha256));
  const service::Call spec{.route = "api/v1/catalog/items/" + hash + "/",
                           .say = {.transport = "Could not load catalog item",
                                   .status_prefix = "Catalog detail request failed",
                                   .decoding = "Catalog response was invalid"}};
  QUARN_TRY(CatalogItem item, call<CatalogItem>(api_base, spec, read_item, stop));
  QUARN_TRY_STATUS(validate_item(item));
  return item;
}

}  // namespace quarn::catalog
