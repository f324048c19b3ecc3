// Upload jobs as the page drives them: enqueueing a job that runs in the background (at most
// two queued uploads at once, served in arrival order), reading jobs back, cancelling one with
// its running task and its server session, resuming an interrupted multipart upload, and
// recording a paused job.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "quarn/common/app_handle.hpp"
#include "quarn/common/fair_semaphore.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"
#include "quarn/upload/upload_job.hpp"
#include "quarn/upload/wire_records.hpp"

namespace quarn::upload {

inline constexpr std::size_t QUEUED_UPLOADS_AT_ONCE = 2;
inline constexpr std::chrono::milliseconds SERVER_CANCEL_LIMIT{250};

inline constexpr std::string_view SOURCE_MISSING = "Selected content path does not exist";
inline constexpr std::string_view JOB_NOT_FOUND = "Upload job not found for this account";
inline constexpr std::string_view NOT_RESUMABLE =
    "Only paused or failed upload jobs can be resumed";
inline constexpr std::string_view ALREADY_ACTIVE =
    "Upload job is already active or cannot be claimed";
inline constexpr std::string_view NO_SERVER_SESSION =
    "Upload job does not have an active server upload session to resume";

// The permits of queued uploads, made on first use. Direct and resumed uploads take none.
runtime::FairSemaphore& upload_semaphore();

// Reads the account's access token from the credential store when a command needs it: none
// when nothing is stored, or the store's message.
using TokenReader = std::function<Result<std::optional<std::string>>()>;

// The service session a job's multipart upload lives under: its recorded server session, else
// its own identifier; none for a job without a multipart plan (a single-object session cannot
// be continued or cancelled).
std::optional<std::string> job_server_session(const upload_jobs::UploadJob& job);

// Stores the job "queued" and starts its upload in the background; the answer does not wait.
[[nodiscard]] Result<upload_jobs::UploadJob> enqueue_upload_content(
    AppHandle& app, const std::string& account_id, const TokenReader& read_session,
    const std::string& api_base, const std::string& source_path, const std::string& kind,
    const std::vector<std::string>& difficulty_paths, const UploadMetadata& metadata);

[[nodiscard]] Result<std::optional<upload_jobs::UploadJob>> get_upload_job(
    const std::string& account_id, const std::string& session_uuid);
[[nodiscard]] Result<std::vector<upload_jobs::UploadJob>> list_upload_jobs(
    const std::string& account_id);

// true only when this call cancelled the job; the server session is asked to go within
// SERVER_CANCEL_LIMIT, and whatever happens there leaves the answer true.
[[nodiscard]] Result<bool> cancel_upload_job(const std::string& account_id,
                                             const std::string& session_uuid,
                                             const TokenReader& read_token);

// Claims a paused or failed multipart job and finishes it, answering when the upload ends.
[[nodiscard]] Result<ordered_json> resume_upload_job(AppHandle& app, const std::string& account_id,
                                                     const std::string& session_uuid,
                                                     const std::optional<std::string>& api_base,
                                                     const TokenReader& read_token,
                                                     std::stop_token stop = {});

// The body of the resume task once it is registered.
[[nodiscard]] Result<ordered_json> resume_multipart_content(
    AppHandle& app, const std::string& session_uuid, const std::string& account_id,
    const std::string& api_base, const std::string& access_token, const upload_jobs::UploadJob& job,
    std::stop_token stop = {});

[[nodiscard]] Result<upload_jobs::UploadJob> persist_paused_upload_job(
    const std::string& account_id, const std::string& source_ref,
    const std::vector<std::string>& selected_difficulties, const std::string& package_sha256,
    std::uint64_t package_size);

}  // namespace quarn::upload
