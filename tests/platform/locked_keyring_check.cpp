// A locked keyring must come back as a failure, never as a missing entry, or a signed-in user
// would look signed out. locked_keyring.sh runs this against a keyring that it leaves locked, and
// against a bus address where nothing listens; it is a program of its own so that the ordinary
// runs do not list it as skipped.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quarn/platform/secret_service.hpp"

namespace quarn::platform {
namespace {

TEST(LockedKeyring, EveryOperationFailsInsteadOfFindingNothing) {
  if (std::getenv("QUARN_LOCKED_KEYRING") == nullptr) {
    GTEST_SKIP() << "runs only under locked_keyring.sh, which starts a locked keyring";
  }
  const char* locked = "The desktop keyring is locked or unavailable; unlock it and try again.";
  auto found = secret_service::lookup("ex.quarn.desktop", "someone");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), locked);
  auto stored = secret_service::store("ex.quarn.desktop", "someone", "token");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), locked);
  auto cleared = secret_service::clear("ex.quarn.desktop", "someone");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), locked);
}

// With no Secret Service to talk to, the user is told the same thing as for a locked keyring.
TEST(NoKeyring, EveryOperationSaysTheKeyringIsUnavailable) {
  if (std::getenv("QUARN_NO_KEYRING") == nullptr) {
    GTEST_SKIP() << "runs only under locked_keyring.sh, which points it at a bus with no service";
  }
  auto found = secret_service::lookup("ex.quarn.desktop", "someone");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), secret_service::KEYRING_UNAVAILABLE);
  auto stored = secret_service::store("ex.quarn.desktop", "someone", "token");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), secret_service::KEYRING_UNAVAILABLE);
  auto cleared = secret_service::clear("ex.quarn.desktop", "someone");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), secret_service::KEYRING_UNAVAILABLE);
}

}  // namespace
}  // namespace quarn::platform
