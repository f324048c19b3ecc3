// Failures cross every boundary as one English message, plus a kind where a caller must branch.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace quarn {

// What a caller may branch on. The message is for the user; callers test the kind, never the text.
enum class ErrorKind : std::uint8_t {
  failed,       // nothing for a caller to tell apart
  cancelled,    // a stop was requested
  timed_out,    // a wait ran out
  too_large,    // the input is over a size limit
  drifted,      // what was being read changed underneath the reader
  unconfirmed,  // no definite answer came: the other side may or may not have acted
};

// A failure: the message shown to the user and its kind. It reads as its message wherever text is
// expected (formatting, streams, JSON, std::string), so a message passes through unchanged.
class Error {
 public:
  Error(std::string message, ErrorKind kind = ErrorKind::failed)
      : message_(std::move(message)), kind_(kind) {}
  Error(const char* message, ErrorKind kind = ErrorKind::failed) : message_(message), kind_(kind) {}

  [[nodiscard]] const std::string& message() const& noexcept { return message_; }
  [[nodiscard]] std::string message() && noexcept { return std::move(message_); }
  [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is(ErrorKind kind) const noexcept { return kind_ == kind; }

  operator const std::string&() const noexcept { return message_; }
  operator std::string_view() const noexcept { return message_; }

  // Tests check the user's text; program code branches on kind() instead.
  friend bool operator==(const Error& error, std::string_view text) noexcept {
    return error.message_ == text;
  }
  friend bool operator==(const Error& error, const std::string& text) noexcept {
    return error.message_ == text;
  }
  friend bool operator==(const Error& error, const char* text) noexcept {
    return error.message_ == text;
  }
  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }
  friend std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << error.message_;
  }

 private:
  std::string message_;
  ErrorKind kind_;
};

// Text joined to a failure's message, e.g. "prefix: " + error.
inline std::string operator+(std::string_view text, const Error& error) {
  std::string joined(text);
  joined += error.message();
  return joined;
}
inline std::string operator+(const Error& error, std::string_view text) {
  std::string joined(error.message());
  joined += text;
  return joined;
}

// A JSON value holding the message (found by the JSON library's argument-dependent lookup).
template <typename BasicJson>
void to_json(BasicJson& json, const Error& error) {
  json = error.message();
}

// Every result is checked: a call that drops one does not compile.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& base) : Base(base) {}
  Result(Base&& base) : Base(std::move(base)) {}

  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

using Status = Result<void>;

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

// "{message}: {cause}", the form in which a lower layer's text is appended.
inline std::unexpected<Error> fail(ErrorKind kind, std::string_view message,
                                   std::string_view cause) {
  std::string text(message);
  text += ": ";
  text += cause;
  return std::unexpected<Error>(Error(std::move(text), kind));
}

inline std::unexpected<Error> fail(std::string_view message, std::string_view cause) {
  return fail(ErrorKind::failed, message, cause);
}

inline Status ok() {
  return {};
}

}  // namespace quarn

template <>
struct fmt::formatter<quarn::Error> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const quarn::Error& error, Context& context) const {
    return fmt::formatter<std::string_view>::format(error.message(), context);
  }
};

// Propagates the failure of an expression that yields a Result, or binds its value.
#define QUARN_TRY_STATUS(expr)                                      \
  do {                                                              \
    auto quarn_try_status_ = (expr);                                \
    if (!quarn_try_status_) {                                       \
      return std::unexpected(std::move(quarn_try_status_).error()); \
    }                                                               \
  } while (false)

#define QUARN_CONCAT_INNER_(a, b) a##b
#define QUARN_CONCAT_(a, b) QUARN_CONCAT_INNER_(a, b)
// `tmp` is always a name made here and `lhs` a declaration, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QUARN_TRY_ASSIGN_IMPL_(tmp, lhs, expr)      \
  auto tmp = (expr);                                \
  if (!tmp) {                                       \
    return std::unexpected(std::move(tmp).error()); \
  }                                                 \
  lhs = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)
#define QUARN_TRY(lhs, expr) QUARN_TRY_ASSIGN_IMPL_(QUARN_CONCAT_(quarn_try_, __LINE__), lhs, expr)
