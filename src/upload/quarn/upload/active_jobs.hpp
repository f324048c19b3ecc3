// The upload tasks running in this process, by job session UUID, each with the stop source
// that aborts it. A task is registered before it does any work and removes its own entry
// however it ends; a newer registration of the same job replaces the older one, whose task's
// later removal then leaves the newer entry alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "quarn/common/poison_mutex.hpp"
#include "quarn/common/value_channel.hpp"
#include "quarn/upload/job_lock.hpp"

namespace quarn::upload {

// Aborting a task requests a stop; every wait of an upload task checks the token.
using AbortHandle = std::stop_source;

struct ActiveJobEntry {
  AbortHandle abort;
  std::uint64_t generation = 0;
};

struct ActiveJobRegistry {
  PoisonMutex mutex;
  std::map<std::string, ActiveJobEntry, std::less<>> entries;
};

inline ActiveJobRegistry ACTIVE_JOBS;
inline std::atomic<std::uint64_t> JOB_GENERATION{1};

// The generation given to this registration; the entry replaces any earlier one without
// aborting its task.
std::uint64_t register_active_job(std::string_view session_uuid, AbortHandle abort);
// Removes the entry only when it carries this generation.
void deregister_active_job(std::string_view session_uuid, std::uint64_t generation);
// Removes the entry whatever its generation and aborts its task; false when there was none.
bool abort_active_job(std::string_view session_uuid);
bool is_job_active(std::string_view session_uuid);

// Owned by a running task: deregisters it when the task ends, however it ends, and holds the
// job's run lock until then.
class ActiveJobDeregister {
 public:
  ActiveJobDeregister(std::string session_uuid, std::uint64_t generation,
                      std::optional<upload_jobs::JobRunLock> lock = std::nullopt);
  ActiveJobDeregister(ActiveJobDeregister&& other) noexcept;
  ActiveJobDeregister& operator=(ActiveJobDeregister&&) = delete;
  ActiveJobDeregister(const ActiveJobDeregister&) = delete;
  ~ActiveJobDeregister();

  const std::string& session_uuid() const { return session_uuid_; }
  std::uint64_t generation() const { return generation_; }

 private:
  std::string session_uuid_;
  std::uint64_t generation_;
  bool armed_ = true;
  std::optional<upload_jobs::JobRunLock> lock_;
};

// What a registered task is given: its generation once it is registered, and the job's run
// lock, which it holds for as long as it keeps this object or the guard made from it.
class JobStart {
 public:
  JobStart(std::string session_uuid, runtime::ValueReceiver<std::uint64_t> generation,
           std::optional<upload_jobs::JobRunLock> lock);
  JobStart(JobStart&&) noexcept = default;
  JobStart& operator=(JobStart&&) noexcept = default;

  // Waits for the generation. None when the registration never came (the starter went
  // without sending) or the task was aborted meanwhile: the task then ends without work.
  std::optional<ActiveJobDeregister> wait(std::stop_token stop);

 private:
  std::string session_uuid_;
  runtime::ValueReceiver<std::uint64_t> generation_;
  std::optional<upload_jobs::JobRunLock> lock_;
};

// Starts a job's task on the run time and returns its abort handle. The task must end by
// dropping the JobStart when it is aborted before its generation arrives.
using JobStarter = std::function<AbortHandle(const std::string& session_uuid, JobStart start)>;

// The start protocol: the starter spawns the task, which is registered and then told its
// generation; when the task has already gone, its registration is removed at once. The lock,
// when given, travels with the task. Returns the generation.
std::uint64_t start_registered_job(const std::string& session_uuid, const JobStarter& starter,
                                   std::optional<upload_jobs::JobRunLock> lock);

}  // namespace quarn::upload
