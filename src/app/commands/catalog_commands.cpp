/*
 * Registers the catalog commands: reading items, comments and collections, making signed-in
 * changes, and downloading or importing items. Each command pairs an argument struct, whose
 * members() ties JSON keys to fields, with a handler that passes those fields and context.stop to
 * a catalog function and turns the outcome into a reply. Signed-in calls are given a session
 * reader rather than a session, so the credential store is consulted when the catalog code asks
 * for an account. Downloads check their folder's grant and then pass on an opener, while imports
 * name an installation by its id.
 */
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
  // The store is built inside the lambda, so the reader captures nothing and stays valid after
  // this function returns.
  return [](std::string_view account) { return secure_store::SecureTokenStore().read(account); };
}

using json_read::field;

// These two readers turn raw JSON into catalog records. They are defined once because the download
// and import structs below take the same records and must decode them alike.
constexpr auto ITEMS = record_arg("list of CatalogItem", catalog::read_items);
constexpr auto COLLECTION = record_arg("CatalogCollection", catalog::read_collection);

// The request is a nested record, so its field needs a reader of its own; the address is a plain
// string and does without one.
struct ListItemsArgs {
  std::string api_base_url;
  catalog::CatalogQuery request;
  static constexpr auto members() {
    return std::tuple{
        field("apiBaseUrl", &ListItemsArgs::api_base_url),
        field("request", &ListItemsArgs::request, record_arg("CatalogQuery", catalog::read_query))};
  }
};

// Shared by the item and comment lookups, which name an item by its hash and pass no account.
struct ItemArgs {
  std::string api_base_url;
  std::string sha256;
  static constexpr auto members() {
    return std::tuple{field("apiBaseUrl", &ItemArgs::api_base_url),
                      field("sha256", &ItemArgs::sha256)};
  }
};

// The account and service address come from the base. This members() hides the base's version, so
// the base's tuple has to be joined in here; without that, those two fields would no longer be
// listed for decoding.
struct SignedInItemArgs : ServiceAccountArgs {
  std::string sha256;
  static constexpr auto members() {
    return std::tuple_cat(ServiceAccountArgs::members(),
                          std::tuple{field("sha256", &SignedInItemArgs::sha256)});
  }
};

// Builds on the signed-in item in the same way, so the joined tuple lists the base's account
// fields, then sha256, then content.
struct CommentArgs : SignedInItemArgs {
  std::string content;
  static constexpr auto members() {
    return std::tuple_cat(SignedInItemArgs::members(),
                          std::tuple{field("content", &CommentArgs::content)});
  }
};

// The account is optional here, so collections can be requested without naming one. That is why
// the struct lists its own fields instead of building on ServiceAccountArgs.
struct ListCollectionsArgs {
  std::string api_base_url;
  std::optional<std::string> account_id;
  std::uint32_t page = 0;
  static constexpr auto members() {
    return std::tuple{field("apiBaseUrl", &ListCollectionsArgs::api_base_url),
                      field("accountId", &ListCollectionsArgs::account_id),
                      field("page", &ListCollectionsArgs::page)};
  }
};

struct CollectionArgs {
  std::string api_base_url;
  std::string collection_id;
  static constexpr auto members() {
    return std::tuple{field("apiBaseUrl", &CollectionArgs::api_base_url),
                      field("collectionId", &CollectionArgs::collection_id)};
  }
};

// The JSON key is isPublic while the field is is_public: the string given to field() is what the
// caller must send, so renaming the C++ member leaves the command's interface unchanged.
struct NewCollectionArgs : ServiceAccountArgs {
  std::string title;
  std::string description;
  bool is_public = false;
  static constexpr auto members() {
    return std::tuple_cat(ServiceAccountArgs::members(),
                          std::tuple{field("title", &NewCollectionArgs::title),
                                     field("description", &NewCollectionArgs::description),
                                     field("isPublic", &NewCollectionArgs::is_public)});
  }
};

// Items are named by their hashes alone, unlike the download and import commands, which take whole
// item records.
struct AddItemsArgs : ServiceAccountArgs {
  std::string collection_id;
  std::vector<std::string> hashes;
  static constexpr auto members() {
    return std::tuple_cat(ServiceAccountArgs::members(),
                          std::tuple{field("collectionId", &AddItemsArgs::collection_id),
                                     field("hashes", &AddItemsArgs::hashes)});
  }
};

// What to fetch (items or a collection, read by `read`) and where it goes (a directory or an
// installation).
template <typename What, typename Where>
struct TransferArgs {
  // There is no members() at this level because the JSON keys differ by use: `what` is read from
  // "items" or "collection", and `where` from "directory" or "installationId". Each derived struct
  // supplies its own mapping.
  std::string api_base_url;
  What what{};
  // The braces matter for the import structs, where this is an integer: it starts at 0 instead of
  // being left indeterminate.
  Where where{};
};

// Here `where` is a folder path, so the handler has to check it against the path grants before
// using it.
struct DownloadItemsArgs : TransferArgs<std::vector<catalog::CatalogItem>, std::string> {
  static constexpr auto members() {
    return std::tuple{field("apiBaseUrl", &DownloadItemsArgs::api_base_url),
                      field("items", &DownloadItemsArgs::what, ITEMS),
                      field("directory", &DownloadItemsArgs::where)};
  }
};

// Takes the whole collection record, not its id, so the caller passes on a collection it already
// has.
struct DownloadCollectionArgs : TransferArgs<catalog::CatalogCollection, std::string> {
  static constexpr auto members() {
    return std::tuple{field("apiBaseUrl", &DownloadCollectionArgs::api_base_url),
                      field("collection", &DownloadCollectionArgs::what, COLLECTION),
                      field("directory", &DownloadCollectionArgs::where)};
  }
};

// Here `where` is a 64-bit installation id. It must stay a separate type from the download
// arguments, whose `where` is a path that goes through the grant check.
struct ImportItemsArgs : TransferArgs<std::vector<catalog::CatalogItem>, std::int64_t> {
  static constexpr auto members() {
    return std::tuple{field("apiBaseUrl", &ImportItemsArgs::api_base_url),
                      field("items", &ImportItemsArgs::what, ITEMS),
                      field("installationId", &ImportItemsArgs::where)};
  }
};

struct ImportCollectionArgs : TransferArgs<catalog::CatalogCollection, std::int64_t> {
  static constexpr auto members() {
    return std::tuple{field("apiBaseUrl", &ImportCollectionArgs::api_base_url),
                      field("collection", &ImportCollectionArgs::what, COLLECTION),
                      field("installationId", &ImportCollectionArgs::where)};
  }
};

}  // namespace

namespace {
// The download folder, opened beneath its grant when the download starts.
share_download::FolderOpener opener(const std::string& where) {
  // The lambda holds a reference to `where`, not a copy, so the string must outlive the opener.
  // The handlers below pass a field of their own arguments; passing a temporary string here would
  // leave the reference dangling.
  return [&where] { return path_scope::open_existing_folder(where, share_download::NO_FOLDER); };
}
}  // namespace

// The commands here are registered as Kind::async and hand context.stop to the catalog call. A new
// command should pass it on too, or the catalog code would have no stop signal to watch.
void add_catalog_commands(CommandTable& table) {
  table.add(command<ListItemsArgs>(
      "list_catalog_items", Kind::async, [](const ListItemsArgs& a, CallContext& context) {
        return reply(catalog::list_catalog_items(a.api_base_url, a.request, context.stop));
      }));
  table.add(command<ItemArgs>(
      "get_catalog_item", Kind::async, [](const ItemArgs& a, CallContext& context) {
        return reply(catalog::get_catalog_item(a.api_base_url, a.sha256, context.stop));
      }));
  table.add(command<ItemArgs>(
      "list_catalog_comments", Kind::async, [](const ItemArgs& a, CallContext& context) {
        return reply(catalog::list_catalog_comments(a.api_base_url, a.sha256, context.stop));
      }));
  table.add(command<CommentArgs>(
      "create_catalog_comment", Kind::async, [](const CommentArgs& a, CallContext& context) {
        // The handler passes the reader and the account id, never a token, so no credentials
        // appear among the command's arguments.
        return reply(catalog::create_catalog_comment(saved_sessions(), a.account_id, a.api_base_url,
                                                     a.sha256, a.content, context.stop));
      }));
  table.add(command<SignedInItemArgs>(
      "toggle_catalog_favorite", Kind::async, [](const SignedInItemArgs& a, CallContext& context) {
        return reply(catalog::toggle_catalog_favorite(saved_sessions(), a.account_id,
                                                      a.api_base_url, a.sha256, context.stop));
      }));
  table.add(command<SignedInItemArgs>(
      "publish_catalog_item", Kind::async, [](const SignedInItemArgs& a, CallContext& context) {
        return reply(catalog::publish_catalog_item(saved_sessions(), a.account_id, a.api_base_url,
                                                   a.sha256, context.stop));
      }));
  table.add(command<ListCollectionsArgs>("list_catalog_collections", Kind::async,
                                         [](const ListCollectionsArgs& a, CallContext& context) {
                                           // The address comes before the account in this call,
                                           // the reverse of the other signed-in calls, so take
                                           // care when copying a handler.
                                           return reply(catalog::list_catalog_collections(
                                               saved_sessions(), a.api_base_url, a.account_id,
                                               a.page, context.stop));
                                         }));
  table.add(command<CollectionArgs>(
      "get_catalog_collection", Kind::async, [](const CollectionArgs& a, CallContext& context) {
        return reply(
            catalog::get_catalog_collection(a.api_base_url, a.collection_id, context.stop));
      }));
  table.add(command<NewCollectionArgs>("create_catalog_collection", Kind::async,
                                       [](const NewCollectionArgs& a, CallContext& context) {
                                         return reply(catalog::create_catalog_collection(
                                             saved_sessions(), a.account_id, a.api_base_url,
                                             a.title, a.description, a.is_public, context.stop));
                                       }));
  table.add(command<AddItemsArgs>(
      "add_catalog_collection_items", Kind::async, [](const AddItemsArgs& a, CallContext& context) {
        return reply(catalog::add_catalog_collection_items(saved_sessions(), a.account_id,
                                                           a.api_base_url, a.collection_id,
                                                           a.hashes, context.stop));
      }));
  table.add(command<DownloadItemsArgs>(
      "download_catalog_items", Kind::async,
      [](const DownloadItemsArgs& a, CallContext& context) -> Result<ordered_json> {
        // A folder without a grant ends the command here, before the catalog code is called. The
        // early return carries an error rather than a reply, which is why this lambda spells out
        // its return type.
        QUARN_TRY_STATUS(path_scope::check(a.where));
        // The folder is passed as an opener, not as an open handle, so it is opened beneath its
        // grant at the time of use. The check above does not replace that second step.
        return reply(
            catalog::download_catalog_items(a.api_base_url, a.what, opener(a.where), context.stop));
      }));
  table.add(command<DownloadCollectionArgs>(
      "download_catalog_collection", Kind::async,
      [](const DownloadCollectionArgs& a, CallContext& context) -> Result<ordered_json> {
        // The same order as for single items: the grant check first, then the opener for the later
        // opening.
        QUARN_TRY_STATUS(path_scope::check(a.where));
        return reply(catalog::download_catalog_collection(a.api_base_url, a.what, opener(a.where),
                                                          context.stop));
      }));
  table.add(command<ImportItemsArgs>("import_catalog_items_to_installation", Kind::async,
                                     [](const ImportItemsArgs& a, CallContext& context) {
                                       // The destination is an installation id, so there is no
                                       // caller-supplied path to check and no opener to build.
                                       // With a single return statement, the lambda can leave its
                                       // return type to be deduced.
                                       return reply(catalog::import_selected_catalog_items(
                                           a.api_base_url, a.what, a.where, context.stop));
                                     }));
  table.add(command<ImportCollectionArgs>("import_catalog_collection_to_installation", Kind::async,
                                          [](const ImportCollectionArgs& a, CallContext& context) {
                                            // Only the record type differs from the item import
                                            // above: `what` is one collection instead of a list of
                                            // items, and the id is passed on in the same place.
                                            return reply(
                                                catalog::import_catalog_collection_to_installation(
                                                    a.api_base_url, a.what, a.where, context.stop));
                                          }));
}

}  // namespace quarn::app
