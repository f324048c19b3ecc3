#include "quarn/shell/renderer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace quarn::shell {
namespace {

namespace fs = std::filesystem;

// Puts the variable back as it was, whatever a test did to it.
class CpuPainting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv(CPU_PAINTING_VARIABLE)) before_ = v;
    ::unsetenv(CPU_PAINTING_VARIABLE);
  }
  void TearDown() override {
    if (before_)
      ::setenv(CPU_PAINTING_VARIABLE, before_->c_str(), 1);
    else
      ::unsetenv(CPU_PAINTING_VARIABLE);
  }
  static std::optional<std::string> variable() {
    const char* v = std::getenv(CPU_PAINTING_VARIABLE);
    return v == nullptr ? std::nullopt : std::optional<std::string>(v);
  }
  test::TempDir dri_;

 private:
  std::optional<std::string> before_;
};

TEST_F(CpuPainting, OnlyAMachineWithoutARenderNodePaintsOnTheCpu) {
  // A display-only card node is no GPU to paint with; a missing folder is none either.
  std::ofstream(dri_.path() / "card0").put('x');
  prefer_cpu_painting_without_gpu(dri_.path() / "missing");
  EXPECT_EQ(variable(), "1");
  ::unsetenv(CPU_PAINTING_VARIABLE);
  prefer_cpu_painting_without_gpu(dri_.path());
  EXPECT_EQ(variable(), "1");

  ::unsetenv(CPU_PAINTING_VARIABLE);
  std::ofstream(dri_.path() / "renderD128").put('x');
  EXPECT_TRUE(has_render_node(dri_.path()));
  prefer_cpu_painting_without_gpu(dri_.path());
  EXPECT_EQ(variable(), std::nullopt);
}

TEST_F(CpuPainting, AChoiceInTheEnvironmentIsKept) {
  ::setenv(CPU_PAINTING_VARIABLE, "0", 1);
  prefer_cpu_painting_without_gpu(dri_.path() / "missing");
  EXPECT_EQ(variable(), "0");
}

}  // namespace
}  // namespace quarn::shell
