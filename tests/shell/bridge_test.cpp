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
  EXPECT_EQ(envelope_text(ordered_json{{"b", 1}, {"a", 2}}),
            R"({"ok":true,"value":{"b":1,"a":2}})");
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

TEST(Bridge, WrittenAnswersGoInAsTheyStand) {
  const std::string text = R"({"beatmaps":[{"title":"z","artist":"a"}],"skins":[]})";
  EXPECT_EQ(envelope_text(app::Answer::json_text(text)), R"({"ok":true,"value":)" + text + "}");
  // Read back as a value, it keeps its member order.
  EXPECT_EQ(to_json_text(app::Answer::json_text(text).value().value()), text);
  EXPECT_FALSE(app::Answer::json_text("{not json").value().has_value());
}

// Joined again, the parts give the text; no part is longer than asked or splits a character.
TEST(Bridge, LongTextsAreCutBetweenCharacters) {
  const std::string persian = "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85";  // two-byte letters
  const std::string emoji = "\xf0\x9f\x8e\xb5";                    // one four-byte one
  const std::string texts[] = {"",
                               "abc",
                               std::string(10, 'x'),
                               persian + "ab" + persian,
                               emoji + emoji + "x" + emoji,
                               "a" + emoji + persian + emoji};
  for (const auto& text : texts) {
    for (std::size_t size : {4, 5, 6, 7, 64}) {
      SCOPED_TRACE(text + " in parts of " + std::to_string(size));
      const auto parts = cut_into_parts(text, size);
      std::string joined;
      for (const auto part : parts) {
        EXPECT_FALSE(part.empty());
        EXPECT_LE(part.size(), size);
        // No part starts with a continuation byte.
        EXPECT_NE(static_cast<unsigned char>(part.front()) & 0xC0, 0x80);
        joined += part;
      }
      EXPECT_EQ(joined, text);
    }
  }
}

TEST(Bridge, LongRepliesAreHandedOverInParts) {
  LongReplies replies(/*part_size=*/8, /*kept=*/2);
  EXPECT_EQ(replies.hand_over(R"({"ok":1})"), R"({"ok":1})");  // fits one part
  EXPECT_EQ(replies.waiting(), 0u);

  const std::string text = R"({"ok":true,"value":[1,2,3]})";  // 27 bytes: 4 parts
  const std::string notice = replies.hand_over(text);
  EXPECT_EQ(notice, R"({"ok":true,"parts":{"id":"1","count":4}})");
  // Taken in any order, once each; the last one taken ends the reply.
  std::string parts[4];
  for (std::uint64_t index : {2, 0, 3}) {
    auto part = replies.part("1", index);
    ASSERT_TRUE(part.has_value()) << part.error();
    parts[index] = std::string(part->text);
  }
  EXPECT_EQ(replies.part("1", 2).error(), "The reply has no part 2 left");
  EXPECT_EQ(replies.part("1", 4).error(), "The reply has no part 4 left");
  auto last = replies.part("1", 1);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(replies.waiting(), 0u);
  // The part outlives the reply it came from.
  parts[1] = std::string(last->text);
  EXPECT_EQ(parts[0] + parts[1] + parts[2] + parts[3], text);
  EXPECT_EQ(replies.part("1", 0).error(), "The reply is no longer available");
  EXPECT_EQ(replies.part("x", 0).error(), "The reply is no longer available");

  // A page that never came back for its parts: only the newest replies are kept.
  for (int i = 0; i < 3; ++i) static_cast<void>(replies.hand_over(text));
  EXPECT_EQ(replies.waiting(), 2u);
  EXPECT_FALSE(replies.part("2", 0).has_value());
  EXPECT_TRUE(replies.part("3", 0).has_value());
  EXPECT_TRUE(replies.part("4", 0).has_value());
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
