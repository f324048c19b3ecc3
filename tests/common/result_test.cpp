/*
 * Checks how a failure moves through Result and Status: its kind, its message and its conversion
 * to text. Four small helpers form the chain under test. One makes a value or a failure, two pass
 * the failure on through the QUARN_TRY macros, and one wraps it in a new message. The tests then
 * compare kind and text at the far end, so a macro or conversion that lost either would show here.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <string>

#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"

namespace quarn {
namespace {

Result<int> parsed(bool good, ErrorKind kind = ErrorKind::failed) {
  if (!good) return fail(kind, "bad number");
  return 7;
}

// On failure QUARN_TRY returns from this function before the multiplication; on success n is 7 and
// the result 14.
Result<int> doubled(bool good, ErrorKind kind) {
  QUARN_TRY(const int n, parsed(good, kind));
  return 2 * n;
}

// The int is dropped and just the failure crosses over, from a Result<int> into a Status.
Status checked(bool good, ErrorKind kind) {
  QUARN_TRY_STATUS(parsed(good, kind));
  return ok();
}

// The cause adds its text but not its kind: with no kind named, the new failure is
// ErrorKind::failed. A caller that must still see timed_out has to get it passed explicitly or
// receive the error whole.
Result<int> wrapped(bool good, ErrorKind kind) {
  auto n = parsed(good, kind);
  if (!n) return fail("Could not read the count", n.error());
  return *n;
}

TEST(Result, KindTravelsWithThePropagatedFailure) {
  EXPECT_EQ(doubled(true, ErrorKind::failed).value(), 14);
  EXPECT_TRUE(checked(true, ErrorKind::failed));
  for (const ErrorKind kind : {ErrorKind::failed, ErrorKind::timed_out, ErrorKind::drifted}) {
    const auto value = doubled(false, kind);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), "bad number");
    EXPECT_EQ(value.error().kind(), kind);
    const auto status = checked(false, kind);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is(kind));
  }
}

TEST(Result, CauseIsAppendedAndTheWrapperHasItsOwnKind) {
  const auto plain = wrapped(false, ErrorKind::too_large);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "Could not read the count: bad number");
  EXPECT_EQ(plain.error().kind(), ErrorKind::failed);

  // Naming a kind together with a cause keeps that kind; the cause here is plain text.
  const Result<int> kept = fail(ErrorKind::timed_out, "Upload stalled", "no reply");
  EXPECT_EQ(kept.error(), "Upload stalled: no reply");
  EXPECT_EQ(kept.error().kind(), ErrorKind::timed_out);

  // A failure passed on whole keeps its kind.
  const Result<int> passed = fail(doubled(false, ErrorKind::drifted).error());
  EXPECT_EQ(passed.error().kind(), ErrorKind::drifted);
}

TEST(Result, FailureReadsAsItsMessageWhereTextIsExpected) {
  const Error error("Stored device UUID is invalid", ErrorKind::failed);
  const std::string text = error;
  EXPECT_EQ(text, "Stored device UUID is invalid");
  EXPECT_EQ(fmt::format("[{}]", error), "[Stored device UUID is invalid]");
  std::ostringstream out;
  out << error;
  EXPECT_EQ(out.str(), "Stored device UUID is invalid");
  // The error becomes a JSON string, not an object, so replies can take it directly.
  json reply;
  reply["error"] = error;
  EXPECT_EQ(reply.dump(), R"({"error":"Stored device UUID is invalid"})");
  ordered_json ordered{{"ok", false}, {"error", error}};
  EXPECT_EQ(ordered.dump(), R"({"ok":false,"error":"Stored device UUID is invalid"})");
  EXPECT_EQ("Failed: " + error, "Failed: Stored device UUID is invalid");
  EXPECT_EQ(error + "!", "Stored device UUID is invalid!");
  EXPECT_EQ(error, std::string("Stored device UUID is invalid"));
  // Comparison is over the whole text; a matching beginning is not enough.
  EXPECT_NE(error, "Stored device UUID");

  // Plain text still converts into a failed result.
  const Result<int> from_text = std::unexpected(std::string("plain"));
  EXPECT_EQ(from_text.error(), "plain");
  EXPECT_EQ(from_text.error().kind(), ErrorKind::failed);
}

}  // namespace
}  // namespace quarn
