#include "quarn/download/queue.hpp"

#include <chrono>
#include <system_error>

#include "quarn/common/digest.hpp"
#include "quarn/common/sqlite.hpp"

namespace quarn::queue {

namespace {

constexpr std::string_view TABLE =
    "CREATE TABLE IF NOT EXISTS download_queue ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "title TEXT NOT NULL, "
    "sha256 TEXT NOT NULL, "
    "download_url TEXT NOT NULL, "
    "total_bytes INTEGER NOT NULL, "
    "downloaded_bytes INTEGER NOT NULL, "
    "status TEXT NOT NULL, "
    "destination_path TEXT NOT NULL, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

}  // namespace

Result<QueueManager> QueueManager::create(std::filesystem::path db_path) {
  std::error_code ignored;
  if (db_path.has_parent_path())
    std::filesystem::create_directories(db_path.parent_path(), ignored);
  {
    QUARN_TRY(auto db, sqlite::Database::open(db_path, std::chrono::seconds(10)));
    QUARN_TRY_STATUS(db.exec(TABLE));
  }
  return QueueManager(std::move(db_path));
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  return digest::sha256_file(path);
}

}  // namespace quarn::queue
