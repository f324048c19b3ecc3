// Runs one queue row from a process of its own: enqueues it, claims it, reports progress and
// prints its id; once the file named by the second argument exists it finishes the row.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "quarn/download/queue.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto queue = quarn::queue::QueueManager::create(argv[1]);
  if (!queue) return 3;
  const auto id = queue->enqueue_download("From another process", std::string(64, 'd'),
                                          "https://bucket.storage.example/d.osz", 100, "/d/d.osz");
  if (!id) return 4;
  const auto claim = queue->claim_task(*id);
  if (!claim || !queue->mark_progress(*id, 10)) return 5;
  std::printf("%lld\n", static_cast<long long>(*id));
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(argv[2])) {
    if (std::chrono::steady_clock::now() > deadline) return 6;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!queue->mark_progress(*id, 100) || !queue->mark_verifying(*id) || !queue->mark_completed(*id))
    return 7;
  return 0;
}
