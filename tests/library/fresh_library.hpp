// Points the app data folder at a fresh temporary folder for the length of one test, so every
// test starts without a library database.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quarn/common/sqlite.hpp"
#include "test_support.hpp"

namespace quarn::test {

class FreshLibrary {
 public:
  FreshLibrary() {
    if (const char* old = std::getenv("XDG_DATA_HOME")) previous_ = old;
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
  }
  ~FreshLibrary() {
    if (previous_) {
      ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  FreshLibrary(const FreshLibrary&) = delete;
  FreshLibrary& operator=(const FreshLibrary&) = delete;

  const std::filesystem::path& data_home() const { return data_.path(); }
  std::filesystem::path current_dir() const { return data_ / "quarn"; }
  std::filesystem::path legacy_dir() const { return data_ / "tolvek-osu"; }
  std::filesystem::path db_file() const { return current_dir() / "library.db"; }

  // A plain connection that runs no schema step, for building and inspecting fixtures.
  sqlite::Database raw(const std::filesystem::path& file) const {
    std::filesystem::create_directories(file.parent_path());
    return sqlite::Database::open(file, std::chrono::seconds(1)).value();
  }
  sqlite::Database raw() const { return raw(db_file()); }

  // A folder that exists, to register as an installation.
  std::filesystem::path make_dir(const std::string& name) const {
    const auto dir = data_ / "games" / name;
    std::filesystem::create_directories(dir);
    return dir;
  }

 private:
  TempDir data_;
  std::optional<std::string> previous_;
};

// The first column of every row of a query, as text.
inline std::vector<std::string> column_of(sqlite::Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql).value();
  std::vector<std::string> out;
  while (stmt.step().value()) out.push_back(stmt.column_text(0));
  return out;
}

inline std::int64_t count_of(sqlite::Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql).value();
  EXPECT_TRUE(stmt.step().value());
  return stmt.column_i64(0);
}

}  // namespace quarn::test
