/*
 * Saves a selection of catalog items, or a whole collection, as archives in a folder. Both paths
 * check what was asked, have the service authorize it with one grant per item, match the grants
 * against the request and then fetch the items one after another. Lower-case SHA-256 text is the
 * key that ties a grant, with its address and size, back to its item. A failed check or
 * authorization ends the call, while an item that fails to download only adds a line to the
 * report.
 */
#include "quarn/catalog/downloads.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <variant>

#include "quarn/catalog/access.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/origin_policy.hpp"
#include "quarn/common/text.hpp"
#include "quarn/download/verified_download.hpp"
#include "records.hpp"

namespace quarn::catalog {
namespace {

using json_read::field;
using json_read::Unknown;

// Adds the sizes; none on overflow.
template <typename Items>
std::optional<std::uint64_t> total_size(const Items& items) {
  std::uint64_t total = 0;
  for (const auto& item : items) {
    // Compares with the room left instead of adding first, because an unsigned sum would wrap
    // silently. With 5 left below the maximum, a size of 5 is added and reaches the maximum
    // exactly, while a size of 6 gives none.
    if (item.file_size > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
    total += item.file_size;
  }
  return total;
}

ordered_json digests_body(std::vector<std::string> digests) {
  return ordered_json::object({{"sha256", ordered_json(std::move(digests))}});
}

// Keeps one item's failure from ending the batch: the error becomes a line such as "Title:
// message" and the caller's loop goes on.
void fold(CatalogDownloadReport& report, std::string_view item_title,
          const Result<share_download::DownloadOutcome>& outcome) {
  if (!outcome) {
    report.failures.push_back(std::string(item_title) + ": " + outcome.error().message());
    return;
  }
  share_download::add_to_folder_report(report, *outcome);
}

}  // namespace

Result<CatalogBatchGrant> read_batch_grant(const json& value) {
  using G = CatalogBatchGrant;
  return json_read::read_record<G>(value, Unknown::ignore, field("sha256", &G::sha256),
                                   field("download_url", &G::download_url),
                                   field("file_size", &G::file_size),
                                   field("difficulties", &G::difficulties, records::difficulties));
}

Result<CatalogBatchDownloadResponse> read_batch_download_response(const json& value) {
  using R = CatalogBatchDownloadResponse;
  return json_read::read_record<R>(
      value, Unknown::ignore, field("grants", &R::grants, json_read::list_of(read_batch_grant)));
}

Result<CatalogCollectionDownloadResponse> read_collection_download_response(const json& value) {
  using R = CatalogCollectionDownloadResponse;
  return json_read::read_record<R>(
      value, Unknown::ignore, field("collection_id", &R::collection_id),
      field("grants", &R::grants, json_read::list_of(read_batch_grant)),
      field("next_offset", &R::next_offset));
}

Result<std::vector<CatalogItem>> read_items(const json& value) {
  return json_read::read_list(value, "items", read_item);
}

// Needs no network, so download_catalog_items can refuse a bad selection before it opens the
// folder. request_catalog_batch_download runs it again for callers that come to it directly, as
// the import does.
Status validate_catalog_import_selection(const std::vector<CatalogItem>& items) {
  if (items.empty() || items.size() > MAX_SELECTION_ITEMS) {
    return fail("Select between 1 and " + std::to_string(MAX_SELECTION_ITEMS) + " catalog items");
  }
  // The sum comes before validate_item has bounded each size, so file_size may still be any 64-bit
  // value here and overflow has to be caught apart from the limit.
  const auto total = total_size(items);
  if (!total) return fail("Catalog selection size overflow");
  if (*total > MAX_SELECTION_BYTES)
    return fail("Catalog selection exceeds the 1 GiB transfer limit");
  std::set<std::string> seen;
  for (const auto& item : items) {
    QUARN_TRY_STATUS(validate_item(item));
    // Digests are compared in lower case, so the same hash written once in capitals and once in
    // small letters counts as a duplicate.
    if (!seen.insert(text::ascii_lower(item.sha256)).second)
      return fail("Catalog selection contains duplicate items");
  }
  return ok();
}

// Returns a table with exactly one grant for each selected item, keyed by lower-case digest. Four
// checks give this together: the selection has no duplicates, the reply has as many grants as
// items, each grant names a selected digest, and no digest comes twice. Callers can therefore use
// at() with a lower-cased digest without a missing-key exception.
Result<CatalogGrantTable> request_catalog_batch_download(std::string_view api_base,
                                                         const std::vector<CatalogItem>& items,
                                                         std::stop_token stop) {
  QUARN_TRY_STATUS(validate_catalog_import_selection(items));
  std::vector<std::string> digests;
  std::map<std::string, std::uint64_t> selected;
  for (const auto& item : items) {
    digests.push_back(text::ascii_lower(item.sha256));
    selected.emplace(digests.back(), item.file_size);
  }
  const service::Call spec{.route = "api/v1/catalog/items/batch-download/",
                           .method = "POST",
                           .body = to_json_text(digests_body(digests)),
                           .order = service::Order::body_first,
                           .say = {.transport = "Could not request catalog batch authorization",
                                   .status_prefix = "Catalog batch authorization failed",
                                   .decoding = "Catalog batch authorization was invalid"}};
  QUARN_TRY(CatalogBatchDownloadResponse reply,
            call<CatalogBatchDownloadResponse>(api_base, spec, read_batch_download_response, stop));
  if (reply.grants.size() != items.size())
    return fail("Catalog batch authorization did not match the selection");
  CatalogGrantTable table;
  for (auto& grant : reply.grants) {
    // Writes the digest back in lower case, the form of the keys in selected; an upper-case reply
    // would otherwise find no match.
    QUARN_TRY(grant.sha256, validate_catalog_hash(grant.sha256));
    const auto wanted = selected.find(grant.sha256);
    if (wanted == selected.end() || wanted->second != grant.file_size)
      return fail("Catalog batch grant metadata did not match the selection");
    QUARN_TRY(const url::Url address, origin::checked_storage_upload_url(grant.download_url));
    grant.download_url = address.href();
    if (table.contains(grant.sha256))
      return fail("Catalog batch authorization contains duplicate grants");
    std::string key = grant.sha256;
    table.emplace(std::move(key), std::move(grant));
  }
  return table;
}

// Handles one group of at most COLLECTION_GROUP items. The grants come back in reply order with
// their digests as the service spelled them, so the caller has to look them up by lower-cased
// digest and not pair them by position.
Result<std::vector<CatalogBatchGrant>> request_catalog_collection_download(
    std::string_view api_base, std::string_view collection_id,
    const std::vector<CatalogCollectionItem>& group, std::stop_token stop) {
  // The id becomes part of the route, so it has to pass is_collection_id before the path is put
  // together.
  if (!is_collection_id(collection_id) || group.empty() || group.size() > COLLECTION_GROUP)
    return fail("Collection download selection is invalid");
  std::map<std::string, std::uint64_t> selected;
  std::vector<std::string> digests;
  for (const auto& item : group) {
    QUARN_TRY(std::string digest, validate_catalog_hash(item.sha256));
    const auto limit = size_limit(item.item_type);
    // An item type without a limit is refused. The tests run left to right, so the digest is moved
    // into selected only after type and size have passed; a false second means the digest came
    // earlier in the group.
    if (!limit || item.file_size == 0 || item.file_size > *limit ||
        !selected.emplace(std::move(digest), item.file_size).second) {
      return fail("Collection download metadata is invalid or duplicated");
    }
    digests.push_back(item.sha256);
  }
  const auto total = total_size(group);
  if (!total) return fail("Collection download size overflow");
  if (*total > MAX_SELECTION_BYTES) return fail("Collection download exceeds the 1 GiB limit");
  const service::Call spec{
      .route = "api/v1/catalog/collections/" + std::string(collection_id) + "/download/",
      .method = "POST",
      .body = to_json_text(digests_body(std::move(digests))),
      .order = service::Order::body_first,
      .accepted = {200, 200},
      .say = {.transport = "Could not authorize collection downloads",
              .status_prefix = "Collection download authorization failed",
              .decoding = "Collection download authorization response was invalid"}};
  QUARN_TRY(CatalogCollectionDownloadResponse reply,
            call<CatalogCollectionDownloadResponse>(api_base, spec,
                                                    read_collection_download_response, stop));
  if (reply.collection_id != collection_id || reply.grants.size() != group.size())
    return fail("Collection download authorization did not match the selection");
  // Equal counts alone would let one item be granted twice and another not at all. Recording each
  // digest prevents that: for a group of A and B, a reply of A and A fails on its second grant.
  std::set<std::string> granted;
  for (const auto& grant : reply.grants) {
    QUARN_TRY(const std::string digest, validate_catalog_hash(grant.sha256));
    const auto wanted = selected.find(digest);
    if (wanted == selected.end() || wanted->second != grant.file_size ||
        !granted.insert(digest).second) {
      return fail("Collection download grant metadata did not match the selection");
    }
    QUARN_TRY_STATUS(origin::checked_storage_upload_url(grant.download_url));
  }
  return std::move(reply.grants);
}

ordered_json to_json(const CatalogDownloadReport& report) {
  return ordered_json{{"downloaded", report.downloaded},
                      {"already_in_folder", report.already_in_folder},
                      {"failures", report.failures},
                      {"cleanup_warning", report.cleanup_warning}};
}

std::string handover_title(std::string_view artist, std::string_view title) {
  return std::string(artist) + " - " + std::string(title);
}

std::vector<share_download::ShareDifficulty> share_difficulties(
    const std::vector<CatalogDifficulty>& difficulties) {
  std::vector<share_download::ShareDifficulty> out;
  out.reserve(difficulties.size());
  for (const auto& d : difficulties) out.push_back({d.path, d.version, d.md5});
  return out;
}

Result<CatalogDownloadReport> download_catalog_items(std::string_view api_base,
                                                     const std::vector<CatalogItem>& items,
                                                     const std::string& directory,
                                                     std::stop_token stop) {
  return download_catalog_items(
      api_base, items, [&] { return share_download::open_existing_folder(directory); },
      std::move(stop));
}

Result<CatalogDownloadReport> download_catalog_items(
    std::string_view api_base, const std::vector<CatalogItem>& items,
    const share_download::FolderOpener& open_folder, std::stop_token stop) {
  QUARN_TRY_STATUS(validate_catalog_import_selection(items));
  // The folder is opened before grants are requested, so an unusable folder ends the call without
  // a service request. The one opened folder then serves all the items.
  QUARN_TRY(const files::OpenedFolder folder, open_folder());
  QUARN_TRY(const CatalogGrantTable grants, request_catalog_batch_download(api_base, items, stop));
  CatalogDownloadReport report;
  for (const auto& item : items) {
    const CatalogBatchGrant& grant = grants.at(text::ascii_lower(item.sha256));
    const share_download::ShareItemGrant handover{
        .sha256 = item.sha256,
        .content_type = item.item_type,
        .file_size = item.file_size,
        .title = handover_title(item.artist, item.title),
        .difficulties = share_difficulties(item.difficulties),
        .download_url = grant.download_url};
    // The loop goes on after a failure, so a call that succeeds can still return a report holding
    // nothing but failures.
    fold(report, item.title, share_download::download_item(handover, folder, std::nullopt, stop));
  }
  return report;
}

Result<CatalogDownloadReport> download_catalog_collection(std::string_view api_base,
                                                          const CatalogCollection& collection,
                                                          const std::string& directory,
                                                          std::stop_token stop) {
  return download_catalog_collection(
      api_base, collection, [&] { return share_download::open_existing_folder(directory); },
      std::move(stop));
}

Result<CatalogDownloadReport> download_catalog_collection(
    std::string_view api_base, const CatalogCollection& collection,
    const share_download::FolderOpener& open_folder, std::stop_token stop) {
  QUARN_TRY(const files::OpenedFolder folder, open_folder());
  const auto& items = collection.items;
  if (items.empty()) return fail("This collection has no downloadable items");
  if (items.size() > MAX_COLLECTION_DOWNLOAD_ITEMS)
    return fail("Collection exceeds the supported download limit");
  CatalogDownloadReport report;
  // Each group is authorized just before its own downloads. Were COLLECTION_GROUP 50, 120 items
  // would be cut into positions 0 to 49, 50 to 99 and 100 to 119, with std::min stopping the last
  // group at the end of the list.
  for (std::size_t start = 0; start < items.size(); start += COLLECTION_GROUP) {
    const std::vector<CatalogCollectionItem> group(
        items.begin() + static_cast<std::ptrdiff_t>(start),
        items.begin() +
            static_cast<std::ptrdiff_t>(std::min(items.size(), start + COLLECTION_GROUP)));
    // A group that cannot be authorized ends the whole call with that error, and the report built
    // from earlier groups is not returned.
    QUARN_TRY(const auto grants,
              request_catalog_collection_download(api_base, collection.id, group, stop));
    // Holds pointers into grants, so it must not outlive this pass of the loop.
    std::map<std::string, const CatalogBatchGrant*> by_digest;
    for (const auto& grant : grants) by_digest.emplace(text::ascii_lower(grant.sha256), &grant);
    for (const auto& item : group) {
      const CatalogBatchGrant& grant = *by_digest.at(text::ascii_lower(item.sha256));
      // The collection entry's own list wins; the grant's list is used only when the entry has
      // none.
      const auto& difficulties = item.difficulties.empty() ? grant.difficulties : item.difficulties;
      const share_download::ShareItemGrant handover{
          .sha256 = item.sha256,
          .content_type = item.item_type,
          .file_size = item.file_size,
          .title = handover_title(item.artist, item.title),
          .difficulties = share_difficulties(difficulties),
          .download_url = grant.download_url};
      fold(report, item.title, share_download::download_item(handover, folder, std::nullopt, stop));
    }
  }
  return report;
}

}  // namespace quarn::catalog
