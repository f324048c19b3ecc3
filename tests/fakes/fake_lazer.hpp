// Test helpers around the fake companion: a scenario written per test and picked up through
// the locator's override, its invocation log, and fake lazer data folders.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "process_checks.hpp"
#include "quarn/common/json.hpp"
#include "test_support.hpp"

namespace quarn::test {

// The built fake companion program.
std::filesystem::path fake_companion_path();

struct Invocation {
  pid_t pid = 0;
  std::vector<std::string> args;  // everything after the program name
};

// Points the locator's override and QUARN_FAKE_COMPANION_SCENARIO at a scenario of its own
// for as long as it lives.
class FakeCompanion {
 public:
  // companion: the path the locator should give, the fake program itself by default.
  explicit FakeCompanion(std::filesystem::path companion = fake_companion_path());
  ~FakeCompanion();
  FakeCompanion(const FakeCompanion&) = delete;
  FakeCompanion& operator=(const FakeCompanion&) = delete;

  // Adds a reply rule (see fake_companion.cpp) and rewrites the scenario.
  FakeCompanion& reply(json rule);
  // Shorthand: the verb answers with stdout and exit code.
  FakeCompanion& reply(std::string verb, json stdout_value, int exit_code = 0);

  std::vector<Invocation> calls() const;
  // Waits up to 10 s until the fake has logged `count` invocations.
  bool wait_for_calls(std::size_t count) const;
  // Pids of the grandchildren the scenario started.
  std::vector<pid_t> grandchildren() const;
  const std::filesystem::path& dir() const { return dir_->path(); }

 private:
  void save() const;
  std::vector<json> log_entries() const;
  std::unique_ptr<TempDir> dir_;
  json rules_ = json::array();
};

// A test that must leave no child process and no open descriptor behind; it also clears the
// companion time-out override.
class NoLeftoversTest : public NoLeftoversCheck {
 protected:
  void TearDown() override;
};

// A lazer data folder: "client.realm" plus a hash-named store under "files".
class FakeLazerFolder {
 public:
  explicit FakeLazerFolder(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }
  // Stores the bytes under files/{h0}/{h0h1}/{sha256}; returns the hash.
  std::string store(std::string_view bytes) const;
  std::filesystem::path stored_path(std::string_view hash) const;

 private:
  std::filesystem::path root_;
};

}  // namespace quarn::test
