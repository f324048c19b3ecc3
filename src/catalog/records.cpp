/*
 * Writes an optional string as itself, or as null when absent.
 */
#include "records.hpp"

namespace quarn::catalog::records {

ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace quarn::catalog::records
