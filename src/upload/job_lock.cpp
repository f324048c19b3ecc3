#include "quarn/upload/job_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "quarn/upload/upload_jobs.hpp"

namespace quarn::upload_jobs {
namespace {

namespace fs = std::filesystem;

std::string os_error(int error) {
  return std::generic_category().message(error);
}

constexpr std::string_view LOCK_UNAVAILABLE = "Upload job lock unavailable";

// Enough for a few holders that remove the file between our open and our lock.
constexpr int ATTEMPTS = 8;

}  // namespace

fs::path job_lock_dir(const fs::path& db_path) {
  return db_path.parent_path() / "upload-job-locks";
}

Result<JobRunLock> JobRunLock::acquire(const fs::path& db_path, std::string_view session_uuid) {
  // The identifier becomes a file name: only the UUID forms, which hold no separator, may.
  if (!is_session_uuid(session_uuid)) return fail(std::string(INVALID_JOB_ID));
  const fs::path dir = job_lock_dir(db_path);
  std::error_code ec;
  if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(LOCK_UNAVAILABLE, os_error(errno));
  }
  const fs::path path = dir / (std::string(session_uuid) + ".lock");
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(LOCK_UNAVAILABLE, os_error(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return fail(std::string(JOB_ALREADY_RUNNING));
      if (error == EINTR) continue;
      return fail(LOCK_UNAVAILABLE, os_error(error));
    }
    // A holder removes the file before it lets go; a lock on a removed file guards nothing.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return JobRunLock(fd, path);
    }
    ::close(fd);
  }
  return fail(std::string(JOB_ALREADY_RUNNING));
}

JobRunLock::JobRunLock(JobRunLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

JobRunLock& JobRunLock::operator=(JobRunLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

JobRunLock::~JobRunLock() {
  release();
}

void JobRunLock::release() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace quarn::upload_jobs
