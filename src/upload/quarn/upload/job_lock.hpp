// The run lock of an upload job: an advisory lock (flock) on a file of its own beside the
// job database, held by whichever process runs the job's task for as long as the task runs.
// Several copies of the program share the database, so a job that one of them left queued,
// preparing or uploading when it ended is told apart from a running one by this lock alone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "quarn/common/result.hpp"

namespace quarn::upload_jobs {

inline constexpr std::string_view JOB_ALREADY_RUNNING = "Upload job is already running";

// The folder of the lock files, beside the database.
std::filesystem::path job_lock_dir(const std::filesystem::path& db_path);

class JobRunLock {
 public:
  // Takes the job's lock without waiting: fails with JOB_ALREADY_RUNNING while another holder,
  // in this process or another, has it, or with the file system's message. The identifier
  // must be one the store accepts.
  [[nodiscard]] static Result<JobRunLock> acquire(const std::filesystem::path& db_path,
                                                  std::string_view session_uuid);

  JobRunLock(JobRunLock&& other) noexcept;
  JobRunLock& operator=(JobRunLock&& other) noexcept;
  JobRunLock(const JobRunLock&) = delete;
  JobRunLock& operator=(const JobRunLock&) = delete;
  // Removes the lock file and releases the lock.
  ~JobRunLock();

 private:
  JobRunLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void release();
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace quarn::upload_jobs
