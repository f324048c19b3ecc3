/*
 * Puts preference rows straight into app_settings and checks how loading them fails and how a save
 * repairs them.
 */
#include <gtest/gtest.h>

#include "fresh_library.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/preferences.hpp"
#include "quarn/library/settings_backup.hpp"

namespace quarn::library {
namespace {

TEST(Preferences, DamagedRows) {
  test::FreshLibrary fresh;
  ASSERT_TRUE(connection());
  auto db = fresh.raw();
  ASSERT_TRUE(db.exec("INSERT INTO app_settings(key,value) VALUES('backup_language','en')"));
  EXPECT_EQ(load_backup_preferences().error(), "Saved preferences are incomplete");
  // Both rows now exist, so the set is complete, but "Dark" is not "dark" and the value is
  // refused. The save below replaces both rows.
  ASSERT_TRUE(db.exec("INSERT INTO app_settings(key,value) VALUES('backup_theme','Dark')"));
  EXPECT_EQ(load_backup_preferences().error(), "Saved preferences are invalid");
  ASSERT_TRUE(save_backup_preferences({"en", "dark"}));
  EXPECT_EQ(load_backup_preferences().value(), (settings_backup::Preferences{"en", "dark"}));
}

}  // namespace
}  // namespace quarn::library
