#include <any>

#include "commands.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/app/secure_store.hpp"
#include "quarn/catalog/access.hpp"
#include "quarn/catalog/collections.hpp"
#include "quarn/catalog/downloads.hpp"
#include "quarn/catalog/imports.hpp"
#include "quarn/catalog/search.hpp"
#include "quarn/catalog/social.hpp"

namespace quarn::app {
namespace {

// Every signed-in catalog call reads the account's session afresh from the credential store.
catalog::SessionReader saved_sessions() {
  return [](std::string_view account) { return secure_store::SecureTokenStore().read(account); };
}

CommandSpec async(std::string name, std::vector<ArgSpec> args, Handler run) {
  return CommandSpec{std::move(name), Kind::async, false, std::move(args), std::move(run)};
}

template <typename Record>
Result<ordered_json> reply(const Result<Record>& result) {
  if (!result) return fail(result.error());
  return catalog::to_json(*result);
}

template <typename Record, typename Reader>
ArgSpec record(std::string key, std::string name, Reader read) {
  return record_arg(std::move(key), std::move(name), [read](const json& value) -> Result<std::any> {
    QUARN_TRY(Record record, read(value));
    return std::any(std::move(record));
  });
}

Result<ordered_json> import_reply(const Result<share_download::StableImportReport>& result) {
  if (!result) return fail(result.error());
  return share_download::to_json(*result);
}

ArgSpec items_arg() {
  return record<std::vector<catalog::CatalogItem>>("items", "list of CatalogItem",
                                                   catalog::read_items);
}

ArgSpec collection_arg() {
  return record<catalog::CatalogCollection>("collection", "CatalogCollection",
                                            catalog::read_collection);
}

}  // namespace

void add_catalog_commands(CommandTable& table) {
  table.add(
      async("list_catalog_items",
            {arg("apiBaseUrl", ArgType::text),
             record<catalog::CatalogQuery>("request", "CatalogQuery", catalog::read_query)},
            [](const Args& a, CallContext& context) -> Result<ordered_json> {
              return reply(catalog::list_catalog_items(
                  a.text("apiBaseUrl"), a.record<catalog::CatalogQuery>("request"), context.stop));
            }));
  table.add(async("get_catalog_item",
                  {arg("apiBaseUrl", ArgType::text), arg("sha256", ArgType::text)},
                  [](const Args& a, CallContext& context) -> Result<ordered_json> {
                    return reply(catalog::get_catalog_item(a.text("apiBaseUrl"), a.text("sha256"),
                                                           context.stop));
                  }));
  table.add(async("list_catalog_comments",
                  {arg("apiBaseUrl", ArgType::text), arg("sha256", ArgType::text)},
                  [](const Args& a, CallContext& context) -> Result<ordered_json> {
                    return reply(catalog::list_catalog_comments(a.text("apiBaseUrl"),
                                                                a.text("sha256"), context.stop));
                  }));
  table.add(async("create_catalog_comment",
                  {arg("accountId", ArgType::text), arg("apiBaseUrl", ArgType::text),
                   arg("sha256", ArgType::text), arg("content", ArgType::text)},
                  [](const Args& a, CallContext& context) -> Result<ordered_json> {
                    return reply(catalog::create_catalog_comment(
                        saved_sessions(), a.text("accountId"), a.text("apiBaseUrl"),
                        a.text("sha256"), a.text("content"), context.stop));
                  }));
  table.add(async("toggle_catalog_favorite",
                  {arg("accountId", ArgType::text), arg("apiBaseUrl", ArgType::text),
                   arg("sha256", ArgType::text)},
                  [](const Args& a, CallContext& context) -> Result<ordered_json> {
                    return reply(catalog::toggle_catalog_favorite(
                        saved_sessions(), a.text("accountId"), a.text("apiBaseUrl"),
                        a.text("sha256"), context.stop));
                  }));
  table.add(async("publish_catalog_item",
                  {arg("accountId", ArgType::text), arg("apiBaseUrl", ArgType::text),
                   arg("sha256", ArgType::text)},
                  [](const Args& a, CallContext& context) -> Result<ordered_json> {
                    return reply(catalog::publish_catalog_item(
                        saved_sessions(), a.text("accountId"), a.text("apiBaseUrl"),
                        a.text("sha256"), context.stop));
                  }));
  table.add(async("list_catalog_collections",
                  {arg("apiBaseUrl", ArgType::text), arg("accountId", ArgType::optional_text),
                   arg("page", ArgType::u32)},
                  [](const Args& a, CallContext& context) -> Result<ordered_json> {
                    return reply(catalog::list_catalog_collections(
                        saved_sessions(), a.text("apiBaseUrl"), a.optional_text("accountId"),
                        a.u32("page"), context.stop));
                  }));
  table.add(async("get_catalog_collection",
                  {arg("apiBaseUrl", ArgType::text), arg("collectionId", ArgType::text)},
                  [](const Args& a, CallContext& context) -> Result<ordered_json> {
                    return reply(catalog::get_catalog_collection(
                        a.text("apiBaseUrl"), a.text("collectionId"), context.stop));
                  }));
  table.add(async("create_catalog_collection",
                  {arg("accountId", ArgType::text), arg("apiBaseUrl", ArgType::text),
                   arg("title", ArgType::text), arg("description", ArgType::text),
                   arg("isPublic", ArgType::boolean)},
                  [](const Args& a, CallContext& context) -> Result<ordered_json> {
                    return reply(catalog::create_catalog_collection(
                        saved_sessions(), a.text("accountId"), a.text("apiBaseUrl"),
                        a.text("title"), a.text("description"), a.boolean("isPublic"),
                        context.stop));
                  }));
  table.add(async("add_catalog_collection_items",
                  {arg("accountId", ArgType::text), arg("apiBaseUrl", ArgType::text),
                   arg("collectionId", ArgType::text), arg("hashes", ArgType::text_list)},
                  [](const Args& a, CallContext& context) -> Result<ordered_json> {
                    return reply(catalog::add_catalog_collection_items(
                        saved_sessions(), a.text("accountId"), a.text("apiBaseUrl"),
                        a.text("collectionId"), a.text_list("hashes"), context.stop));
                  }));
  table.add(async("download_catalog_items",
                  {arg("apiBaseUrl", ArgType::text), items_arg(), arg("directory", ArgType::text)},
                  [](const Args& a, CallContext& context) -> Result<ordered_json> {
                    QUARN_TRY_STATUS(path_scope::check(a.text("directory")));
                    return reply(catalog::download_catalog_items(
                        a.text("apiBaseUrl"), a.record<std::vector<catalog::CatalogItem>>("items"),
                        a.text("directory"), context.stop));
                  }));
  table.add(
      async("download_catalog_collection",
            {arg("apiBaseUrl", ArgType::text), collection_arg(), arg("directory", ArgType::text)},
            [](const Args& a, CallContext& context) -> Result<ordered_json> {
              QUARN_TRY_STATUS(path_scope::check(a.text("directory")));
              return reply(catalog::download_catalog_collection(
                  a.text("apiBaseUrl"), a.record<catalog::CatalogCollection>("collection"),
                  a.text("directory"), context.stop));
            }));
  table.add(
      async("import_catalog_items_to_installation",
            {arg("apiBaseUrl", ArgType::text), items_arg(), arg("installationId", ArgType::i64)},
            [](const Args& a, CallContext& context) -> Result<ordered_json> {
              return import_reply(catalog::import_selected_catalog_items(
                  a.text("apiBaseUrl"), a.record<std::vector<catalog::CatalogItem>>("items"),
                  a.i64("installationId"), context.stop));
            }));
  table.add(async(
      "import_catalog_collection_to_installation",
      {arg("apiBaseUrl", ArgType::text), collection_arg(), arg("installationId", ArgType::i64)},
      [](const Args& a, CallContext& context) -> Result<ordered_json> {
        return import_reply(catalog::import_catalog_collection_to_installation(
            a.text("apiBaseUrl"), a.record<catalog::CatalogCollection>("collection"),
            a.i64("installationId"), context.stop));
      }));
}

}  // namespace quarn::app
