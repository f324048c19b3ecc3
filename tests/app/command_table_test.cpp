// The rows of the command table: names, kinds, argument keys and types, handle injection.
#include <gtest/gtest.h>

#include <set>

#include "deep_json.hpp"
#include "quarn/app/command_table.hpp"

namespace quarn::app {
namespace {

// What a test expects of one command. A handle shows up only as needs_handle and not in args:
// unregister_installation has the flag set, yet lists just installationId.
struct Row {
  std::string name;
  Kind kind;
  bool needs_handle;
  // Compared as a vector, so the order and number of the arguments count as well as their keys and
  // types.
  std::vector<std::pair<std::string, ArgType>> args;
};

// Looks each row up by name and compares it with the registered spec. It checks only the commands
// it is given, so extra commands in the table go unnoticed here; HoldsExactlyTheCommandsOfThePage
// covers those.
void expect_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    const CommandSpec* spec = command_table().find(row.name);
    // ASSERT leaves this helper, not the calling test: the rows after a missing command are
    // skipped, but the caller carries on with its next statement. It has to come before the reads
    // through spec.
    ASSERT_NE(spec, nullptr) << row.name;
    EXPECT_EQ(spec->kind, row.kind) << row.name;
    EXPECT_EQ(spec->needs_handle, row.needs_handle) << row.name;
    std::vector<std::pair<std::string, ArgType>> args;
    // Only key and type are carried over, so the record name of a record argument is not compared
    // by this helper.
    for (const auto& a : spec->args) args.emplace_back(a.key, a.type);
    EXPECT_EQ(args, row.args) << row.name;
  }
}

TEST(CommandTable, CredentialCommands) {
  // Storing new and refreshed sessions takes the same four arguments, so both rows share this
  // list. Only offlineGrant may be left without a value.
  const std::vector<std::pair<std::string, ArgType>> session = {
      {"account", ArgType::text},
      {"accessToken", ArgType::text},
      {"refreshToken", ArgType::text},
      {"offlineGrant", ArgType::optional_text}};
  expect_rows({
      {"read_access_token", Kind::sync, false, {{"account", ArgType::text}}},
      {"read_refresh_token", Kind::sync, false, {{"account", ArgType::text}}},
      {"store_access_token",
       Kind::sync,
       false,
       {{"account", ArgType::text}, {"token", ArgType::text}}},
      {"delete_access_token", Kind::sync, false, {{"account", ArgType::text}}},
      {"get_or_create_device_uuid", Kind::sync, false, {}},
      {"store_session_credentials", Kind::sync, false, session},
      {"store_refreshed_session_credentials", Kind::sync, false, session},
  });
}

// These rows appear again in HoldsExactlyTheCommandsOfThePage, so a deliberate change to a catalog
// command has to be made in both tests.
TEST(CommandTable, CatalogCommands) {
  const std::pair<std::string, ArgType> account{"accountId", ArgType::text};
  const std::pair<std::string, ArgType> base{"apiBaseUrl", ArgType::text};
  const std::pair<std::string, ArgType> sha{"sha256", ArgType::text};
  // Where an account is required it comes before the base address. list_catalog_collections
  // differs: its accountId is optional and follows apiBaseUrl, and swapping the two would fail the
  // comparison.
  expect_rows({
      {"list_catalog_items", Kind::async, false, {base, {"request", ArgType::record}}},
      {"get_catalog_item", Kind::async, false, {base, sha}},
      {"list_catalog_comments", Kind::async, false, {base, sha}},
      {"create_catalog_comment",
       Kind::async,
       false,
       {account, base, sha, {"content", ArgType::text}}},
      {"toggle_catalog_favorite", Kind::async, false, {account, base, sha}},
      {"publish_catalog_item", Kind::async, false, {account, base, sha}},
      {"list_catalog_collections",
       Kind::async,
       false,
       {base, {"accountId", ArgType::optional_text}, {"page", ArgType::u32}}},
      {"get_catalog_collection", Kind::async, false, {base, {"collectionId", ArgType::text}}},
      {"create_catalog_collection",
       Kind::async,
       false,
       {account,
        base,
        {"title", ArgType::text},
        {"description", ArgType::text},
        {"isPublic", ArgType::boolean}}},
      {"add_catalog_collection_items",
       Kind::async,
       false,
       {account, base, {"collectionId", ArgType::text}, {"hashes", ArgType::text_list}}},
  });
  // A Row has no place for the record name, so it is checked apart. Index 1 is request, because
  // apiBaseUrl is argument 0.
  EXPECT_EQ(command_table().find("list_catalog_items")->args[1].record, "CatalogQuery");
}

TEST(CommandTable, UploadCommands) {
  // The immediate upload and the queued one must accept the same arguments, so one list serves
  // both rows.
  const std::vector<std::pair<std::string, ArgType>> upload = {
      {"accountId", ArgType::text},
      {"apiBaseUrl", ArgType::text},
      {"sourcePath", ArgType::text},
      {"kind", ArgType::text},
      {"difficultyPaths", ArgType::text_list},
      {"metadata", ArgType::record}};
  const std::vector<std::pair<std::string, ArgType>> job = {{"accountId", ArgType::text},
                                                            {"sessionUuid", ArgType::text}};
  // The three commands that start or resume an upload need a handle; reading, listing, cancelling
  // and persisting jobs do not. Resuming also takes apiBaseUrl as optional text, where the upload
  // commands require it.
  expect_rows({
      {"upload_stable_content", Kind::async, true, upload},
      {"enqueue_upload_job", Kind::async, true, upload},
      {"get_upload_job", Kind::sync, false, job},
      {"list_upload_jobs", Kind::sync, false, {{"accountId", ArgType::text}}},
      {"cancel_upload_job", Kind::async, false, job},
      {"resume_upload_job",
       Kind::async,
       true,
       {{"accountId", ArgType::text},
        {"sessionUuid", ArgType::text},
        {"apiBaseUrl", ArgType::optional_text}}},
      {"persist_paused_upload_job",
       Kind::sync,
       false,
       {{"accountId", ArgType::text},
        {"sourceRef", ArgType::text},
        {"selectedDifficulties", ArgType::text_list},
        {"packageSha256", ArgType::text},
        {"packageSize", ArgType::u64}}},
  });
}

// The whole list of commands the page may call, as the page and the dispatcher agree on it. A
// command added, dropped, renamed or given another argument key or type fails here.
TEST(CommandTable, HoldsExactlyTheCommandsOfThePage) {
  using A = ArgType;
  // S and Y keep the rows short. Kind::immediate has no short form, as cancel_scan is the one row
  // that uses it.
  const Kind S = Kind::sync;
  const Kind Y = Kind::async;
  // The shared pairs below stand for the required form of an argument. Rows where the same key is
  // optional spell it out, such as accountId in list_catalog_collections and apiBaseUrl in
  // resume_upload_job.
  const std::pair<std::string, ArgType> account{"accountId", A::text};
  const std::pair<std::string, ArgType> base{"apiBaseUrl", A::text};
  const std::pair<std::string, ArgType> install{"installationId", A::i64};
  const std::pair<std::string, ArgType> sha{"sha256", A::text};
  // One pair here, unlike the job list in UploadCommands, which already includes the account; rows
  // therefore write {account, job}.
  const std::pair<std::string, ArgType> job{"sessionUuid", A::text};
  const std::pair<std::string, ArgType> code{"code", A::text};
  const std::pair<std::string, ArgType> pin{"pin", A::text};
  const std::pair<std::string, ArgType> items{"items", A::text_list};
  // Used by the two commands that fetch items of a share, one into a directory and one into an
  // installation.
  const std::pair<std::string, ArgType> diffs{"difficulties", A::text_list_map};
  const std::pair<std::string, ArgType> directory{"directory", A::text};
  const std::vector<std::pair<std::string, ArgType>> session = {{"account", A::text},
                                                                {"accessToken", A::text},
                                                                {"refreshToken", A::text},
                                                                {"offlineGrant", A::optional_text}};
  const std::vector<std::pair<std::string, ArgType>> upload = {account,
                                                               base,
                                                               {"sourcePath", A::text},
                                                               {"kind", A::text},
                                                               {"difficultyPaths", A::text_list},
                                                               {"metadata", A::record}};
  // Grouped by area for the reader only. Rows are found by name and compared as sets, so their
  // order does not matter, while the order of arguments inside a row does.
  const std::vector<Row> rows = {
      // credentials
      {"read_access_token", S, false, {{"account", A::text}}},
      {"read_refresh_token", S, false, {{"account", A::text}}},
      {"store_access_token", S, false, {{"account", A::text}, {"token", A::text}}},
      {"delete_access_token", S, false, {{"account", A::text}}},
      {"get_or_create_device_uuid", S, false, {}},
      {"store_session_credentials", S, false, session},
      {"store_refreshed_session_credentials", S, false, session},
      // local library
      {"detect_installations", S, false, {}},
      {"register_installation",
       S,
       false,
       {{"path", A::text}, {"kind", A::text}, {"name", A::text}}},
      {"unregister_installation", S, true, {install}},
      {"list_installations", S, false, {}},
      {"set_default_installation", S, false, {install}},
      {"load_library", S, false, {}},
      {"scan_library_generation", Y, true, {}},
      // Raising the cancel flag must not wait behind the command it cancels.
      {"cancel_scan", Kind::immediate, false, {}},
      {"load_transfer_limits", S, false, {}},
      {"save_transfer_limits",
       S,
       false,
       {{"uploadBytesPerSecond", A::optional_u64}, {"downloadBytesPerSecond", A::optional_u64}}},
      {"export_settings_backup",
       S,
       false,
       {{"path", A::text}, {"language", A::text}, {"theme", A::text}}},
      {"preview_settings_backup", S, false, {{"path", A::text}}},
      {"apply_settings_backup", S, false, {{"path", A::text}, {"confirmed", A::boolean}}},
      {"load_backup_preferences", S, false, {}},
      {"save_backup_preferences", S, false, {{"language", A::text}, {"theme", A::text}}},
      {"get_lazer_opt_in", S, false, {}},
      {"set_lazer_opt_in", S, true, {{"enabled", A::boolean}}},
      // lazer
      {"lazer_library_health", S, false, {install}},
      {"scan_lazer_collections", S, false, {install}},
      {"scan_lazer_exports", S, false, {install}},
      {"read_lazer_asset", S, false, {install, sha}},
      // archives
      {"validate_content", S, false, {{"path", A::text}}},
      {"import_archive",
       S,
       false,
       {{"source", A::text}, {"destination", A::text}, {"filename", A::text}}},
      {"export_local_content",
       S,
       false,
       {{"sourcePath", A::text}, {"destinationPath", A::text}, {"kind", A::text}}},
      // sharing and uploads
      {"upload_stable_content", Y, true, upload},
      {"enqueue_upload_job", Y, true, upload},
      {"get_upload_job", S, false, {account, job}},
      {"persist_paused_upload_job",
       S,
       false,
       {account,
        {"sourceRef", A::text},
        {"selectedDifficulties", A::text_list},
        {"packageSha256", A::text},
        {"packageSize", A::u64}}},
      {"list_upload_jobs", S, false, {account}},
      {"cancel_upload_job", Y, false, {account, job}},
      {"resume_upload_job", Y, true, {account, job, {"apiBaseUrl", A::optional_text}}},
      {"create_share_collection", Y, false, {account, base, {"requestData", A::record}}},
      {"list_my_shares", Y, false, {account, base, {"limit", A::u64}, {"offset", A::u64}}},
      {"revoke_my_share", Y, false, {account, base, code}},
      // share downloads and the queue
      {"queue_tasks", S, false, {}},
      {"cancel_download_task", S, false, {{"taskId", A::i64}}},
      {"lookup_share_collection", Y, false, {base, code, pin}},
      {"download_share_items", Y, false, {base, code, pin, items, directory, diffs}},
      {"import_share_items_to_installation", Y, false, {base, code, pin, items, install, diffs}},
      // catalog
      {"list_catalog_items", Y, false, {base, {"request", A::record}}},
      {"get_catalog_item", Y, false, {base, sha}},
      {"list_catalog_comments", Y, false, {base, sha}},
      {"create_catalog_comment", Y, false, {account, base, sha, {"content", A::text}}},
      {"toggle_catalog_favorite", Y, false, {account, base, sha}},
      {"publish_catalog_item", Y, false, {account, base, sha}},
      {"list_catalog_collections",
       Y,
       false,
       {base, {"accountId", A::optional_text}, {"page", A::u32}}},
      {"get_catalog_collection", Y, false, {base, {"collectionId", A::text}}},
      {"create_catalog_collection",
       Y,
       false,
       {account, base, {"title", A::text}, {"description", A::text}, {"isPublic", A::boolean}}},
      {"add_catalog_collection_items",
       Y,
       false,
       {account, base, {"collectionId", A::text}, {"hashes", A::text_list}}},
      {"download_catalog_items", Y, false, {base, {"items", A::record}, directory}},
      {"download_catalog_collection", Y, false, {base, {"collection", A::record}, directory}},
      {"import_catalog_items_to_installation", Y, false, {base, {"items", A::record}, install}},
      {"import_catalog_collection_to_installation",
       Y,
       false,
       {base, {"collection", A::record}, install}},
      // audio preview
      {"resolve_beatmap_audio", S, true, {{"source", A::text}, {"folderOrPath", A::text}}},
  };
  // Checks the list written above before it is used as the reference. Adding or dropping a command
  // means changing this number and the one at the end of the test together with the rows.
  ASSERT_EQ(rows.size(), 61u);
  // Compares the content of each row. A missing command ends only this helper, so the set
  // comparison below still runs and shows which names differ.
  expect_rows(rows);
  std::set<std::string> listed;
  for (const auto& row : rows) listed.insert(row.name);
  // Gathers names from the table itself, the opposite direction to expect_rows, so that a
  // registered command without a row is found too.
  std::set<std::string> registered;
  for (const auto& spec : command_table().all()) registered.insert(spec.name);
  EXPECT_EQ(registered, listed);
  // A set hides repeats: if one of the 61 commands were registered twice, the names would still be
  // equal above, but all() would hold 62 entries.
  EXPECT_EQ(command_table().all().size(), 61u);
}

// Every record argument, given a value nested far too deeply (as an array, and under a member),
// fails its command cleanly; the upload and share records name the cause.
TEST(CommandTable, RecordArgumentsNestedTooDeeplyFail) {
  // Command and argument pairs whose error text is compared in full. Other record arguments only
  // have to fail, whatever their message says.
  const std::set<std::pair<std::string, std::string>> naming_depth = {
      {"upload_stable_content", "metadata"},
      {"enqueue_upload_job", "metadata"},
      {"create_share_collection", "requestData"}};
  // Collects the pairs that reached the message check, for the comparison after the loops.
  std::set<std::pair<std::string, std::string>> seen;
  // Walks the live table instead of a fixed list, so a record argument added to a command later is
  // tested without a change here.
  for (const auto& spec : command_table().all()) {
    for (const auto& deep_arg : spec.args) {
      if (deep_arg.type != ArgType::record) continue;
      // Two passes per record argument, because a record may be read from an array or from an
      // object: first the deep value replaces the whole argument, then it sits under one member of
      // an object.
      for (const bool under_member : {false, true}) {
        // The same assertions run for many combinations; the trace names the one that failed, for
        // example "upload_stable_content metadata member".
        SCOPED_TRACE(spec.name + " " + deep_arg.key + (under_member ? " member" : " array"));
        // Built afresh for each pass, with a plain value of the right type for every argument, so
        // that a missing or mistyped neighbour is not what makes decoding fail.
        json args = json::object();
        for (const auto& a : spec.args) {
          // There is no default case, so a compiler that warns about unhandled enumerators can
          // point out a new ArgType. Without a case of its own, such an argument would be absent
          // from args.
          switch (a.type) {
            case ArgType::text:
              args[a.key] = "x";
              break;
            case ArgType::i64:
            case ArgType::u64:
            case ArgType::u32:
              // One small number fits the signed and both unsigned types.
              args[a.key] = 1;
              break;
            case ArgType::boolean:
              args[a.key] = true;
              break;
            case ArgType::text_list:
              args[a.key] = json::array();
              break;
            case ArgType::text_list_map:
              args[a.key] = json::object();
              break;
            case ArgType::optional_text:
            case ArgType::optional_u64:
              // Null stands for an optional argument that was not given.
              args[a.key] = nullptr;
              break;
            case ArgType::record:
              // Only a placeholder for the argument under test, which is overwritten after the
              // loop.
              args[a.key] = json::object();
              break;
          }
        }
        // The loop has already created this key, so this refers to the existing entry, and
        // assigning to target changes args in place.
        json& target = args[deep_arg.key];
        if (under_member) {
          target = json::object();
          // title is a member that both UploadMetadata and ShareCollectionRequest read, so for
          // those records the deep value lies under a known name and not under an ignored one.
          target["title"] = test::deep_json_value();
        } else {
          target = test::deep_json_value();
        }
        const auto decoded = decode_args(spec, args);
        // Stops the test here on an unexpected success, because error() is read from decoded just
        // below.
        ASSERT_FALSE(decoded);
        if (naming_depth.contains({spec.name, deep_arg.key})) {
          seen.insert({spec.name, deep_arg.key});
          // The whole text is compared, so the limit of 64 is fixed here too. For the first pair
          // it reads: invalid args `metadata` for command `upload_stable_content`: JSON nested too
          // deeply (more than 64 levels).
          EXPECT_EQ(decoded.error().message(),
                    "invalid args `" + deep_arg.key + "` for command `" + spec.name +
                        "`: JSON nested too deeply (more than 64 levels)");
        }
      }
    }
  }
  // Without this, renaming a listed command or argument would skip its message check and still
  // pass. Both passes insert the same pair, which the set keeps once.
  EXPECT_EQ(seen, naming_depth);
}

// The count in HoldsExactlyTheCommandsOfThePage also fails on a repeated name, but without saying
// which; this test names it.
TEST(CommandTable, NamesAreUnique) {
  std::set<std::string> names;
  for (const auto& spec : command_table().all()) {
    // insert reports false in second when the name is already present. EXPECT lets the loop go on,
    // so every repeat is listed in one run.
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
  }
}

}  // namespace
}  // namespace quarn::app
