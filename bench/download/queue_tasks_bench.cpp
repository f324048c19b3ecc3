// The queue_tasks command (open, create the table when missing, read every row newest first
// and write the reply's JSON text in the parts the window's bridge hands over) beside
// `sqlite3 -json` running the same query on the same file, for 10,000 and 100,000 rows, with the
// page faults and processor time of the call and, as a floor, the query's rows only stepped
// through in this process. Usage: bench_queue_tasks [rows ...]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/common/sqlite.hpp"
#include "quarn/download/queue.hpp"
#ifdef QUARN_BENCH_BRIDGE
#include "quarn/shell/bridge.hpp"
#endif

namespace fs = std::filesystem;
using namespace quarn;

namespace {

constexpr const char* QUERY =
    "SELECT id, title, sha256, download_url, total_bytes, downloaded_bytes, status, "
    "destination_path FROM download_queue ORDER BY id DESC";

// Rows like the program's own: mostly finished, a few still running and claimed by nobody.
bool fill(const fs::path& db_path, long rows) {
  auto db = sqlite::Database::open(db_path, std::chrono::seconds(10));
  if (!db) return false;
  auto tx = sqlite::Transaction::begin(*db);
  auto insert = db->prepare(
      "INSERT INTO download_queue (title, sha256, download_url, total_bytes, downloaded_bytes, "
      "status, destination_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!tx || !insert) return false;
  const char* statuses[] = {"Completed", "Completed", "Completed", "Failed",
                            "Canceled",  "Completed", "Completed", "Downloading"};
  for (long i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    std::string sha(64, '0');
    sha.replace(64 - n.size(), n.size(), n);
    const std::string status = statuses[i % 8];
    if (!insert->reset() ||
        !insert->bind(1, "Artist " + n + " - Some Song Title (Mapper) [Extra]")
             .bind(2, sha)
             .bind(3, "https://bucket.storage.example/objects/" + sha + ".osz")
             .bind(4, std::int64_t{12'345'678})
             .bind(5, std::int64_t{status == "Completed" ? 12'345'678 : 524'288})
             .bind(6, status)
             .bind(7, "/home/player/Downloads/Some Song Title-" + sha.substr(0, 8) + ".osz")
             .run())
      return false;
  }
  return static_cast<bool>(tx->commit());
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Every row of the query stepped through and every text column looked at, nothing written.
double step_only(const fs::path& db_path) {
  return bench::best_seconds(5, [&] {
    auto db = sqlite::Database::open(db_path, std::chrono::seconds(10));
    // As the listing reads them.
    (void)db->exec("PRAGMA cache_size = 0");
    auto rows = db->prepare(QUERY);
    std::size_t bytes = 0;
    while (rows->step().value_or(false)) {
      for (const int column : {1, 2, 3, 6, 7}) bytes += rows->column_view(column).size();
      bytes += static_cast<std::size_t>(rows->column_i64(0) + rows->column_i64(4));
    }
    if (bytes == 0) std::fprintf(stderr, "no rows stepped\n");
  });
}

// The reply as the window's bridge hands it over: a written reply goes out in parts of
// REPLY_PART_SIZE while it is still being written (the parts are kept here, as the window keeps
// them until the page asks); a value reply as one text. Returns the bytes handed over.
std::size_t hand_over(const app::Answer& reply, std::vector<std::string>& parts) {
#ifdef QUARN_BENCH_BRIDGE
  if (const auto* write = reply.writer()) {
    const std::size_t part = shell::REPLY_PART_SIZE;
    TextOut out{R"({"ok":true,"value":)", part + 1, [&](std::string& text) {
                  for (auto& whole : shell::take_whole_parts(text, part))
                    parts.push_back(std::move(whole));
                }};
    if (!(*write)(out)) return 0;
    out.text += '}';
    for (const auto rest : shell::cut_into_parts(out.text, part)) parts.emplace_back(rest);
  } else {
    parts.push_back(shell::envelope_text(reply));
  }
#else
  auto value = reply.value();
  if (!value) return 0;
  parts.push_back(to_json_text(*value));
#endif
  std::size_t bytes = 0;
  for (const auto& p : parts) bytes += p.size();
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {10'000, 100'000};
  const fs::path scratch = bench::temp_folder("quarn-bench-queue");
  ::setenv("XDG_DATA_HOME", scratch.c_str(), 1);
  const fs::path db = scratch / "quarn" / "queue.db";
  const app::CommandSpec* command = app::command_table().find("queue_tasks");
  int status = 0;
  for (const long rows : sizes) {
    fs::remove_all(scratch / "quarn");
    if (!queue::QueueManager::create(db) || !fill(db, rows)) {
      std::fprintf(stderr, "could not fill %s\n", db.c_str());
      return 1;
    }
    std::string error;
    std::size_t bytes = 0;
    // Best of five calls, until the reply text the bridge hands over is made.
    double ours = 1e300;
    bench::Usage best;
    for (int run = 0; run < 5 && error.empty(); ++run) {
      const bench::Usage before = bench::usage();
      const auto start = std::chrono::steady_clock::now();
      const app::Answer reply = app::answer_command(*command, json::object(), nullptr);
      if (!reply.writer() && !reply.held()) {
        error = reply.held().error().message();
        break;
      }
      std::vector<std::string> parts;
      bytes = hand_over(reply, parts);
      const auto written = std::chrono::steady_clock::now();
      if (bytes == 0 || !parts.front().starts_with(R"({"ok":true)")) {
        error = parts.empty() ? "no reply" : parts.front().substr(0, 200);
        break;
      }
      if (seconds(written - start) < ours) {
        ours = seconds(written - start);
        const bench::Usage after = bench::usage();
        best = {.cpu_seconds = after.cpu_seconds - before.cpu_seconds,
                .faults = after.faults - before.faults};
      }
    }
    if (!error.empty()) {
      std::fprintf(stderr, "queue_tasks: %s\n", error.c_str());
      status = 1;
      continue;
    }
    const std::string reference = "sqlite3 -json " + bench::shell_quote(db.string()) + " " +
                                  bench::shell_quote(QUERY) + " > /dev/null";
    const bench::Usage children = bench::usage(bench::Who::children);
    const double tool = bench::best_seconds(5, [&] { bench::run_or_die(reference); });
    const double tool_cpu =
        (bench::usage(bench::Who::children).cpu_seconds - children.cpu_seconds) / 5;
    const double stepped = step_only(db);
    std::printf("%ld rows (reply %.1f MiB)\n", rows,
                static_cast<double>(bytes) / (1024.0 * 1024.0));
    std::printf("  queue_tasks reply text   %8.1f ms  (cpu %.1f ms, %ld page faults)\n",
                ours * 1000.0, best.cpu_seconds * 1000.0, best.faults);
    std::printf("  sqlite3 -json            %8.1f ms  (cpu %.1f ms, mean of 5)\n", tool * 1000.0,
                tool_cpu * 1000.0);
    std::printf("  rows only stepped        %8.1f ms\n", stepped * 1000.0);
    std::printf("  ratio (ours / sqlite3)   %8.2f\n", ours / tool);
  }
  std::printf("  peak RSS                 %8.1f MiB\n", bench::peak_rss_mib());
  fs::remove_all(scratch);
  return status;
}
