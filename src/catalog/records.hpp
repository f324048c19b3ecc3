// Reading and writing pieces the catalog records share: lists of records, the service's paged
// listings (count, next, previous, results) and 32-bit counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"

namespace quarn::catalog::records {

Result<std::uint32_t> required_u32(json_read::ObjectReader& r, std::string_view key);

ordered_json optional_json(const std::optional<std::string>& value);

template <typename Read>
auto read_list(const json& value, std::string_view key, Read read)
    -> Result<std::vector<typename decltype(read(value))::value_type>> {
  if (!value.is_array()) return fail("`" + std::string(key) + "` is not a sequence");
  std::vector<typename decltype(read(value))::value_type> out;
  out.reserve(value.size());
  for (const auto& entry : value) {
    QUARN_TRY(auto record, read(entry));
    out.push_back(std::move(record));
  }
  return out;
}

template <typename Page, typename Read>
Result<Page> read_paged(const json& value, Read read_entry) {
  QUARN_TRY(auto r, json_read::ObjectReader::open(value, json_read::Unknown::ignore));
  Page page;
  QUARN_TRY(page.count, r.required_u64("count"));
  QUARN_TRY(page.next, r.optional_string("next"));
  QUARN_TRY(page.previous, r.optional_string("previous"));
  QUARN_TRY(const json* results, r.required("results"));
  QUARN_TRY(page.results, read_list(*results, "results", read_entry));
  return page;
}

// Every member in order; absent links as null.
template <typename Page>
ordered_json paged_json(const Page& page) {
  ordered_json results = ordered_json::array();
  for (const auto& entry : page.results) results.push_back(to_json(entry));
  return ordered_json{{"count", page.count},
                      {"next", optional_json(page.next)},
                      {"previous", optional_json(page.previous)},
                      {"results", std::move(results)}};
}

}  // namespace quarn::catalog::records
