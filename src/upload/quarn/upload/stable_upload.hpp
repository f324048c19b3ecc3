// Uploading one local beatmap set or skin as a share package: a hashing pass that sizes and
// digests the package, the upload session the service grants for it, then either nothing (the
// service holds the content already), one PUT of a second pass whose bytes must equal the first,
// or the multipart upload; and finalisation. With a job, every step is recorded in its row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/app_handle.hpp"
#include "quarn/common/http.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/limits.hpp"
#include "quarn/common/result.hpp"
#include "quarn/common/url.hpp"
#include "quarn/library/transfer_limits.hpp"
#include "quarn/upload/wire_records.hpp"

namespace quarn::upload {

inline constexpr std::uint64_t BEATMAP_PACKAGE_LIMIT = limits::MAX_BEATMAP_PACKAGE;
inline constexpr std::uint64_t SKIN_PACKAGE_LIMIT = limits::MAX_SKIN_PACKAGE;
inline constexpr std::size_t HASH_BUFFER = 65'536;
inline constexpr std::size_t SEND_CHUNK = 4'096;
inline constexpr std::uint64_t HASH_REPORT_STEP = 1'048'576;
inline constexpr std::uint64_t UPLOAD_REPORT_STEP = 524'288;

inline constexpr std::string_view PACKAGE_TOO_LARGE = "Generated package exceeds its upload limit";
inline constexpr std::string_view METADATA_TOO_LONG =
    "Selected content metadata exceeds the API limits";
inline constexpr std::string_view UNSUPPORTED_KIND = "Unsupported local content type";
inline constexpr std::string_view UPLOADS_BLOCKED =
    "Uploads to this API are disabled in the current build flavor";
inline constexpr std::string_view SKIN_WITH_DIFFICULTIES =
    "Skin uploads cannot include beatmap difficulty paths";
inline constexpr std::string_view SOURCE_OUTSIDE_LIBRARY =
    "Selected content must be inside the Songs or Skins folder of a registered osu! installation";

// What one upload sends, and for which job (both job values, or no job).
struct UploadInputs {
  std::string api_base;  // as the caller passed it
  std::string access_token;
  std::filesystem::path source;  // a stable folder, or a lazer identifier "lazer:..."
  std::string kind;              // "beatmap" or "skin"
  std::vector<std::filesystem::path> difficulties;
  UploadMetadata metadata;
  std::optional<std::string> job_account_id;
  std::optional<std::string> job_session_uuid;
};

struct PackageDigest {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
};

// 1 byte up to the kind's limit.
[[nodiscard]] Status validate_package_size(std::uint64_t size, bool is_skin);

// "title" and "artist" at most 256 bytes, "creator" 64, "version" 128.
bool metadata_within_limits(const UploadMetadata& metadata);

// A stable source must be a folder below the Songs or Skins folder of a registered stable
// installation, judged after resolving links, so that no other folder of the user's can be
// packaged and sent. Lazer identifiers are checked where they are resolved.
[[nodiscard]] Status confined_upload_source(const std::filesystem::path& source);

// The base address an upload may use: trailing "/" cut, then the origin policy, and no host
// that this build keeps from uploads.
[[nodiscard]] Result<url::Url> checked_upload_base(std::string_view api_base);

// The client of one upload (no redirects, 3,600 s per request) and the process's upload limiter
// for the saved limit.
struct UploadTransport {
  std::shared_ptr<const http::Client> client;
  std::shared_ptr<transfer_limits::RateLimiter> limiter;
};
[[nodiscard]] Result<UploadTransport> upload_transport();

// The hashing pass: the package's size and digest, with "Hashing" progress.
[[nodiscard]] Result<PackageDigest> package_digest(
    AppHandle& app, const std::filesystem::path& source, bool is_skin,
    const std::vector<std::filesystem::path>& difficulties, std::stop_token stop = {});

// The flow itself. A stop ends it at its next wait with a cancellation, after which it writes
// and sends nothing more.
[[nodiscard]] Result<ordered_json> upload_stable_content_with_job_inner(AppHandle& app,
                                                                        const UploadInputs& in,
                                                                        std::stop_token stop = {});
// The flow, and on a failure that is no cancellation the job marked failed and a last
// "Failed" progress.
[[nodiscard]] Result<ordered_json> upload_stable_content_with_job(AppHandle& app,
                                                                  const UploadInputs& in,
                                                                  std::stop_token stop = {});
// The command's run: no job row is written.
[[nodiscard]] Result<ordered_json> upload_stable_content(
    AppHandle& app, const std::string& account_id, const std::string& access_token,
    const std::string& api_base, const std::filesystem::path& source, const std::string& kind,
    const std::vector<std::filesystem::path>& difficulties, const UploadMetadata& metadata,
    std::stop_token stop = {});

}  // namespace quarn::upload
