/*
 * Imports chosen catalog items, or a whole collection, into a registered osu!stable installation.
 * Installation and items are checked and the grants obtained before a staging folder is made; each
 * archive is then downloaded there, has its content validated and goes through the import queue to
 * Songs or Skins. The collection path first fetches each item's full record and then joins the
 * same route. Item failures are gathered in the report, a failure of a shared step ends the
 * import, and removal of the staging folder is attempted in both cases once it exists.
 */
#include "quarn/catalog/imports.hpp"

#include <unistd.h>

#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "quarn/archive/validate.hpp"
#include "quarn/catalog/access.hpp"
#include "quarn/catalog/downloads.hpp"
#include "quarn/catalog/search.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/text.hpp"
#include "quarn/download/leftovers.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/download/share_delivery.hpp"
#include "quarn/download/verified_download.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/indexer_folders.hpp"
#include "quarn/library/installation_places.hpp"
#include "quarn/library/local_presence.hpp"

namespace quarn::catalog {
namespace {
namespace fs = std::filesystem;
using share_download::StableImportReport;

// Cuts spaces and hyphens from both ends, including ones that belong to the title itself. The
// result points into the argument, so the text behind it must outlive the result.
std::string_view trim_title(std::string_view text) {
  const auto cut = [](char c) { return c == ' ' || c == '-'; };
  while (!text.empty() && cut(text.front())) text.remove_prefix(1);
  while (!text.empty() && cut(text.back())) text.remove_suffix(1);
  return text;
}

using Stable = share_download::StableTarget;

// Where the item ended: a path in Songs or Skins, or the message that stopped it.
void import_one(const CatalogItem& item, const CatalogBatchGrant& grant, const fs::path& staging,
                const Stable& target, StableImportReport& report, std::stop_token stop) {
  const std::string title = import_title(item.artist, item.title);
  const auto difficulties = share_difficulties(item.difficulties);
  if (item.item_type == "beatmap") {
    std::vector<library::ShareDifficulty> wanted;
    for (const auto& d : difficulties) wanted.push_back({d.path, d.version, d.md5});
    // Looks for the beatmap locally before spending a download on it. Only a definite yes skips
    // the item: a lookup that gives no answer lets the import go on.
    const auto present = library::is_beatmap_in_local_library(title, wanted, std::nullopt);
    if (present && *present) {
      report.skipped.push_back(title);
      return;
    }
  }
  const share_download::ShareItemGrant handover{.sha256 = item.sha256,
                                                .content_type = item.item_type,
                                                .file_size = item.file_size,
                                                .title = title,
                                                .difficulties = difficulties,
                                                .download_url = grant.download_url};
  auto failed = [&](std::string message) {
    report.failures.push_back({title, std::move(message)});
  };
  const auto outcome = share_download::download_item(
      handover, text::decode_utf8_lossy(staging.string()), std::nullopt, std::move(stop));
  // Until there is an archive there is no import to record, so this failure reaches only the
  // report; later ones go through given_up, which records them as well.
  if (!outcome) return failed(outcome.error().message());
  if (std::holds_alternative<share_download::AlreadyInLibrary>(*outcome)) {
    report.skipped.push_back(title);
    return;
  }
  // std::get throws if outcome holds anything else, so a further kind of outcome would have to be
  // handled above this line.
  const auto& archive = std::get<share_download::VerifiedArchive>(*outcome);
  if (archive.cleanup_warning) report.cleanup_warning = true;
  const fs::path staged = archive.path;
  // The queue row then names where the archive ended, not the staging copy.
  const auto given_up = [&](const std::string& message) {
    share_download::record_import(archive, fail(message));
    failed(message);
  };
  const auto valid = archive::validate_content(staged);
  if (!valid) return given_up(valid.error().message());
  // A placeholder whose empty message is not reported: both branches below either assign imported
  // or leave the function.
  Result<queue::ImportResult> imported = fail("");
  if (item.item_type == "beatmap") {
    // The digest handed on is the one validate_content returned for the staged file, not the one
    // from the catalog.
    imported = target.queue.import_verified_beatmap(staged, target.songs, valid->sha256);
  } else {
    const std::string name = staged.filename().string();
    if (!text::is_valid_utf8(name)) return given_up("Invalid staged filename");
    imported = target.queue.import_verified_archive(staged, target.skins, name, valid->sha256);
  }
  if (!imported) return given_up("Import failed: " + imported.error());
  share_download::record_import(archive, imported->path);
  if (imported->cleanup_warning) report.cleanup_warning = true;
  report.imported.push_back(text::decode_utf8_lossy(imported->path.string()));
}

}  // namespace

// An empty artist gives " - Title", trimmed to "Title", and an empty title leaves just "Artist".
// The joined temporary lives until the outer std::string has copied the trimmed view.
std::string import_title(std::string_view artist, std::string_view title) {
  return std::string(trim_title(std::string(artist) + " - " + std::string(title)));
}

Result<library::InstallationRecord> validate_import_target(
    const std::optional<library::InstallationRecord>& record) {
  if (!record) return fail("Selected installation is no longer registered");
  if (record->kind != "stable" || !record->available)
    return fail("Choose an available registered osu!stable installation");
  if (!files::is_directory(record->path))
    return fail("Selected Stable installation is unavailable");
  QUARN_TRY_STATUS(library::stable_folders(*record));
  return *record;
}

// Combines two outcomes so that neither hides the other. With staging left behind, a success stays
// a success with cleanup_warning set, while a failure keeps its own message and gains the cleanup
// note after it.
Result<StableImportReport> finish_import_with_cleanup(Result<StableImportReport> result,
                                                      bool staging_removed) {
  if (staging_removed) return result;
  if (!result) return fail(result.error() + "; temporary staging cleanup failed");
  result->cleanup_warning = true;
  return result;
}

Result<StableImportReport> import_selected_catalog_items(std::string_view api_base,
                                                         const std::vector<CatalogItem>& items,
                                                         std::int64_t installation_id,
                                                         std::stop_token stop) {
  // This limit comes on top of the item and byte limits of a selection, which
  // request_catalog_batch_download applies later.
  if (items.empty() || items.size() > MAX_IMPORT_ITEMS) {
    return fail("Select between 1 and " + std::to_string(MAX_IMPORT_ITEMS) + " catalog items");
  }
  QUARN_TRY(const auto installations, library::list());
  std::optional<library::InstallationRecord> found;
  for (const auto& record : installations) {
    if (record.id == installation_id) {
      found = record;
      break;
    }
  }
  QUARN_TRY(const library::InstallationRecord installation, validate_import_target(found));
  std::set<std::string> seen;
  for (const auto& item : items) {
    QUARN_TRY_STATUS(validate_item(item));
    if (!seen.insert(text::ascii_lower(item.sha256)).second)
      return fail("Catalog selection contains duplicate items");
  }
  QUARN_TRY(const CatalogGrantTable grants, request_catalog_batch_download(api_base, items, stop));
  // Looked up a second time because the service request lies in between: folders that became
  // unusable meanwhile end the import before staging begins.
  QUARN_TRY_STATUS(library::stable_folders(installation));
  // What a copy of the program killed mid-import left must not meet this import.
  leftovers::sweep_all();

  // fetch_add returns the old value and advances it in one step, so imports running at the same
  // time get different numbers.
  auto staging_folder = share_download::create_staging_folder(temp_names::Form::catalog_stage,
                                                              CATALOG_IMPORT_SEQUENCE.fetch_add(1));
  if (!staging_folder) return fail("Could not create private import staging directory");
  const fs::path staging = staging_folder->path();
  // Run at once as a lambda so that an early return, as when the queue cannot be created, ends
  // only this step and still reaches the removal of the staging folder below.
  Result<StableImportReport> result = [&]() -> Result<StableImportReport> {
    auto queue = queue::QueueManager::create(queue::default_db_path());
    if (!queue) return fail("Could not initialize verified import queue");
    const Stable target = share_download::stable_target(installation, std::move(*queue));
    StableImportReport report;
    for (const auto& item : items) {
      import_one(item, grants.at(text::ascii_lower(item.sha256)), staging, target, report, stop);
    }
    return report;
  }();
  return finish_import_with_cleanup(std::move(result),
                                    share_download::remove_staging_folder(*staging_folder));
}

Result<StableImportReport> import_catalog_collection_to_installation(
    std::string_view api_base, const CatalogCollection& collection, std::int64_t installation_id,
    std::stop_token stop) {
  const auto& entries = collection.items;
  if (!is_collection_id(collection.id) || entries.empty() || entries.size() > MAX_IMPORT_ITEMS) {
    return fail("Choose between 1 and " + std::to_string(MAX_IMPORT_ITEMS) +
                " collection items to import");
  }
  std::set<std::string> seen;
  // The whole collection is checked before the first request, so a bad last entry is found without
  // any traffic.
  for (const auto& entry : entries) {
    QUARN_TRY(std::string digest, validate_catalog_hash(entry.sha256));
    if ((entry.item_type != "beatmap" && entry.item_type != "skin") || entry.file_size == 0 ||
        !seen.insert(std::move(digest)).second) {
      return fail("Collection item metadata is invalid or duplicated");
    }
  }
  std::vector<CatalogItem> fetched;
  fetched.reserve(entries.size());
  for (const auto& entry : entries) {
    // One request per entry, one after another; the first failure ends the call before anything is
    // imported.
    QUARN_TRY(CatalogItem item, get_catalog_item(api_base, entry.sha256, stop));
    // A reply for another item must never be imported in this entry's place.
    if (item.item_type != entry.item_type || item.file_size != entry.file_size ||
        !text::ascii_iequals(item.sha256, entry.sha256)) {
      return fail("Collection contents changed; refresh the collection before importing");
    }
    fetched.push_back(std::move(item));
  }
  // The fetched records go on, not the collection's entries, so validate_item judges the same
  // metadata the import will use.
  return import_selected_catalog_items(api_base, fetched, installation_id, std::move(stop));
}

}  // namespace quarn::catalog
