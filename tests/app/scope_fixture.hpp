// A library of its own and no grants of this run for each test of what a path may reach, and a
// way to run a command as the page does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fresh_library.hpp"
#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/app/path_scope.hpp"
#include "test_support.hpp"

namespace quarn::test {

// Emits nothing; answers every asset question with `assets_allowed`.
class NullHandle final : public AppHandle {
 public:
  explicit NullHandle(bool assets_allowed = false) : assets_allowed_(assets_allowed) {}
  void emit(std::string_view, const ordered_json&) override {}
  void allow_asset(const std::filesystem::path&) override {}
  void forbid_asset(const std::filesystem::path&) override {}
  bool is_asset_allowed(const std::filesystem::path&) const override { return assets_allowed_; }

 private:
  bool assets_allowed_;
};

class ScopeTest : public ::testing::Test {
 protected:
  explicit ScopeTest(bool assets_allowed = false) : handle(assets_allowed) {}
  void SetUp() override { path_scope::forget_grants_of_this_run(); }
  void TearDown() override { path_scope::forget_grants_of_this_run(); }

  Result<ordered_json> call(const std::string& name, const json& args) {
    const app::CommandSpec* spec = app::command_table().find(name);
    if (spec == nullptr) return fail("no command " + name);
    return app::run_command(*spec, args, &handle);
  }

  FreshLibrary fresh;
  TempDir dir;
  NullHandle handle;
};

}  // namespace quarn::test
