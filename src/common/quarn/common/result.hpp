// Failures cross every boundary as one English message string.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quarn {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// "{message}: {cause}", the form in which a lower layer's text is appended.
inline std::unexpected<std::string> fail(std::string_view message, std::string_view cause) {
  std::string text(message);
  text += ": ";
  text += cause;
  return std::unexpected<std::string>(std::move(text));
}

inline Status ok() { return {}; }

}  // namespace quarn

// Propagates the failure of an expression that yields a Result, or binds its value.
#define QUARN_TRY_STATUS(expr)                            \
  do {                                                    \
    auto quarn_try_status_ = (expr);                      \
    if (!quarn_try_status_) {                             \
      return std::unexpected(std::move(quarn_try_status_).error()); \
    }                                                     \
  } while (false)

#define QUARN_CONCAT_INNER_(a, b) a##b
#define QUARN_CONCAT_(a, b) QUARN_CONCAT_INNER_(a, b)
#define QUARN_TRY_ASSIGN_IMPL_(tmp, lhs, expr)            \
  auto tmp = (expr);                                      \
  if (!tmp) {                                             \
    return std::unexpected(std::move(tmp).error());       \
  }                                                       \
  lhs = std::move(*tmp)
#define QUARN_TRY(lhs, expr) QUARN_TRY_ASSIGN_IMPL_(QUARN_CONCAT_(quarn_try_, __LINE__), lhs, expr)
