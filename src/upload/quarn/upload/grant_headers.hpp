// The headers an upload grant asks the object-storage PUT to carry, checked against a fixed
// policy before any of them is sent.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "quarn/common/http.hpp"
#include "quarn/common/result.hpp"

namespace quarn::upload {

// The single-object grant: exactly the checksum (Base64 of `sha256_hex`), the length `size`
// and the content type "application/octet-stream", under lower-case names.
[[nodiscard]] Result<http::Headers> checked_upload_headers(
    const std::map<std::string, std::string>& granted, std::uint64_t size,
    std::string_view sha256_hex);

namespace multipart {

// A part grant: the length is the part's own, a content type only as
// "application/octet-stream", "x-amz-" headers passed through, credentials refused.
[[nodiscard]] Result<http::Headers> checked_multipart_part_headers(
    const std::map<std::string, std::string>& granted, std::uint64_t part_length);

}  // namespace multipart

}  // namespace quarn::upload
