/*
 * Checks the stored switch for lazer integration: it is off by default, is written as the text
 * "true" or "false", and counts as on for exactly "true". A database that cannot be opened reads
 * as off, while storing reports the error.
 */
#include <gtest/gtest.h>

#include "fresh_library.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/lazer_opt_in.hpp"

namespace quarn::library {
namespace {

using test::column_of;
using test::FreshLibrary;

TEST(LazerOptIn, OffUntilSetAndStoredAsTrueOrFalse) {
  FreshLibrary lib;
  EXPECT_FALSE(is_lazer_opt_in_enabled());
  // The sequence covers a first write and then an overwrite in each direction; the query must give
  // one row each time.
  for (const bool enabled : {true, false, true}) {
    ASSERT_TRUE(set_lazer_opt_in(enabled));
    EXPECT_EQ(is_lazer_opt_in_enabled(), enabled);
    auto db = connection().value();
    EXPECT_EQ(column_of(db, "SELECT value FROM app_settings WHERE key='lazer_opt_in'"),
              std::vector<std::string>{enabled ? "true" : "false"});
  }
}

TEST(LazerOptIn, OnlyTheExactWordTrueCounts) {
  FreshLibrary lib;
  struct Case {
    const char* value_sql;
    bool enabled;
  };
  // Capitals, a trailing space, numbers and a blob literal all read as off.
  const Case cases[] = {
      {"'true'", true}, {"'True'", false}, {"'TRUE'", false},  {"'1'", false},
      {"1", false},     {"''", false},     {"'true '", false}, {"x'74727565'", false},
  };
  for (const auto& c : cases) {
    {
      auto db = connection().value();
      ASSERT_TRUE(db.exec(std::string("INSERT OR REPLACE INTO app_settings VALUES "
                                      "('lazer_opt_in', ") +
                          c.value_sql + ")"));
    }
    EXPECT_EQ(is_lazer_opt_in_enabled(), c.enabled) << c.value_sql;
  }
}

TEST(LazerOptIn, AnUnreadableDatabaseReadsAsOffAndRefusesTheStore) {
  FreshLibrary lib;
  // A plain file blocks the folder's path, which makes opening fail even for root.
  test::write_file(lib.current_dir(), "a file where the data folder should be");
  EXPECT_FALSE(is_lazer_opt_in_enabled());
  auto stored = set_lazer_opt_in(true);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Not a directory");
}

}  // namespace
}  // namespace quarn::library
