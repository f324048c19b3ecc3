// Reading and writing pieces the catalog records share: the service's paged listings (count,
// next, previous, results) and absent links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/catalog/items.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"

namespace quarn::catalog::records {

ordered_json optional_json(const std::optional<std::string>& value);

// A record's difficulties: none when the member is absent, a list of them when present.
Result<std::vector<CatalogDifficulty>> difficulties(json_read::ObjectReader& r,
                                                    std::string_view key);

template <typename Page, typename Read>
Result<Page> read_paged(const json& value, Read read_entry) {
  using json_read::field;
  return json_read::read_record<Page>(
      value, json_read::Unknown::ignore, field("count", &Page::count), field("next", &Page::next),
      field("previous", &Page::previous),
      field("results", &Page::results, json_read::list_of(read_entry)));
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
