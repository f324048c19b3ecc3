#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/digest.hpp"

namespace quarn::digest {
namespace {

std::string random_bytes(std::mt19937& rng, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
  return bytes;
}

// The strings hashed together, by md5_hex_each and at every width this processor has, give
// the digests each gives alone.
void expect_each_matches(const std::vector<std::string>& strings, const std::string& name) {
  const std::vector<std::string_view> views(strings.begin(), strings.end());
  const auto check = [&](const std::vector<std::string>& digests, const std::string& how) {
    ASSERT_EQ(digests.size(), strings.size()) << name << ", " << how;
    for (std::size_t i = 0; i < strings.size(); ++i) {
      EXPECT_EQ(digests[i], md5_hex(strings[i]))
          << name << ", " << how << ", string " << i << " of " << strings[i].size() << " bytes";
    }
  };
  check(md5_hex_each(views), "together");
  for (const std::size_t width : detail::md5_lane_widths()) {
    std::vector<std::size_t> taken(strings.size(), 0);
    std::string room;
    const ReadInto read = [&](std::size_t message,
                              std::span<char> into) -> std::optional<std::size_t> {
      const std::string_view rest = views[message].substr(taken[message]);
      const std::size_t n = std::min(rest.size(), into.size());
      std::copy_n(rest.data(), n, into.data());
      taken[message] += n;
      return n;
    };
    check(detail::md5_hex_each_read(width, strings.size(), read, room),
          std::to_string(width) + " lanes");
  }
}

TEST(Md5Lanes, MatchesTheOneAtATimeDigest) {
  std::mt19937 rng(7);
  // Every length around the padding's one- and two-block edges, in one call.
  std::vector<std::string> edges;
  for (std::size_t size = 0; size <= 200; ++size) edges.push_back(random_bytes(rng, size));
  expect_each_matches(edges, "lengths 0 to 200");

  // Lanes refilled many times over strings of very different lengths, long ones among them.
  std::vector<std::string> mixed;
  for (int i = 0; i < 70; ++i) {
    const std::size_t size = i % 9 == 0 ? 300'000 + rng() % 5'000 : rng() % 9'000;
    mixed.push_back(random_bytes(rng, size));
  }
  expect_each_matches(mixed, "mixed lengths");

  struct Case {
    const char* name;
    std::vector<std::string> strings;
  };
  const Case cases[] = {
      {"none", {}},
      {"one", {"abc"}},
      {"two known", {"", "The quick brown fox jumps over the lazy dog"}},
      {"fewer than the lanes", {"a", std::string(64, 'b'), std::string(55, 'c')}},
      {"seventeen equal", std::vector<std::string>(17, std::string(1000, 'x'))},
      {"nine, one past eight lanes", std::vector<std::string>(9, std::string(130, 'y'))},
  };
  for (const Case& c : cases) expect_each_matches(c.strings, c.name);
  EXPECT_EQ(md5_hex_each({"", "abc"}),
            (std::vector<std::string>{"d41d8cd98f00b204e9800998ecf8427e",
                                      "900150983cd24fb0d6963f7d28e17f72"}));
}

TEST(Md5Lanes, ReadMessagesMatchAndUnreadableOnesStayEmpty) {
  // Messages handed over a few bytes at a time or a whole chunk at once, and some that fail
  // before their first byte or part way through, so that a lane goes on to the next message.
  std::mt19937 rng(11);
  std::vector<std::string> messages;
  for (int i = 0; i < 60; ++i) {
    messages.push_back(random_bytes(rng, i % 7 == 0 ? 70'000 + rng() % 100 : rng() % 3'000));
  }
  const auto fails_at = [](std::size_t message) -> std::optional<std::size_t> {
    if (message % 11 == 3) return 0;
    if (message % 13 == 5) return 1'000;
    return std::nullopt;
  };
  std::vector<std::size_t> taken(messages.size(), 0);
  const ReadInto read = [&](std::size_t message,
                            std::span<char> into) -> std::optional<std::size_t> {
    const std::string_view rest = std::string_view(messages[message]).substr(taken[message]);
    const auto at = fails_at(message);
    if (at && taken[message] >= std::min(*at, messages[message].size())) return std::nullopt;
    const std::size_t most = message % 2 == 0 ? 1 + taken[message] % 97 : into.size();
    const std::size_t n = std::min({rest.size(), into.size(), most});
    std::copy_n(rest.data(), n, into.data());
    taken[message] += n;
    return n;
  };
  // Every width this processor can hash at, and the one the program picks.
  std::vector<std::size_t> widths = detail::md5_lane_widths();
  widths.push_back(0);
  for (const std::size_t width : widths) {
    std::string room;
    for (int pass = 0; pass < 2; ++pass) {
      std::fill(taken.begin(), taken.end(), 0);
      const auto digests = width == 0
                               ? md5_hex_each_read(messages.size(), read, room)
                               : detail::md5_hex_each_read(width, messages.size(), read, room);
      ASSERT_EQ(digests.size(), messages.size());
      for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(digests[i], fails_at(i) ? "" : md5_hex(messages[i]))
            << "message " << i << ", width " << width << ", pass " << pass;
      }
    }
  }
}

}  // namespace
}  // namespace quarn::digest
