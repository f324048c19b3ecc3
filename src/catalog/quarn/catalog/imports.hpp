// Catalog items imported straight into a registered stable installation: authorised together,
// downloaded one after another into a private staging folder, checked again and unpacked into
// Songs or Skins. One item's failure is recorded and the run goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/catalog/collections.hpp"
#include "quarn/catalog/items.hpp"
#include "quarn/common/result.hpp"
#include "quarn/download/share_delivery.hpp"
#include "quarn/library/installations.hpp"

namespace quarn::catalog {

inline constexpr std::size_t MAX_IMPORT_ITEMS = 20;

// Numbers the staging folders of the runs in this process.
inline std::atomic<std::uint64_t> CATALOG_IMPORT_SEQUENCE{0};

// "{artist} - {title}" without spaces and hyphen-minus signs at either end.
std::string import_title(std::string_view artist, std::string_view title);

// The record found for the id (none when there is none) when it is an available stable
// installation whose folder exists right now.
[[nodiscard]] Result<library::InstallationRecord> validate_import_target(
    const std::optional<library::InstallationRecord>& record);

// The reply once the staging folder is gone, or failed to go.
[[nodiscard]] Result<share_download::StableImportReport> finish_import_with_cleanup(
    Result<share_download::StableImportReport> result, bool staging_removed);

[[nodiscard]] Result<share_download::StableImportReport> import_selected_catalog_items(
    std::string_view api_base, const std::vector<CatalogItem>& items, std::int64_t installation_id,
    std::stop_token stop = {});

// Fetches each entry's item afresh and refuses the run when one no longer is what the
// collection showed; then imports the fetched items.
[[nodiscard]] Result<share_download::StableImportReport> import_catalog_collection_to_installation(
    std::string_view api_base, const CatalogCollection& collection, std::int64_t installation_id,
    std::stop_token stop = {});

}  // namespace quarn::catalog
