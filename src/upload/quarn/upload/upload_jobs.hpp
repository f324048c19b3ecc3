// The upload-jobs store: one row per job in the table `upload_jobs` of the library database,
// whose `user_version` is this table's schema version. Every operation opens its own
// connection; the WHERE clauses of the single statements decide races between writers.
//
// A job that some process left queued, preparing or uploading when it ended has no task and
// can never move again. Reads tell it by the job's run lock (job_lock.hpp), which no process
// holds then: they report the job, and move it, as failed with INTERRUPTED.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/common/result.hpp"
#include "quarn/common/sqlite.hpp"
#include "quarn/upload/active_jobs.hpp"
#include "quarn/upload/upload_job.hpp"
#include "quarn/upload/wire_records.hpp"

namespace quarn::upload_jobs {

inline constexpr std::int64_t SCHEMA_VERSION = 3;
inline constexpr std::string_view INVALID_JOB_ID = "Upload job identifier is invalid";
inline constexpr std::string_view NOT_OWNED =
    "Upload job is in a terminal state or not owned by account";
inline constexpr std::string_view INTERRUPTED = "Upload was interrupted";

// The seven job states.
inline constexpr std::string_view QUEUED = "queued";
inline constexpr std::string_view PREPARING = "preparing";
inline constexpr std::string_view UPLOADING = "uploading";
inline constexpr std::string_view PAUSED = "paused";
inline constexpr std::string_view CANCELLED = "cancelled";
inline constexpr std::string_view COMPLETED = "completed";
inline constexpr std::string_view FAILED = "failed";

// A UUID as the store takes it: 32 hexadecimal digits of either case, bare, hyphenated
// 8-4-4-4-12, that grouping in braces, or behind "urn:uuid:". Identifiers are stored and
// matched exactly as written.
bool is_session_uuid(std::string_view text);

// library.db in the app data folder.
std::filesystem::path default_db_path();

// A connection with the table created or upgraded to the current schema.
[[nodiscard]] Result<sqlite::Database> open(const std::filesystem::path& db_path);

using Path = std::filesystem::path;
using Selection = std::vector<std::string>;
using OptionalText = std::optional<std::string>;

// The job a call names: its identifier and the account that owns it.
struct JobKey {
  std::string session_uuid;
  std::string account_id;
};

// What a job is stored with.
struct JobFields {
  // A new identifier is made when none is given.
  OptionalText session_uuid{};
  std::string account_id{};
  std::string source_ref{};
  Selection selected_difficulties{};
  std::string package_sha256{};
  std::uint64_t package_size = 0;
  std::optional<upload::UploadMetadata> metadata{};
  std::uint64_t part_size = 0;
  std::uint64_t part_count = 0;
  OptionalText api_base{};
  // Written by the paused and plan writes only; an empty or absent one keeps the stored one.
  OptionalText server_session_id{};
};

// One progress write: the state always, each other member only when present. An empty
// `error` clears the stored failure.
struct JobUpdate {
  std::string_view state{};
  OptionalText package_sha256{};
  std::optional<std::uint64_t> package_size{};
  OptionalText server_session_id{};
  OptionalText error{};
};

// The upload jobs of one database file.
class JobStore {
 public:
  explicit JobStore(Path db_path) : db_path_(std::move(db_path)) {}
  // The store in default_db_path().
  static JobStore in_app_data() { return JobStore(default_db_path()); }

  const Path& db_path() const { return db_path_; }

  // Each write stores a new job or renews one of the same account that is not cancelled or
  // completed; a renewal keeps the stored source, selection, digest and size.
  // State "queued", or "paused" with a digest.
  [[nodiscard]] Result<UploadJob> persist_queued(const JobFields& fields) const;
  [[nodiscard]] Result<UploadJob> persist_paused(const JobFields& fields) const;
  // State "uploading", the multipart plan recorded.
  [[nodiscard]] Result<UploadJob> persist_plan(const JobFields& fields) const;

  // Whether a row changed. A cancelled job changes only on a renewed cancellation.
  [[nodiscard]] Result<bool> update(const JobKey& key, const JobUpdate& update) const;
  // State "completed", the stored failure cleared.
  [[nodiscard]] Result<bool> mark_completed(const JobKey& key) const;

  // Whether exactly one row changed; completed and cancelled jobs never do.
  [[nodiscard]] Result<bool> change_state(const JobKey& key, std::string_view state) const;
  [[nodiscard]] Result<bool> cancel(const JobKey& key) const;
  // A paused or failed job becomes "uploading"; whether it did.
  [[nodiscard]] Result<bool> claim_for_resume(const JobKey& key) const;

  [[nodiscard]] Result<bool> remove(const JobKey& key) const;

  [[nodiscard]] Result<std::optional<UploadJob>> get(const JobKey& key) const;
  // Newest change first. A row that cannot be read is left out; it stays readable by id,
  // which reports what is wrong with it.
  [[nodiscard]] Result<std::vector<UploadJob>> list(std::string_view account_id) const;

  // false for an identifier that is not a UUID or a job that does not exist.
  [[nodiscard]] Result<bool> is_cancelled(const JobKey& key) const;

  // Every paused job is answered with the refusal; other states and missing jobs fail.
  [[nodiscard]] Result<ResumeRefusal> resume_refusal_for(const JobKey& key) const;

  // Stores a new queued job under a new identifier (any given one is not used) and starts its
  // task through the start protocol; the task holds the job's run lock. A failure to store
  // starts nothing.
  [[nodiscard]] Result<UploadJob> enqueue(JobFields fields,
                                          const upload::JobStarter& starter) const;

 private:
  Path db_path_;
};

}  // namespace quarn::upload_jobs
