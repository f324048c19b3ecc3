#include "records.hpp"

namespace quarn::catalog::records {

Result<std::uint32_t> required_u32(json_read::ObjectReader& r, std::string_view key) {
  QUARN_TRY(const json* value, r.required(key));
  auto n = json_read::as_u32(*value);
  if (!n) return fail("`" + std::string(key) + "`: " + n.error().message());
  return *n;
}

ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace quarn::catalog::records
