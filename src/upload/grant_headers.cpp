/*
 * Checks the headers that an upload grant asks for before they are sent with the package's bytes.
 * Both checks work from an allowlist and compare granted values with ones computed here, so a
 * grant cannot change the length or type of what is sent. The single upload demands a full set of
 * integrity headers, while a part of a multipart upload may come with none.
 */
#include "quarn/upload/grant_headers.hpp"

#include "quarn/common/digest.hpp"
#include "quarn/common/text.hpp"

namespace quarn::upload {

namespace {
constexpr std::string_view OCTET_STREAM = "application/octet-stream";
}  // namespace

Result<http::Headers> checked_upload_headers(const std::map<std::string, std::string>& granted,
                                             std::uint64_t size, std::string_view sha256_hex) {
  auto raw = digest::hex_decode(sha256_hex);
  if (!raw) return fail("Invalid generated checksum");
  // The header carries the hash as base64 of its raw bytes, not as hex: 64 hex digits become 32
  // bytes and then 44 characters.
  const std::string checksum = digest::base64(*raw);
  const std::string length = std::to_string(size);
  if (granted.empty()) return fail("Upload authorization omitted required integrity headers");

  http::Headers out;
  bool seen_checksum = false, seen_length = false, seen_type = false;
  for (const auto& [name, value] : granted) {
    if (!http::valid_field_name(name))
      return fail("Upload authorization contained an invalid header");
    if (!http::valid_field_value(value)) {
      return fail("Upload authorization contained an invalid header value");
    }
    const std::string lower = text::ascii_lower(name);
    if (lower == "x-amz-checksum-sha256") {
      // The map's keys differ by case, so "Content-Length" and "content-length" can both be
      // present; the seen flags refuse the second of such a pair.
      if (seen_checksum || value != checksum)
        return fail("Upload authorization checksum was invalid");
      seen_checksum = true;
    } else if (lower == "content-length") {
      if (seen_length || value != length) return fail("Upload authorization length was invalid");
      seen_length = true;
    } else if (lower == "content-type") {
      if (seen_type || value != OCTET_STREAM) {
        return fail("Upload authorization content type was invalid");
      }
      seen_type = true;
    } else {
      return fail("Upload authorization requested an unsupported header");
    }
    out.add(lower, value);
  }
  if (!seen_checksum || !seen_length || !seen_type) {
    return fail("Upload authorization omitted required integrity headers");
  }
  return out;
}

namespace multipart {

Result<http::Headers> checked_multipart_part_headers(
    const std::map<std::string, std::string>& granted, std::uint64_t part_length) {
  const std::string length = std::to_string(part_length);
  http::Headers out;
  // Set from the part itself, so the length is there even when the grant names no headers.
  out.set("content-length", length);
  for (const auto& [name, value] : granted) {
    const std::string lower = text::ascii_lower(name);
    // Credential headers get an error of their own, apart from the one for unsupported names.
    if (lower == "cookie" || lower == "authorization" || lower == "x-csrf-token") {
      return fail("Multipart grant requested an insecure authorization header");
    }
    if (lower == "content-type") {
      if (value != OCTET_STREAM) return fail("Multipart grant content type was invalid");
      out.set("content-type", value);
    } else if (lower == "content-length") {
      if (value != length) return fail("Multipart grant length did not match the part");
    } else if (lower.starts_with("x-amz-")) {
      // The prefix leaves the rest of the name and the value open, so both are checked here; the
      // other accepted headers have fixed names and values.
      if (!http::valid_field_name(name)) return fail("Invalid header name in grant");
      if (!http::valid_field_value(value)) return fail("Invalid header value in grant");
      out.set(lower, value);
    } else {
      return fail("Multipart grant requested unsupported header '" + name + "'");
    }
  }
  return out;
}

}  // namespace multipart

}  // namespace quarn::upload
