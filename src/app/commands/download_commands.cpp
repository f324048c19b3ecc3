/*
 * Serves the download queue and the commands that fetch items from a share. The two queue commands
 * are sync and open the queue database for themselves on each call. The three share commands are
 * async, pass the page's base URL, code and pin to share_download, and hand over context.stop so
 * that a stop can reach the work. They differ in where the items go: nowhere for a lookup, a
 * folder the page names, or a registered installation.
 */
#include "commands.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/download/share_client.hpp"
#include "quarn/download/share_delivery.hpp"
#include "quarn/library/database.hpp"

namespace quarn::app {
namespace {

using json_read::field;

// Each caller gets its own manager on the default database and lets go of it on return, so no
// handle is shared between commands and a failed open is reported by the command that met it.
Result<queue::QueueManager> open_queue() {
  return queue::QueueManager::create(queue::default_db_path());
}

// A long queue's reply is written straight from its rows as the text is handed on.
Status write_queue_tasks(TextOut& out) {
  QUARN_TRY(const auto queue, open_queue());
  return queue.write_tasks_text(out);
}

// False is a normal answer, saying that the queue did not cancel this id; an error means that the
// queue could not be opened or the call itself failed.
Result<ordered_json> cancel_download_task(std::int64_t id) {
  QUARN_TRY(const auto queue, open_queue());
  QUARN_TRY(const bool cancelled, queue.cancel_download(id));
  return ordered_json(cancelled);
}

struct TaskArgs {
  std::int64_t task_id = 0;
  static constexpr auto members() { return std::tuple{field("taskId", &TaskArgs::task_id)}; }
};

// The three texts go to the lookup exactly as the page sent them.
struct ShareArgs {
  std::string api_base_url;
  std::string code;
  std::string pin;
  static constexpr auto members() {
    return std::tuple{field("apiBaseUrl", &ShareArgs::api_base_url),
                      field("code", &ShareArgs::code), field("pin", &ShareArgs::pin)};
  }
};

// The items chosen from the share, where they go, and the difficulties chosen per item.
struct DownloadShareArgs : ShareArgs {
  std::vector<std::string> items;
  std::string directory;
  std::map<std::string, std::vector<std::string>> difficulties;
  static constexpr auto members() {
    return std::tuple_cat(ShareArgs::members(),
                          std::tuple{field("items", &DownloadShareArgs::items),
                                     field("directory", &DownloadShareArgs::directory),
                                     field("difficulties", &DownloadShareArgs::difficulties)});
  }
};

// The target is an installation id and not a folder, so the request carries no directory and its
// handler has no path to check.
struct ImportShareArgs : ShareArgs {
  std::vector<std::string> items;
  std::int64_t installation_id = 0;
  std::map<std::string, std::vector<std::string>> difficulties;
  static constexpr auto members() {
    return std::tuple_cat(ShareArgs::members(),
                          std::tuple{field("items", &ImportShareArgs::items),
                                     field("installationId", &ImportShareArgs::installation_id),
                                     field("difficulties", &ImportShareArgs::difficulties)});
  }
};

}  // namespace

void add_download_commands(CommandTable& table) {
  table.add(command("queue_tasks", Kind::sync, [](const NoArgs&, CallContext&) -> Answer {
    // The function is passed and not called here: the queue is opened when the reply text is being
    // written, so a failed open comes out of the writer and not out of this handler.
    return Answer::json_writer(write_queue_tasks);
  }));
  table.add(command<TaskArgs>("cancel_download_task", Kind::sync,
                              [](const TaskArgs& a, CallContext&) -> Result<ordered_json> {
                                return cancel_download_task(a.task_id);
                              }));
  table.add(command<ShareArgs>(
      "lookup_share_collection", Kind::async, [](const ShareArgs& a, CallContext& context) {
        return reply(
            share_download::lookup_collection(a.api_base_url, a.code, a.pin, context.stop));
      }));
  table.add(command<DownloadShareArgs>(
      "download_share_items", Kind::async,
      [](const DownloadShareArgs& a, CallContext& context) -> Result<ordered_json> {
        // Comes before the call to the share service, so a refused directory ends the command with
        // nothing fetched.
        QUARN_TRY_STATUS(path_scope::check(a.directory));
        return reply(share_download::download_selected_items(
            a.api_base_url, a.code, a.pin, a.items,
            [&] {
              return path_scope::open_existing_folder(a.directory, share_download::NO_FOLDER);
            },
            a.difficulties, context.stop));
      }));
  table.add(command<ImportShareArgs>("import_share_items_to_installation", Kind::async,
                                     [](const ImportShareArgs& a, CallContext& context) {
                                       return reply(
                                           share_download::import_share_items_to_installation(
                                               a.api_base_url, a.code, a.pin, a.items,
                                               a.installation_id, a.difficulties, context.stop));
                                     }));
}

}  // namespace quarn::app
