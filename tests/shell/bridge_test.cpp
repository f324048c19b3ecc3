#include "quarn/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quarn/shell/asset_scope.hpp"

namespace quarn::shell {
namespace {

TEST(Bridge, ParsesCalls) {
  struct Case {
    std::string message;
    std::string cmd;  // empty = refused
    json args;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"load_library","args":{}})", "load_library", json::object()},
      {R"({"cmd":"read_access_token","args":{"account":"a"}})", "read_access_token",
       json{{"account", "a"}}},
      {R"({"cmd":"cancel_scan"})", "cancel_scan", json::object()},
      {R"({"cmd":"cancel_scan","args":null})", "cancel_scan", json::object()},
      {R"({"cmd":"x","args":[1]})", "", {}},
      {R"({"cmd":7,"args":{}})", "", {}},
      {R"({"args":{}})", "", {}},
      {R"({"cmd":"a","cmd":"b"})", "", {}},
      {R"("load_library")", "", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto call = parse_bridge_call(c.message);
    if (c.cmd.empty()) {
      EXPECT_FALSE(call.has_value());
      continue;
    }
    ASSERT_TRUE(call.has_value()) << call.error();
    EXPECT_EQ(call->cmd, c.cmd);
    EXPECT_EQ(call->args, c.args);
  }
}

TEST(Bridge, EnvelopesAndOrigins) {
  ordered_json value = ordered_json::object();
  value["z"] = 1;
  value["a"] = 2;
  EXPECT_EQ(to_json_text(envelope(value)), R"({"ok":true,"value":{"z":1,"a":2}})");
  EXPECT_EQ(to_json_text(envelope(ordered_json(nullptr))), R"({"ok":true,"value":null})");
  EXPECT_EQ(to_json_text(envelope(fail("Choose an .osz or .osk archive"))),
            R"({"ok":false,"error":"Choose an .osz or .osk archive"})");

  EXPECT_TRUE(is_own_page("quarn://localhost/"));
  EXPECT_TRUE(is_own_page("quarn://localhost/index.html?x#y"));
  EXPECT_FALSE(is_own_page("quarn://localhost.evil/"));
  EXPECT_FALSE(is_own_page("quarn://localhost"));
  EXPECT_FALSE(is_own_page("quarn://other/"));
  EXPECT_FALSE(is_own_page("file:///etc/passwd"));
  EXPECT_FALSE(is_own_page("https://localhost/"));
  EXPECT_FALSE(is_own_page(""));

  EXPECT_TRUE(is_shell_command("plugin:dialog|open"));
  EXPECT_FALSE(is_shell_command("load_library"));
}

TEST(AssetScope, AllowForbidAndConcurrentUse) {
  AssetScope scope;
  EXPECT_FALSE(scope.is_allowed("/tmp/a.mp3"));
  scope.allow("/tmp/a.mp3");
  EXPECT_TRUE(scope.is_allowed("/tmp/a.mp3"));
  EXPECT_FALSE(scope.is_allowed("/tmp/./a.mp3"));
  EXPECT_FALSE(scope.is_allowed("/tmp"));
  scope.forbid("/tmp/a.mp3");
  EXPECT_FALSE(scope.is_allowed("/tmp/a.mp3"));
  scope.forbid("/never/allowed");

  std::atomic<bool> stop = false;
  std::thread reader([&] {
    while (!stop) static_cast<void>(scope.is_allowed("/tmp/b.ogg"));
  });
  for (int i = 0; i < 2000; ++i) {
    scope.allow("/tmp/f" + std::to_string(i));
    if (i % 2 == 0) scope.forbid("/tmp/f" + std::to_string(i));
  }
  stop = true;
  reader.join();
  EXPECT_TRUE(scope.is_allowed("/tmp/f1999"));
  EXPECT_FALSE(scope.is_allowed("/tmp/f1998"));
}

}  // namespace
}  // namespace quarn::shell
