// How an upload tells a cancellation from a failure. A cancelled upload (by the user, by the
// service, or by another copy of the program through the job row) writes no "failed" state and
// sends no "Failed" progress: whoever cancelled it owns the job's state.
#pragma once

#include <string>
#include <string_view>

#include "quarn/common/result.hpp"

namespace quarn::upload {

inline constexpr std::string_view JOB_CANCELLED = "Upload job was cancelled";
inline constexpr std::string_view JOB_CANCELLED_OR_GONE =
    "Upload job was cancelled or no longer exists";
inline constexpr std::string_view SESSION_CANCELLED = "Upload session was cancelled";

inline std::unexpected<Error> cancelled(std::string_view message = JOB_CANCELLED) {
  return fail(ErrorKind::cancelled, std::string(message));
}

inline bool is_cancellation(const Error& error) {
  return error.is(ErrorKind::cancelled);
}

}  // namespace quarn::upload
