// Catalog content fetched through the verified download: the service authorises a selection
// (or one group of a collection) first, every grant is proved against what was asked for, and
// only then is a byte of any archive fetched.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/catalog/collections.hpp"
#include "quarn/catalog/items.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"
#include "quarn/download/share_records.hpp"
#include "quarn/download/verified_download.hpp"

namespace quarn::catalog {

inline constexpr std::size_t MAX_SELECTION_ITEMS = 100;
inline constexpr std::uint64_t MAX_SELECTION_BYTES = 1'073'741'824;
inline constexpr std::size_t MAX_COLLECTION_DOWNLOAD_ITEMS = 500;
inline constexpr std::size_t COLLECTION_GROUP = 100;

struct CatalogBatchGrant {
  std::string sha256{};
  std::string download_url{};
  std::uint64_t file_size = 0;
  std::vector<CatalogDifficulty> difficulties{};
  bool operator==(const CatalogBatchGrant&) const = default;
};

struct CatalogBatchDownloadResponse {
  std::vector<CatalogBatchGrant> grants{};
};

struct CatalogCollectionDownloadResponse {
  std::string collection_id{};
  std::vector<CatalogBatchGrant> grants{};
  std::optional<std::uint64_t> next_offset{};  // read, never followed
};

// Undeclared members are ignored; a missing or mistyped member fails.
[[nodiscard]] Result<CatalogBatchGrant> read_batch_grant(const json& value);
[[nodiscard]] Result<CatalogBatchDownloadResponse> read_batch_download_response(const json& value);
[[nodiscard]] Result<CatalogCollectionDownloadResponse> read_collection_download_response(
    const json& value);
// The page's `items` argument: a list of catalog items.
[[nodiscard]] Result<std::vector<CatalogItem>> read_items(const json& value);

// 1 to 100 items of at most 1 GiB together, each a valid item, no digest twice in any case.
[[nodiscard]] Status validate_catalog_import_selection(const std::vector<CatalogItem>& items);

// Grants by lower-case digest: exactly one per selected item, each with the item's size and an
// address on the object-storage host (kept in its checked form).
using CatalogGrantTable = std::map<std::string, CatalogBatchGrant>;
[[nodiscard]] Result<CatalogGrantTable> request_catalog_batch_download(
    std::string_view api_base, const std::vector<CatalogItem>& items, std::stop_token stop = {});

// The grants of one group of 1 to 100 collection items, as the reply holds them, once each has
// been proved against the group.
[[nodiscard]] Result<std::vector<CatalogBatchGrant>> request_catalog_collection_download(
    std::string_view api_base, std::string_view collection_id,
    const std::vector<CatalogCollectionItem>& group, std::stop_token stop = {});

struct CatalogDownloadReport {
  std::vector<std::string> downloaded;         // archives written for this call
  std::vector<std::string> already_in_folder;  // valid copies that were there before it
  std::vector<std::string> failures;           // "{title}: {message}"
  bool cleanup_warning = false;
};

ordered_json to_json(const CatalogDownloadReport& report);

// "{artist} - {title}", untrimmed: the title a catalog download is handed over under.
std::string handover_title(std::string_view artist, std::string_view title);
std::vector<share_download::ShareDifficulty> share_difficulties(
    const std::vector<CatalogDifficulty>& difficulties);

// The chosen items, authorised together, downloaded one after another into the folder; an
// item's failure is recorded and the next one goes on.
[[nodiscard]] Result<CatalogDownloadReport> download_catalog_items(
    std::string_view api_base, const std::vector<CatalogItem>& items, const std::string& directory,
    std::stop_token stop = {});
// The same into the folder `open_folder` opens, once, before any item is fetched.
[[nodiscard]] Result<CatalogDownloadReport> download_catalog_items(
    std::string_view api_base, const std::vector<CatalogItem>& items,
    const share_download::FolderOpener& open_folder, std::stop_token stop = {});

// Every item of the collection (1 to 500), authorised in groups of 100, each group after the
// downloads of the one before.
[[nodiscard]] Result<CatalogDownloadReport> download_catalog_collection(
    std::string_view api_base, const CatalogCollection& collection, const std::string& directory,
    std::stop_token stop = {});
// The same into the folder `open_folder` opens, once, before any item is fetched.
[[nodiscard]] Result<CatalogDownloadReport> download_catalog_collection(
    std::string_view api_base, const CatalogCollection& collection,
    const share_download::FolderOpener& open_folder, std::stop_token stop = {});

}  // namespace quarn::catalog
