// Turning an upload session whose bytes are stored into a package known by its digest. A lost
// or transient answer leaves the session's state unconfirmed; the status is then polled a few
// times before the upload gives up saying so.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "quarn/common/http.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"
#include "quarn/common/url.hpp"
#include "quarn/upload/wire_records.hpp"

namespace quarn::upload {

// The finalised package, as the upload commands answer it.
struct Completion {
  std::string sha256;  // the service's digest, lower-cased

  bool operator==(const Completion&) const = default;
};

// {"session_status": "finalized", "sha256": ...}
ordered_json to_json(const Completion& completion);

// The digest of a finalisation answer: "sha256" at the top, else under "object".
[[nodiscard]] Result<Completion> normalized_completion(const json& value, int status);
// A status poll that reports the session finalised with a well-formed digest.
[[nodiscard]] Result<Completion> finalized_status_result(const UploadStatus& record);

// One finalisation request, then up to three status polls after a lost answer, 429 or 5xx.
[[nodiscard]] Result<Completion> finalize_with_retries(
    const http::Client& client, const url::Url& base, std::string_view access_token,
    std::string_view session_id, const UploadMetadata& metadata, std::stop_token stop = {});

// The service's digest must be the package's own (letter case aside); the upload is not
// trusted otherwise.
[[nodiscard]] Status matching_service_digest(std::string_view service_sha256,
                                             std::string_view package_sha256);

}  // namespace quarn::upload
