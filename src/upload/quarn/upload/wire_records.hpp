// The JSON records of the upload protocol, of the upload and share commands' arguments, of the
// metadata kept with an upload job and of the progress event. Readers take the members they
// declare and ignore the rest; a member given twice in a text is refused at any depth. Every
// reader also takes an array holding the members' values by position.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/http.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"
#include "quarn/common/service_call.hpp"
#include "quarn/common/url.hpp"

namespace quarn::upload {

// Replies of the share service are small JSON records; nothing longer is read.
inline constexpr std::uint64_t SERVICE_REPLY_CAP = 1'048'576;

// A call of an upload flow: under the checked base, with the account's token and the upload
// client's limits. A reply that does not come back whole reads as no reply at all, and a stop
// as the job's cancellation.
service::Call upload_call(const http::Limits& limits, const url::Url& base, std::string_view token,
                          std::string method, std::string route, service::Say say);

// A refusal that a later look at the session may outlive (429, 5xx): "{what} returned HTTP
// {status}", unconfirmed.
service::StatusHook busy_service(std::string_view what);

// Packages of this size or larger go up in parts.
inline constexpr std::uint64_t MULTIPART_THRESHOLD = 67'108'864;

// Body of the request that opens an upload session.
struct RequestSession {
  std::string sha256;
  std::uint64_t file_size = 0;
  std::string content_type;  // "beatmap" or "skin"
  bool multipart = false;

  bool operator==(const RequestSession&) const = default;
};

// multipart is set by the package size.
RequestSession request_session(std::string sha256, std::uint64_t file_size,
                               std::string content_type);

// The service's answer that opens an upload session.
struct UploadSession {
  std::string session_id;
  std::optional<std::string> upload_mode;
  std::optional<std::string> upload_url;
  std::optional<std::string> method;
  std::map<std::string, std::string> required_headers;
  std::uint64_t max_size_bytes = 0;

  bool operator==(const UploadSession&) const = default;
};

// Body of the request that finalises an upload.
struct FinalizeUpload {
  std::string session_id;
  std::string title;
  std::string artist;
  std::string creator;
  std::string version;
  std::string tags;

  bool operator==(const FinalizeUpload&) const = default;
};

// One answer of the finalisation status poll.
struct UploadStatus {
  std::string status;
  std::string sha256;

  bool operator==(const UploadStatus&) const = default;
};

struct UploadMetadata {
  std::string title;
  std::string artist;
  std::string creator;
  std::string version;
  std::string tags;
  std::optional<std::string> contentType;  // "beatmap" or "skin" when given

  bool operator==(const UploadMetadata&) const = default;
};

struct ShareCollectionRequest {
  std::string title;
  std::vector<std::string> items;  // package digests
  bool isPublic = false;
  std::optional<std::string> pin;
  std::uint32_t expiresInDays = 0;

  bool operator==(const ShareCollectionRequest&) const = default;
};

// Payload of the "upload-progress" event.
struct UploadProgress {
  std::string stage;
  std::uint64_t bytesTransferred = 0;
  std::uint64_t totalBytes = 0;

  bool operator==(const UploadProgress&) const = default;
};

// Readers from an already parsed value.
[[nodiscard]] Result<UploadSession> read_upload_session(const json& value);
[[nodiscard]] Result<UploadStatus> read_upload_status(const json& value);
[[nodiscard]] Result<UploadMetadata> read_upload_metadata(const json& value);
[[nodiscard]] Result<ShareCollectionRequest> read_share_collection_request(const json& value);

// Readers from JSON text (a reply body or a stored column). The caller caps the text's size.
[[nodiscard]] Result<UploadStatus> parse_upload_status(std::string_view text);
[[nodiscard]] Result<UploadMetadata> parse_upload_metadata(std::string_view text);

// Writers: the record as an ordered value, and its compact text appended to a buffer.
ordered_json to_json(const RequestSession& record);
ordered_json to_json(const FinalizeUpload& record);
ordered_json to_json(const UploadMetadata& record);
ordered_json to_json(const ShareCollectionRequest& record);
ordered_json to_json(const UploadProgress& record);

void append_json(std::string& out, const RequestSession& record);
void append_json(std::string& out, const FinalizeUpload& record);
void append_json(std::string& out, const UploadMetadata& record);
void append_json(std::string& out, const ShareCollectionRequest& record);
void append_json(std::string& out, const UploadProgress& record);

}  // namespace quarn::upload
