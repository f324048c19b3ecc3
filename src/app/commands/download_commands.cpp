#include "commands.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/download/share_client.hpp"
#include "quarn/library/database.hpp"

namespace quarn::app {
namespace {

Result<queue::QueueManager> open_queue() {
  return queue::QueueManager::create(library::app_data_dir() / "queue.db");
}

Result<json> queue_tasks() {
  QUARN_TRY(const auto queue, open_queue());
  QUARN_TRY(auto tasks, queue.list_tasks());
  json::array_t out;
  out.reserve(tasks.size());
  for (auto& task : tasks) out.push_back(queue::to_json(std::move(task)));
  return out;
}

Result<json> cancel_download_task(std::int64_t id) {
  QUARN_TRY(const auto queue, open_queue());
  QUARN_TRY(const bool canceled, queue.cancel_download(id));
  return json(canceled);
}

}  // namespace

void add_download_commands(CommandTable& table) {
  table.add({"queue_tasks", Kind::sync, false, {}, [](const Args&, CallContext&) -> Result<json> {
               return queue_tasks();
             }});
  table.add({"cancel_download_task",
             Kind::sync,
             false,
             {arg("taskId", ArgType::i64)},
             [](const Args& args, CallContext&) -> Result<json> {
               return cancel_download_task(args.i64("taskId"));
             }});
  // The three texts go to the lookup exactly as the page sent them.
  table.add({"lookup_share_collection",
             Kind::async,
             false,
             {arg("apiBaseUrl", ArgType::text), arg("code", ArgType::text),
              arg("pin", ArgType::text)},
             [](const Args& args, CallContext& context) -> Result<json> {
               QUARN_TRY(const auto lookup, share_download::lookup_collection(
                                                args.text("apiBaseUrl"), args.text("code"),
                                                args.text("pin"), context.stop));
               return json::parse(share_download::to_json(lookup).dump());
             }});
}

}  // namespace quarn::app
