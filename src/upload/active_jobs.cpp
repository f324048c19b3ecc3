/*
 * Tracks the running upload jobs by session, so that another thread can abort one or ask whether
 * it runs. Starting a job launches its task first and registers the abort handle after; the task
 * waits for the generation number that registration yields and turns it into a guard. When the
 * guard dies it removes the entry, then lets go of the run lock. The table is shared and is
 * touched under its mutex.
 */
#include "quarn/upload/active_jobs.hpp"

#include <utility>

namespace quarn::upload {

std::uint64_t register_active_job(std::string_view session_uuid, AbortHandle abort) {
  // Taken before the lock: generations are unique, entries may land out of their order.
  const std::uint64_t generation = JOB_GENERATION.fetch_add(1);
  if (auto guard = ACTIVE_JOBS.mutex.lock()) {
    // A second job for the same session replaces the first one's entry; the generation then tells
    // the two apart.
    ACTIVE_JOBS.entries.insert_or_assign(std::string(session_uuid),
                                         ActiveJobEntry{std::move(abort), generation});
  }
  return generation;
}

void deregister_active_job(std::string_view session_uuid, std::uint64_t generation) {
  auto guard = ACTIVE_JOBS.mutex.lock();
  if (!guard) return;
  auto it = ACTIVE_JOBS.entries.find(session_uuid);
  // If generation 4 was replaced by 5, the late guard of 4 finds 5 here and leaves the newer job
  // registered.
  if (it != ACTIVE_JOBS.entries.end() && it->second.generation == generation) {
    ACTIVE_JOBS.entries.erase(it);
  }
}

bool abort_active_job(std::string_view session_uuid) {
  AbortHandle abort;
  {
    auto guard = ACTIVE_JOBS.mutex.lock();
    if (!guard) return false;
    auto it = ACTIVE_JOBS.entries.find(session_uuid);
    if (it == ACTIVE_JOBS.entries.end()) return false;
    // Taking the handle and erasing the entry under one lock means that a second abort finds
    // nothing and returns false.
    abort = std::move(it->second.abort);
    ACTIVE_JOBS.entries.erase(it);
  }
  // Outside the lock: stop callbacks of the task may run here.
  abort.request_stop();
  return true;
}

bool is_job_active(std::string_view session_uuid) {
  auto guard = ACTIVE_JOBS.mutex.lock();
  if (!guard) return false;
  return ACTIVE_JOBS.entries.contains(session_uuid);
}

ActiveJobDeregister::ActiveJobDeregister(std::string session_uuid, std::uint64_t generation,
                                         std::optional<upload_jobs::JobRunLock> lock)
    : session_uuid_(std::move(session_uuid)), generation_(generation), lock_(std::move(lock)) {}

ActiveJobDeregister::ActiveJobDeregister(ActiveJobDeregister&& other) noexcept
    : session_uuid_(std::move(other.session_uuid_)),
      generation_(other.generation_),
      armed_(std::exchange(other.armed_, false)),
      lock_(std::move(other.lock_)) {}

ActiveJobDeregister::~ActiveJobDeregister() {
  if (armed_) deregister_active_job(session_uuid_, generation_);
  // lock_ goes after this body, so the job reads as running until its entry is gone.
}

JobStart::JobStart(std::string session_uuid, runtime::ValueReceiver<std::uint64_t> generation,
                   std::optional<upload_jobs::JobRunLock> lock)
    : session_uuid_(std::move(session_uuid)),
      generation_(std::move(generation)),
      lock_(std::move(lock)) {}

std::optional<ActiveJobDeregister> JobStart::wait(std::stop_token stop) {
  using Outcome = runtime::ValueReceiver<std::uint64_t>::Outcome;
  if (generation_.wait(stop) != Outcome::value) return std::nullopt;
  return ActiveJobDeregister(session_uuid_, generation_.take(), std::move(lock_));
}

std::uint64_t start_registered_job(const std::string& session_uuid, const JobStarter& starter,
                                   std::optional<upload_jobs::JobRunLock> lock) {
  auto [sender, receiver] = runtime::make_value_channel<std::uint64_t>();
  AbortHandle abort =
      starter(session_uuid, JobStart(session_uuid, std::move(receiver), std::move(lock)));
  const std::uint64_t generation = register_active_job(session_uuid, std::move(abort));
  // A failed send means no task will build a guard from this generation, so the entry is removed
  // here instead of staying behind.
  if (!sender.send(generation)) deregister_active_job(session_uuid, generation);
  return generation;
}

}  // namespace quarn::upload
