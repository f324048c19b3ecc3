// JSON nested far beyond what any reader allows, as text and as a value built without recursion.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace quarn::test {

inline constexpr std::size_t DEEP_LEVELS = 100'000;

// `levels` arrays inside one another around `inner`, or objects under the key "k" when
// `objects` is set.
inline std::string deep_json_text(std::size_t levels = DEEP_LEVELS, bool objects = false,
                                  const std::string& inner = "0") {
  std::string out;
  out.reserve(levels * 6 + inner.size());
  for (std::size_t i = 0; i < levels; ++i) out += objects ? "{\"k\":" : "[";
  out += inner;
  for (std::size_t i = 0; i < levels; ++i) out += objects ? '}' : ']';
  return out;
}

// The same shape as a value; each level is moved into the next, never copied.
inline nlohmann::json deep_json_value(std::size_t levels = DEEP_LEVELS) {
  nlohmann::json value = 0;
  for (std::size_t i = 0; i < levels; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

}  // namespace quarn::test
