// One persisted upload job, the limits every job meets before it is stored, and the answer
// given when a paused job is asked to resume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/archive/share_stream.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"
#include "quarn/upload/wire_records.hpp"

namespace quarn::upload_jobs {

inline constexpr std::size_t MAX_ACCOUNT_ID = 256;
inline constexpr std::size_t MAX_SOURCE_REF = 4096;
inline constexpr std::size_t MAX_SELECTED = 512;
inline constexpr std::size_t MAX_SELECTED_ENTRY = 4096;
inline constexpr std::uint64_t MAX_PACKAGE = share_stream::MAX_BEATMAP_PACKAGE;
inline constexpr std::uint64_t MAX_SKIN_PACKAGE = share_stream::MAX_SKIN_PACKAGE;

inline constexpr std::string_view INVALID_JOB = "Upload job metadata is invalid";

enum class ShareKind { beatmap, skin };

struct UploadJob {
  std::string session_uuid;
  std::string account_id;
  std::string source_ref;
  std::vector<std::string> selected_difficulties;
  std::string package_sha256;
  std::uint64_t package_size = 0;
  std::string state;
  std::optional<upload::UploadMetadata> metadata;
  std::uint64_t part_size = 0;
  std::uint64_t part_count = 0;
  std::string api_base;
  std::string server_session_id;
  std::string error;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // The metadata's content kind when it names one exactly, else the source's marks.
  ShareKind share_kind() const;
  bool is_lazer() const;
  // Whether what the job uploads is still there: a stable folder and its difficulty files, or
  // an opted-in lazer installation and well-formed difficulty identifiers.
  [[nodiscard]] Status validate_selection_source() const;

  bool operator==(const UploadJob&) const = default;
};

struct ResumeRefusal {
  std::string code;
  std::string message;

  bool operator==(const ResumeRefusal&) const = default;
};

ResumeRefusal resume_refusal();

// The limits of a job, checked before it is written; one message for every limit.
[[nodiscard]] Status validate(std::string_view account_id, std::string_view source_ref,
                              const std::vector<std::string>& selected_difficulties,
                              std::string_view package_sha256, std::uint64_t package_size);

// The form the page receives: camelCase members in order, metadata null when absent.
ordered_json to_json(const UploadJob& job);
[[nodiscard]] Result<UploadJob> read_upload_job(const json& value);

}  // namespace quarn::upload_jobs
