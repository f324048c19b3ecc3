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

// Writes a new job, or renews one of the same account that is not cancelled or completed.
// A new identifier is made when none is given. State "queued", or "paused" with a digest.
[[nodiscard]] Result<UploadJob> persist_queued_job(
    const Path& db_path, const OptionalText& session_uuid, const std::string& account_id,
    const std::string& source_ref, const Selection& selected_difficulties,
    const std::string& package_sha256, std::uint64_t package_size,
    const std::optional<upload::UploadMetadata>& metadata, std::uint64_t part_size,
    std::uint64_t part_count, const OptionalText& api_base);
// State "paused"; an empty server session identifier keeps the stored one.
[[nodiscard]] Result<UploadJob> persist_paused_job(
    const Path& db_path, const OptionalText& session_uuid, const std::string& account_id,
    const std::string& source_ref, const Selection& selected_difficulties,
    const std::string& package_sha256, std::uint64_t package_size,
    const std::optional<upload::UploadMetadata>& metadata, std::uint64_t part_size,
    std::uint64_t part_count, const OptionalText& api_base, const OptionalText& server_session_id);
// State "uploading", the multipart plan recorded.
[[nodiscard]] Result<UploadJob> persist_multipart_plan(
    const Path& db_path, const OptionalText& session_uuid, const std::string& account_id,
    const std::string& source_ref, const Selection& selected_difficulties,
    const std::string& package_sha256, std::uint64_t package_size,
    const std::optional<upload::UploadMetadata>& metadata, std::uint64_t part_size,
    std::uint64_t part_count, const OptionalText& api_base, const OptionalText& server_session_id);
[[nodiscard]] Result<UploadJob> persist_paused(const std::string& account_id,
                                               const std::string& source_ref,
                                               const Selection& selected_difficulties,
                                               const std::string& package_sha256,
                                               std::uint64_t package_size);
[[nodiscard]] Result<UploadJob> persist_paused_at(const Path& db_path,
                                                  const std::string& account_id,
                                                  const std::string& source_ref,
                                                  const Selection& selected_difficulties,
                                                  const std::string& package_sha256,
                                                  std::uint64_t package_size);

// Whether a row changed. A cancelled job changes only on a renewed cancellation.
[[nodiscard]] Result<bool> update_job_progress(const Path& db_path, std::string_view session_uuid,
                                               std::string_view account_id, std::string_view state,
                                               const OptionalText& package_sha256,
                                               const std::optional<std::uint64_t>& package_size,
                                               const OptionalText& server_session_id,
                                               const OptionalText& error);
[[nodiscard]] Result<bool> mark_failed(const Path& db_path, std::string_view session_uuid,
                                       std::string_view account_id, std::string_view error);
[[nodiscard]] Result<bool> mark_completed(std::string_view session_uuid,
                                          std::string_view account_id);
[[nodiscard]] Result<bool> mark_completed_at(const Path& db_path, std::string_view session_uuid,
                                             std::string_view account_id);
[[nodiscard]] Result<bool> mark_completed_with_hash(const Path& db_path,
                                                    std::string_view session_uuid,
                                                    std::string_view account_id,
                                                    const std::string& package_sha256,
                                                    std::uint64_t package_size);

// Whether exactly one row changed; completed and cancelled jobs never do.
[[nodiscard]] Result<bool> change_state(const Path& db_path, std::string_view session_uuid,
                                        std::string_view account_id, std::string_view state);
[[nodiscard]] Result<bool> cancel_for_account(std::string_view session_uuid,
                                              std::string_view account_id);
// A paused or failed job becomes "uploading"; whether it did.
[[nodiscard]] Result<bool> claim_for_resume(const Path& db_path, std::string_view session_uuid,
                                            std::string_view account_id);

[[nodiscard]] Result<bool> delete_job_at(const Path& db_path, std::string_view session_uuid,
                                         std::string_view account_id);
[[nodiscard]] Result<bool> delete_job(std::string_view session_uuid, std::string_view account_id);

[[nodiscard]] Result<std::optional<UploadJob>> get_for_account_at(const Path& db_path,
                                                                  std::string_view session_uuid,
                                                                  std::string_view account_id);
[[nodiscard]] Result<std::optional<UploadJob>> get_for_account(std::string_view session_uuid,
                                                               std::string_view account_id);
// Newest change first. A row that cannot be read is left out; it stays readable by id, which
// reports what is wrong with it.
[[nodiscard]] Result<std::vector<UploadJob>> list_for_account_at(const Path& db_path,
                                                                 std::string_view account_id);
[[nodiscard]] Result<std::vector<UploadJob>> list_for_account(std::string_view account_id);

// false for an identifier that is not a UUID or a job that does not exist.
[[nodiscard]] Result<bool> is_job_cancelled_at(const Path& db_path, std::string_view session_uuid,
                                               std::string_view account_id);
[[nodiscard]] Result<bool> is_job_cancelled(std::string_view session_uuid,
                                            std::string_view account_id);

// Every paused job is answered with the refusal; other states and missing jobs fail.
[[nodiscard]] Result<ResumeRefusal> resume_refusal_for_account_at(const Path& db_path,
                                                                  std::string_view session_uuid,
                                                                  std::string_view account_id);
[[nodiscard]] Result<ResumeRefusal> resume_refusal_for_account(std::string_view session_uuid,
                                                               std::string_view account_id);

// Stores a new queued job and starts its task through the start protocol; the task holds the
// job's run lock. A failure to store starts nothing.
[[nodiscard]] Result<UploadJob> enqueue_job_with_starter(
    const Path& db_path, const std::string& account_id, const std::string& source_ref,
    const Selection& selected_difficulties, const std::string& package_sha256,
    std::uint64_t package_size, const std::optional<upload::UploadMetadata>& metadata,
    const OptionalText& api_base, const upload::JobStarter& starter);

}  // namespace quarn::upload_jobs
