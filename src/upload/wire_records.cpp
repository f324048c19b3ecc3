#include "quarn/upload/wire_records.hpp"

#include <array>
#include <span>

namespace quarn::upload {
namespace {

using json_read::ObjectReader;

std::string in_member(std::string_view key, const std::string& error) {
  return "`" + std::string(key) + "`: " + error;
}

// The record as an object: an object as it is, an array of the members' values by position
// with at least `required` of them, anything else refused under the record's name.
Result<json> record_object(const json& value, std::string_view record,
                           std::span<const std::string_view> members, std::size_t required) {
  if (value.is_object()) return value;
  if (!value.is_array()) {
    return fail("invalid type: " + json_read::type_name(value) + ", expected struct " +
                std::string(record));
  }
  if (value.size() > members.size()) {
    return fail("invalid length " + std::to_string(value.size()) +
                ", expected fewer elements in array");
  }
  if (value.size() < required) {
    return fail("invalid length " + std::to_string(value.size()) + ", expected struct " +
                std::string(record) + " with " + std::to_string(members.size()) + " elements");
  }
  json object = json::object();
  for (std::size_t i = 0; i < value.size(); ++i) object[std::string(members[i])] = value[i];
  return object;
}

Result<std::uint32_t> required_u32(ObjectReader& r, std::string_view key) {
  QUARN_TRY(const json* value, r.required(key));
  auto number = json_read::as_u32(*value);
  if (!number) return fail(in_member(key, number.error()));
  return *number;
}

Result<std::map<std::string, std::string>> string_map(ObjectReader& r, std::string_view key) {
  std::map<std::string, std::string> out;
  const json* value = r.optional(key);
  if (value == nullptr) return out;
  if (!value->is_object()) {
    return fail(
        in_member(key, "invalid type: " + json_read::type_name(*value) + ", expected a map"));
  }
  for (auto it = value->begin(); it != value->end(); ++it) {
    auto text = json_read::as_string(it.value());
    if (!text) return fail(in_member(key, in_member(it.key(), text.error())));
    out.emplace(it.key(), std::move(*text));
  }
  return out;
}

template <typename Record, typename Read>
Result<Record> parse_with(std::string_view text, Read read) {
  QUARN_TRY(const auto value, json_read::parse_strict(text));
  return read(value);
}

template <typename Record>
void append(std::string& out, const Record& record) {
  out += to_json_text(to_json(record));
}

}  // namespace

RequestSession request_session(std::string sha256, std::uint64_t file_size,
                               std::string content_type) {
  return RequestSession{std::move(sha256), file_size, std::move(content_type),
                        file_size >= MULTIPART_THRESHOLD};
}

Result<UploadSession> read_upload_session(const json& value) {
  static constexpr std::array<std::string_view, 6> members = {
      "session_id", "upload_mode", "upload_url", "method", "required_headers", "max_size_bytes"};
  QUARN_TRY(const json object, record_object(value, "UploadSession", members, members.size()));
  QUARN_TRY(auto r, ObjectReader::open(object, json_read::Unknown::ignore));
  UploadSession s;
  QUARN_TRY(s.session_id, r.required_string("session_id"));
  QUARN_TRY(s.upload_mode, r.optional_string("upload_mode"));
  QUARN_TRY(s.upload_url, r.optional_string("upload_url"));
  QUARN_TRY(s.method, r.optional_string("method"));
  QUARN_TRY(s.required_headers, string_map(r, "required_headers"));
  QUARN_TRY(s.max_size_bytes, r.required_u64("max_size_bytes"));
  return s;
}

Result<UploadStatus> read_upload_status(const json& value) {
  static constexpr std::array<std::string_view, 2> members = {"status", "sha256"};
  QUARN_TRY(const json object, record_object(value, "UploadStatus", members, members.size()));
  QUARN_TRY(auto r, ObjectReader::open(object, json_read::Unknown::ignore));
  UploadStatus s;
  QUARN_TRY(s.status, r.required_string("status"));
  QUARN_TRY(s.sha256, r.required_string("sha256"));
  return s;
}

Result<UploadMetadata> read_upload_metadata(const json& value) {
  static constexpr std::array<std::string_view, 6> members = {"title",   "artist", "creator",
                                                              "version", "tags",   "contentType"};
  // The content kind is the one member an array may leave out.
  QUARN_TRY(const json object, record_object(value, "UploadMetadata", members, 5));
  QUARN_TRY(auto r, ObjectReader::open(object, json_read::Unknown::ignore));
  UploadMetadata m;
  QUARN_TRY(m.title, r.required_string("title"));
  QUARN_TRY(m.artist, r.required_string("artist"));
  QUARN_TRY(m.creator, r.required_string("creator"));
  QUARN_TRY(m.version, r.required_string("version"));
  QUARN_TRY(m.tags, r.required_string("tags"));
  QUARN_TRY(m.contentType, r.optional_string("contentType"));
  return m;
}

Result<ShareCollectionRequest> read_share_collection_request(const json& value) {
  static constexpr std::array<std::string_view, 5> members = {"title", "items", "isPublic", "pin",
                                                              "expiresInDays"};
  QUARN_TRY(const json object,
            record_object(value, "ShareCollectionRequest", members, members.size()));
  QUARN_TRY(auto r, ObjectReader::open(object, json_read::Unknown::ignore));
  ShareCollectionRequest s;
  QUARN_TRY(s.title, r.required_string("title"));
  QUARN_TRY(s.items, r.required_string_list("items"));
  QUARN_TRY(s.isPublic, r.required_bool("isPublic"));
  QUARN_TRY(s.pin, r.optional_string("pin"));
  QUARN_TRY(s.expiresInDays, required_u32(r, "expiresInDays"));
  return s;
}

Result<UploadSession> parse_upload_session(std::string_view text) {
  return parse_with<UploadSession>(text, read_upload_session);
}
Result<UploadStatus> parse_upload_status(std::string_view text) {
  return parse_with<UploadStatus>(text, read_upload_status);
}
Result<UploadMetadata> parse_upload_metadata(std::string_view text) {
  return parse_with<UploadMetadata>(text, read_upload_metadata);
}
Result<ShareCollectionRequest> parse_share_collection_request(std::string_view text) {
  return parse_with<ShareCollectionRequest>(text, read_share_collection_request);
}

ordered_json to_json(const RequestSession& record) {
  ordered_json out = ordered_json::object();
  out["sha256"] = record.sha256;
  out["file_size"] = record.file_size;
  out["content_type"] = record.content_type;
  out["multipart"] = record.multipart;
  return out;
}

ordered_json to_json(const FinalizeUpload& record) {
  ordered_json out = ordered_json::object();
  out["session_id"] = record.session_id;
  out["title"] = record.title;
  out["artist"] = record.artist;
  out["creator"] = record.creator;
  out["version"] = record.version;
  out["tags"] = record.tags;
  return out;
}

ordered_json to_json(const UploadMetadata& record) {
  ordered_json out = ordered_json::object();
  out["title"] = record.title;
  out["artist"] = record.artist;
  out["creator"] = record.creator;
  out["version"] = record.version;
  out["tags"] = record.tags;
  // Left out rather than null, so a stored record reads back the same.
  if (record.contentType) out["contentType"] = *record.contentType;
  return out;
}

ordered_json to_json(const ShareCollectionRequest& record) {
  ordered_json out = ordered_json::object();
  out["title"] = record.title;
  out["items"] = record.items;
  out["isPublic"] = record.isPublic;
  out["pin"] = record.pin ? ordered_json(*record.pin) : ordered_json(nullptr);
  out["expiresInDays"] = record.expiresInDays;
  return out;
}

ordered_json to_json(const UploadProgress& record) {
  ordered_json out = ordered_json::object();
  out["stage"] = record.stage;
  out["bytesTransferred"] = record.bytesTransferred;
  out["totalBytes"] = record.totalBytes;
  return out;
}

void append_json(std::string& out, const RequestSession& record) {
  append(out, record);
}
void append_json(std::string& out, const FinalizeUpload& record) {
  append(out, record);
}
void append_json(std::string& out, const UploadMetadata& record) {
  append(out, record);
}
void append_json(std::string& out, const ShareCollectionRequest& record) {
  append(out, record);
}
void append_json(std::string& out, const UploadProgress& record) {
  append(out, record);
}

}  // namespace quarn::upload
