// Sending one package to object storage in numbered parts under a session the share service has
// opened. The package is produced again and every byte hashed, parts the service already holds
// are skipped, and the session is completed only when the bytes read are exactly the package
// that was announced. A clean-up guard cancels the server session when the upload ends in a way
// no resume can continue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/app_handle.hpp"
#include "quarn/common/http.hpp"
#include "quarn/common/result.hpp"
#include "quarn/common/url.hpp"
#include "quarn/library/transfer_limits.hpp"
#include "quarn/upload/wire_records.hpp"

namespace quarn::upload::multipart {

inline constexpr std::uint64_t MIN_PART_SIZE = 5'242'880;
inline constexpr std::uint64_t MAX_PART_SIZE = 16'777'216;
inline constexpr std::uint64_t MAX_PART_COUNT = 50;

inline constexpr std::string_view LEASE_EXPIRED = "Upload session lease expired";
inline constexpr std::string_view MULTIPART_DISABLED =
    "Multipart uploads are disabled in this environment; no multipart session was started";

struct MultipartStatus {
  std::set<std::uint64_t> uploaded_parts;
  std::uint64_t part_size = 0;   // 0 when absent
  std::uint64_t part_count = 0;  // 0 when absent
  bool completed = false;
  // The digest of the finished object, when the service names one.
  std::optional<std::string> sha256;
};

// One multipart upload: what is sent, to which session, and for which job.
struct MultipartUpload {
  std::filesystem::path source;
  bool is_skin = false;
  std::vector<std::filesystem::path> difficulties;
  std::string expected_sha256;  // lower-case hexadecimal
  std::uint64_t package_size = 0;
  std::string server_session_id;
  std::string access_token;
  url::Url api_base;          // after the origin policy
  std::string api_base_text;  // as the caller holds it; stored with the plan
  std::shared_ptr<const http::Client> client;
  std::shared_ptr<transfer_limits::RateLimiter> limiter;
  // The plan is recorded, and the job's cancellation watched, only for a job upload.
  std::optional<std::string> job_session_uuid;
  std::optional<std::string> account_id;
  UploadMetadata metadata;
};

// part_count parts of part_size bytes, the last one shorter, cover package_size exactly.
bool multipart_plan_matches(const std::optional<std::string>& returned_session_id,
                            std::string_view expected_session_id, std::uint64_t part_size,
                            std::uint64_t part_count, std::uint64_t package_size);

[[nodiscard]] Status upload_multipart(AppHandle& app, const MultipartUpload& upload,
                                      std::stop_token stop = {});

[[nodiscard]] Result<MultipartStatus> query_multipart_status(const http::Client& client,
                                                             const url::Url& api_base,
                                                             std::string_view access_token,
                                                             std::string_view server_session_id,
                                                             std::stop_token stop = {});

// Asks the service to drop the session; the answer and any failure are ignored.
void cancel_multipart_session(const http::Client& client, const url::Url& api_base,
                              std::string_view access_token, std::string_view server_session_id,
                              std::stop_token stop = {});

[[nodiscard]] Status complete_multipart_with_retries(const http::Client& client,
                                                     const url::Url& api_base,
                                                     std::string_view access_token,
                                                     std::string_view server_session_id,
                                                     std::stop_token stop = {});

// Cancels the server session in the background when destroyed armed and not preserved; the
// destroying thread never waits for it.
class MultipartCleanupGuard {
 public:
  MultipartCleanupGuard(std::shared_ptr<const http::Client> client, url::Url api_base,
                        std::string access_token, std::string server_session_id);
  MultipartCleanupGuard(const MultipartCleanupGuard&) = delete;
  MultipartCleanupGuard& operator=(const MultipartCleanupGuard&) = delete;
  ~MultipartCleanupGuard();

  void disarm() { armed_ = false; }
  // Keeps the session and its parts for a resume.
  void preserve() {
    preserve_session_ = true;
    armed_ = false;
  }

 private:
  std::shared_ptr<const http::Client> client_;
  url::Url api_base_;
  std::string access_token_;
  std::string server_session_id_;
  bool armed_ = true;
  bool preserve_session_ = false;
};

}  // namespace quarn::upload::multipart
