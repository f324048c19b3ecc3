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

  // The text is written around the value instead of from a copy; it must read the same.
  const Result<ordered_json> outcomes[] = {
      ordered_json{{"b", {1, 2}}, {"a", "x"}, {"ok", false}},
      ordered_json(nullptr),
      ordered_json::array({ordered_json{{"title", "\xff broken"}}}),
      // Sized from a short first item: the text outgrows the guess.
      ordered_json::array({1, std::string(100, 'x'), ordered_json{{"k", std::string(5000, 'y')}}}),
      fail("Choose an .osz or .osk archive"),
  };
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(envelope_text(outcome), to_json_text(envelope(outcome)));
  }
  EXPECT_EQ(envelope_text(ordered_json{{"b", 1}, {"a", 2}}), R"({"ok":true,"value":{"b":1,"a":2}})");
  // A list long enough for its text to go into huge pages.
  ordered_json rows = ordered_json::array();
  for (int i = 0; i < 20'000; ++i) rows.push_back({{"id", i}, {"title", std::string(500, 't')}});
  EXPECT_EQ(envelope_text(rows), to_json_text(envelope(rows)));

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
