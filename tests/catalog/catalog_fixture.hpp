// What the catalog tests share: the fake service, a credential store stand-in that records what
// it was asked, valid records to start cases from, and the outcome of a call as one text.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn/catalog/access.hpp"
#include "quarn/common/result.hpp"
#include "share_service.hpp"

namespace quarn::catalog::test {

using nlohmann::json;
namespace routes = fake::routes;

inline const std::string HASH = std::string(64, 'a');
inline const std::string UPPER_HASH =
    "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";

// "ok" or the failure's message.
template <typename T>
std::string outcome(const Result<T>& result) {
  return result ? std::string("ok") : result.error().message();
}

// Saved sessions by account; `failure` makes every read fail with that text.
struct Sessions {
  std::map<std::string, std::string> tokens;
  std::optional<std::string> failure;
  std::vector<std::string> asked;

  SessionReader reader() {
    return [this](std::string_view account) -> Result<std::optional<std::string>> {
      asked.emplace_back(account);
      if (failure) return fail(*failure);
      auto it = tokens.find(std::string(account));
      if (it == tokens.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
  }
};

inline json difficulty_json(std::string path = "a/Hard.osu", std::string version = "Hard") {
  return {{"path", path}, {"version", version}, {"md5", nullptr}};
}

inline json item_json(std::string sha = HASH) {
  return {{"sha256", sha},
          {"item_type", "beatmap"},
          {"title", "Title"},
          {"artist", "Artist"},
          {"creator", "Creator"},
          {"version", ""},
          {"tags", "t"},
          {"uploader", nullptr},
          {"difficulties", json::array({difficulty_json()})},
          {"bpm", 120.5},
          {"difficulty_rating", 4.25},
          {"total_length_seconds", 90},
          {"game_mode", 0},
          {"cover_url", ""},
          {"audio_preview_url", ""},
          {"download_count", 1},
          {"favorite_count", 2},
          {"play_count", 3},
          {"file_size", 1024},
          {"created_at", "2026-01-01T00:00:00Z"}};
}

inline std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class CatalogTest : public ::testing::Test {
 protected:
  fake::ShareService service;
  Sessions sessions;

  std::string base() const { return service.base_url(); }
  void steer(const std::string& route, fake::Steer s) {
    service.clear_steering();
    service.steer(route, std::move(s));
  }
  // The only request the service saw on a route.
  fake::LoggedRequest only(const std::string& route) const {
    auto logged = service.log_for(route);
    EXPECT_EQ(logged.size(), 1u) << route;
    return logged.empty() ? fake::LoggedRequest{} : logged.front();
  }
};

}  // namespace quarn::catalog::test
