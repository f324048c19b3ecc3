// Catalog search and item details, read without an account.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/catalog/items.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"

namespace quarn::catalog {

// The page's search request (camelCase members).
struct CatalogQuery {
  std::string query{};
  std::string tags{};
  std::string item_type{};
  std::string mode{};
  std::string sort{};
  std::uint32_t page = 1;
  std::uint32_t page_size = 20;
  std::optional<double> min_stars{};
  std::optional<double> max_stars{};
};

struct CatalogPage {
  std::uint64_t count = 0;
  std::optional<std::string> next{};
  std::optional<std::string> previous{};
  std::vector<CatalogItem> results{};
};

[[nodiscard]] Result<CatalogQuery> read_query(const json& value);
[[nodiscard]] Result<CatalogPage> read_page(const json& value);
ordered_json to_json(const CatalogPage& page);

// Search text, type, mode, sort, then pagination.
[[nodiscard]] Status validate_search(std::string_view query, std::string_view item_type,
                                     std::string_view mode, std::string_view sort,
                                     std::uint32_t page, std::uint32_t page_size);
// The page's own limits, then every item through validate_item.
[[nodiscard]] Status validate_page(const CatalogPage& page, std::uint32_t page_size);

// The query parameters of a search, in the order the service reads them.
std::vector<std::pair<std::string, std::string>> search_parameters(const CatalogQuery& request);
// The shortest decimal text that reads back as the same number, never with an exponent.
std::string star_text(double stars);

[[nodiscard]] Result<CatalogPage> list_catalog_items(std::string_view api_base,
                                                     const CatalogQuery& request,
                                                     std::stop_token stop = {});
[[nodiscard]] Result<CatalogItem> get_catalog_item(std::string_view api_base,
                                                   std::string_view sha256,
                                                   std::stop_token stop = {});

}  // namespace quarn::catalog
