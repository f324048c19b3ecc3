#include "quarn/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "deep_json.hpp"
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

TEST(Bridge, ArgumentsNestedTooDeeplyAreRefusedByName) {
  const std::string message =
      R"({"cmd":"upload_stable_content","args":{"metadata":)" + test::deep_json_text() + "}}";
  const auto call = parse_bridge_call(message);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error(), "JSON nested too deeply (more than 64 levels)");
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
  const auto writes = [&](Status outcome) {
    return app::Answer::json_writer([text, outcome](TextOut& out) {
      out.text += text;
      return outcome;
    });
  };
  EXPECT_EQ(envelope_text(writes(ok())), R"({"ok":true,"value":)" + text + "}");
  // A failure while writing fails the whole answer, whatever was written before it.
  EXPECT_EQ(envelope_text(writes(fail("database is locked"))),
            R"({"ok":false,"error":"database is locked"})");
  // Read back as a value, it keeps its member order.
  EXPECT_EQ(to_json_text(writes(ok()).value().value()), text);
  EXPECT_EQ(writes(fail("database is locked")).value().error(), "database is locked");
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

// What the page is answered, request by request.
struct Asker {
  std::vector<std::string> answers;
  LongReplies::PartAnswer answer() {
    return [this](Result<std::string_view> part) {
      answers.push_back(part ? "part:" + std::string(*part) : "error:" + part.error().message());
    };
  }
};

std::string notice_id(const std::string& notice) {
  return ordered_json::parse(notice)["parts"]["id"].get<std::string>();
}

TEST(Bridge, LongRepliesAreHandedOverInParts) {
  LongReplies replies(/*part_size=*/8, /*kept=*/2);
  EXPECT_EQ(replies.hand_over(R"({"ok":1})"), R"({"ok":1})");  // fits one part
  EXPECT_EQ(replies.waiting(), 0u);

  const std::string text = R"({"ok":true,"value":[1,2,3]})";  // 27 bytes: 4 parts
  const std::string notice = replies.hand_over(text);
  const std::string id = notice_id(notice);
  EXPECT_EQ(notice, R"({"ok":true,"parts":{"id":")" + id + R"("}})");
  // Taken in any order, once each; the empty text follows the last.
  Asker page;
  for (std::uint64_t index : {2, 0, 3, 2, 1, 5}) replies.ask(id, index, page.answer());
  EXPECT_EQ(page.answers[3], "error:The reply has no part 2 left");
  EXPECT_EQ(page.answers[5], "error:The reply has no part 5 left");
  ASSERT_EQ(page.answers.size(), 6u);
  const auto part = [&](int answer) { return page.answers[answer].substr(5); };  // "part:"…
  EXPECT_EQ(part(1) + part(4) + part(0) + part(2), text);
  EXPECT_EQ(replies.waiting(), 1u);
  replies.ask(id, 4, page.answer());
  EXPECT_EQ(page.answers.back(), "part:");
  EXPECT_EQ(replies.waiting(), 0u);
  replies.ask(id, 0, page.answer());
  replies.ask("x", 0, page.answer());
  EXPECT_EQ(page.answers.back(), "error:The reply is no longer available");
  EXPECT_EQ(page.answers[page.answers.size() - 2], "error:The reply is no longer available");
}

TEST(Bridge, AReplyStillBeingWrittenIsAnsweredAsItsPartsArrive) {
  Asker page, failed, late;  // outlive the replies, which answer what still waits as they go
  LongReplies replies(8, 2);
  replies.open(41);
  replies.ask("41", 0, page.answer());
  replies.ask("41", 1, page.answer());
  EXPECT_TRUE(page.answers.empty());  // nothing written yet
  replies.add(41, "first");
  EXPECT_EQ(page.answers, std::vector<std::string>{"part:first"});
  replies.add(41, "second");
  replies.ask("41", 2, page.answer());
  replies.end(41, ok());
  EXPECT_EQ(page.answers, (std::vector<std::string>{"part:first", "part:second", "part:"}));
  EXPECT_EQ(replies.waiting(), 0u);

  // A failure while writing reaches the page at the part it is waiting for.
  replies.open(42);
  replies.add(42, "part");
  replies.ask("42", 1, failed.answer());
  replies.end(42, fail("database is locked"));
  replies.ask("42", 0, failed.answer());  // the page has given the reply up by now
  EXPECT_EQ(failed.answers, (std::vector<std::string>{"error:database is locked",
                                                      "error:The reply is no longer available"}));
  EXPECT_EQ(replies.waiting(), 0u);

  // A page that never came back for its parts: only the newest replies are kept, and a request
  // still waiting on a dropped one is told so.
  replies.open(50);
  replies.ask("50", 0, late.answer());
  replies.open(51);
  replies.open(52);
  EXPECT_EQ(replies.waiting(), 2u);
  EXPECT_EQ(late.answers, std::vector<std::string>{"error:The reply is no longer available"});
  replies.add(50, "dropped");  // the writer does not know yet; nothing happens
  replies.ask("51", 0, late.answer());
  {
    LongReplies closing(8, 2);
    closing.open(60);
    closing.ask("60", 0, late.answer());
  }  // the window goes away
  EXPECT_EQ(late.answers.back(), "error:The reply is no longer available");
}

// The parts of a text being written go as soon as they are whole; the rest waits for more.
TEST(Bridge, WholePartsAreTakenOffTheFrontOfAGrowingText) {
  const std::string persian = "\xd8\xb3\xd9\x84";
  std::string text = "abcdefgh" + persian.substr(0, 1);  // a letter cut short by the writer
  auto parts = take_whole_parts(text, 8);
  EXPECT_EQ(parts, std::vector<std::string>{"abcdefgh"});
  EXPECT_EQ(text, persian.substr(0, 1));
  text += persian.substr(1) + "xyz";
  parts = take_whole_parts(text, 4);
  EXPECT_EQ(parts, std::vector<std::string>{persian});
  EXPECT_EQ(text, "xyz");
  // Only more than a part is cut: the byte after the cut must be there to tell a whole letter.
  text += "w";
  EXPECT_TRUE(take_whole_parts(text, 4).empty());
  EXPECT_EQ(text, "xyzw");
}

// Parts many pages long, taken as a writer hands its text on, keep every byte in order.
TEST(Bridge, ALongTextTakenInPartsKeepsItsBytes) {
  const std::size_t part = 64 << 10;
  std::string whole;
  std::vector<std::string> parts;
  TextOut out{"", part + 1, [&](std::string& text) {
                for (auto& taken : take_whole_parts(text, part)) parts.push_back(std::move(taken));
              }};
  for (int row = 0; parts.size() < 6; ++row) {
    const std::string piece = "{\"row\":" + std::to_string(row) + ",\"t\":\"\xd8\xb3\xd9\x84\"},";
    whole += piece;
    out.text += piece;
    out.written();
  }
  std::string joined;
  for (const auto& p : parts) {
    EXPECT_LE(p.size(), part);
    joined += p;
  }
  EXPECT_EQ(joined + out.text, whole);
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
