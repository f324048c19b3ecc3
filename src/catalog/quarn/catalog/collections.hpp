// Catalog collections: named lists of catalog items kept on the service. Listed anonymously or
// for an account, opened anonymously, created and extended by their signed-in owner.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/catalog/access.hpp"
#include "quarn/catalog/items.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"

namespace quarn::catalog {

inline constexpr std::string_view COLLECTION_LIMITS = "Collection response exceeded allowed limits";

struct CatalogCollectionItem {
  std::string sha256{};
  std::string item_type{};
  std::string title{};
  std::string artist{};
  std::string creator{};
  std::uint64_t file_size = 0;
  std::uint32_t position = 0;
  std::vector<CatalogDifficulty> difficulties{};
  bool operator==(const CatalogCollectionItem&) const = default;
};

struct CatalogCollection {
  std::string id{};
  std::string owner_username{};
  std::string title{};
  std::string description{};
  std::string cover_url{};
  bool is_public = false;
  std::uint32_t item_count = 0;
  std::vector<CatalogCollectionItem> items{};
  std::string created_at{};
  std::string updated_at{};
  bool operator==(const CatalogCollection&) const = default;
};

struct CatalogCollectionPage {
  std::uint64_t count = 0;
  std::optional<std::string> next{};
  std::optional<std::string> previous{};
  std::vector<CatalogCollection> results{};
};

// The same readers serve the service's replies and the page's `collection` argument; they apply
// no limit.
[[nodiscard]] Result<CatalogCollectionItem> read_collection_item(const json& value);
[[nodiscard]] Result<CatalogCollection> read_collection(const json& value);
[[nodiscard]] Result<CatalogCollectionPage> read_collection_page(const json& value);

ordered_json to_json(const CatalogCollectionItem& item);
ordered_json to_json(const CatalogCollection& collection);
ordered_json to_json(const CatalogCollectionPage& page);

// 32 hexadecimal digits in either case: plain, hyphenated 8-4-4-4-12, that in braces, or that
// behind "urn:uuid:".
bool is_collection_id(std::string_view text);

[[nodiscard]] Result<CatalogCollectionPage> list_catalog_collections(
    const SessionReader& sessions, std::string_view api_base,
    const std::optional<std::string>& account_id, std::uint32_t page, std::stop_token stop = {});
[[nodiscard]] Result<CatalogCollection> get_catalog_collection(std::string_view api_base,
                                                               std::string_view collection_id,
                                                               std::stop_token stop = {});
[[nodiscard]] Result<CatalogCollection> create_catalog_collection(
    const SessionReader& sessions, std::string_view account_id, std::string_view api_base,
    std::string_view title, std::string_view description, bool is_public,
    std::stop_token stop = {});
[[nodiscard]] Result<CatalogCollection> add_catalog_collection_items(
    const SessionReader& sessions, std::string_view account_id, std::string_view api_base,
    std::string_view collection_id, const std::vector<std::string>& hashes,
    std::stop_token stop = {});

}  // namespace quarn::catalog
