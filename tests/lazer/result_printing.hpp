// Lets test failures show a Result's value or message rather than its bytes.
#pragma once

#include <expected>
#include <ostream>
#include <string>

namespace std {
template <typename T>
void PrintTo(const expected<T, string>& result, ostream* os) {
  if (!result) {
    *os << "failure \"" << result.error() << "\"";
  } else if constexpr (is_void_v<T>) {
    *os << "success";
  } else if constexpr (requires { *os << *result; }) {
    *os << "success \"" << *result << "\"";
  } else {
    *os << "success";
  }
}
}  // namespace std
