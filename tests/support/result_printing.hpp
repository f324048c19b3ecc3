// Lets test failures show a Result's value or message rather than its bytes.
#pragma once

#include <ostream>

#include "quarn/common/result.hpp"

namespace quarn {
template <typename T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (!result) {
    *os << "failure \"" << result.error() << "\"";
  } else if constexpr (std::is_void_v<T>) {
    *os << "success";
  } else if constexpr (requires { *os << *result; }) {
    *os << "success \"" << *result << "\"";
  } else {
    *os << "success";
  }
}
}  // namespace quarn
