#include "commands.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/download/share_client.hpp"
#include "quarn/download/share_delivery.hpp"
#include "quarn/library/database.hpp"

namespace quarn::app {
namespace {

Result<queue::QueueManager> open_queue() {
  return queue::QueueManager::create(library::app_data_dir() / "queue.db");
}

// A long queue's reply is written straight from its rows as the text is handed on.
Status write_queue_tasks(TextOut& out) {
  QUARN_TRY(const auto queue, open_queue());
  return queue.write_tasks_text(out);
}

Result<ordered_json> cancel_download_task(std::int64_t id) {
  QUARN_TRY(const auto queue, open_queue());
  QUARN_TRY(const bool canceled, queue.cancel_download(id));
  return ordered_json(canceled);
}

template <typename Report>
Result<ordered_json> report_reply(const Result<Report>& report) {
  if (!report) return fail(report.error());
  return share_download::to_json(*report);
}

}  // namespace

void add_download_commands(CommandTable& table) {
  table.add({"queue_tasks", Kind::sync, false, {}, [](const Args&, CallContext&) -> Answer {
               return Answer::json_writer(write_queue_tasks);
             }});
  table.add({"cancel_download_task",
             Kind::sync,
             false,
             {arg("taskId", ArgType::i64)},
             [](const Args& args, CallContext&) -> Result<ordered_json> {
               return cancel_download_task(args.i64("taskId"));
             }});
  // The three texts go to the lookup exactly as the page sent them.
  table.add(
      {"lookup_share_collection",
       Kind::async,
       false,
       {arg("apiBaseUrl", ArgType::text), arg("code", ArgType::text), arg("pin", ArgType::text)},
       [](const Args& args, CallContext& context) -> Result<ordered_json> {
         QUARN_TRY(const auto lookup,
                   share_download::lookup_collection(args.text("apiBaseUrl"), args.text("code"),
                                                     args.text("pin"), context.stop));
         return share_download::to_json(lookup);
       }});
  table.add({"download_share_items",
             Kind::async,
             false,
             {arg("apiBaseUrl", ArgType::text), arg("code", ArgType::text),
              arg("pin", ArgType::text), arg("items", ArgType::text_list),
              arg("directory", ArgType::text), arg("difficulties", ArgType::text_list_map)},
             [](const Args& args, CallContext& context) -> Result<ordered_json> {
               QUARN_TRY_STATUS(path_scope::check(args.text("directory")));
               return report_reply(share_download::download_selected_items(
                   args.text("apiBaseUrl"), args.text("code"), args.text("pin"),
                   args.text_list("items"), args.text("directory"),
                   args.text_list_map("difficulties"), context.stop));
             }});
  table.add({"import_share_items_to_installation",
             Kind::async,
             false,
             {arg("apiBaseUrl", ArgType::text), arg("code", ArgType::text),
              arg("pin", ArgType::text), arg("items", ArgType::text_list),
              arg("installationId", ArgType::i64), arg("difficulties", ArgType::text_list_map)},
             [](const Args& args, CallContext& context) -> Result<ordered_json> {
               return report_reply(share_download::import_share_items_to_installation(
                   args.text("apiBaseUrl"), args.text("code"), args.text("pin"),
                   args.text_list("items"), args.i64("installationId"),
                   args.text_list_map("difficulties"), context.stop));
             }});
}

}  // namespace quarn::app
