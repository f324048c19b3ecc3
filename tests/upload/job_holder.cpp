// A second copy of the program, as far as the upload-jobs store is concerned:
//   job_holder open <db> <go-file> <result-file>
//     waits until <go-file> exists, opens the store (migrating it) and writes "ok" or the
//     failure into <result-file>;
//   job_holder hold <db> <session uuid> <account> <ready-file>
//     takes the job's run lock, moves the job to "uploading", creates <ready-file> and then
//     runs until it is killed.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "quarn/upload/job_lock.hpp"
#include "quarn/upload/upload_jobs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn;

void write_text(const fs::path& path, const std::string& text) {
  const fs::path part = path.string() + ".part";
  std::ofstream(part) << text;
  fs::rename(part, path);
}

int open_store(const fs::path& db, const fs::path& go, const fs::path& result) {
  // Both copies leave this loop within a millisecond of each other.
  for (int i = 0; i < 20'000 && !fs::exists(go); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  auto opened = upload_jobs::open(db);
  write_text(result, opened ? std::string("ok") : opened.error().message());
  return opened ? 0 : 1;
}

int hold(const fs::path& db, const std::string& session, const std::string& account,
         const fs::path& ready) {
  auto lock = upload_jobs::JobRunLock::acquire(db, session);
  if (!lock) {
    write_text(ready, lock.error());
    return 1;
  }
  auto moved =
      upload_jobs::JobStore(db).update({session, account}, {.state = upload_jobs::UPLOADING});
  write_text(ready, !moved ? moved.error() : *moved ? "holding" : "job not moved");
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "open" && argc == 5) return open_store(argv[2], argv[3], argv[4]);
  if (mode == "hold" && argc == 6) return hold(argv[2], argv[3], argv[4], argv[5]);
  return 2;
}
