// The social side of one catalog item: its comments, the signed-in user's favourite mark and
// publishing it to the catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/catalog/access.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"
#include "quarn/common/url.hpp"

namespace quarn::catalog {

inline constexpr std::uint32_t COMMENT_PAGE_SIZE = 50;

struct CatalogComment {
  std::uint64_t id = 0;
  std::string username{};
  std::string content{};
  std::string created_at{};
};

struct CatalogCommentPage {
  std::uint64_t count = 0;
  std::optional<std::string> next{};
  std::optional<std::string> previous{};
  std::vector<CatalogComment> results{};
};

struct CatalogFavoriteResult {
  bool favorited = false;
  std::uint64_t favorite_count = 0;
};

struct CatalogPublishResult {
  std::string sha256{};  // lower case
  std::string state{};   // "published" or "failed"
  std::optional<std::string> error{};
};

[[nodiscard]] Result<CatalogComment> read_comment(const json& value);
[[nodiscard]] Result<CatalogCommentPage> read_comment_page(const json& value);
[[nodiscard]] Result<CatalogFavoriteResult> read_favorite_result(const json& value);

ordered_json to_json(const CatalogComment& comment);
ordered_json to_json(const CatalogCommentPage& page);
ordered_json to_json(const CatalogFavoriteResult& result);
ordered_json to_json(const CatalogPublishResult& result);

// Not blank once trimmed, at most 1000 characters before trimming, no control character.
[[nodiscard]] Status validate_comment(std::string_view content);
[[nodiscard]] Status validate_favorite_result(const CatalogFavoriteResult& result);
// The identifier's rule first, then the base address; gives the checked base and the lower-case
// identifier.
[[nodiscard]] Result<std::pair<url::Url, std::string>> validate_publish_input(
    std::string_view api_base, std::string_view sha256);

[[nodiscard]] Result<CatalogCommentPage> list_catalog_comments(std::string_view api_base,
                                                               std::string_view sha256,
                                                               std::stop_token stop = {});
[[nodiscard]] Result<CatalogComment> create_catalog_comment(
    const SessionReader& sessions, std::string_view account_id, std::string_view api_base,
    std::string_view sha256, std::string_view content, std::stop_token stop = {});
[[nodiscard]] Result<CatalogFavoriteResult> toggle_catalog_favorite(const SessionReader& sessions,
                                                                    std::string_view account_id,
                                                                    std::string_view api_base,
                                                                    std::string_view sha256,
                                                                    std::stop_token stop = {});
// Once the service has answered, every outcome is a result record, a refusal included.
[[nodiscard]] Result<CatalogPublishResult> publish_catalog_item(const SessionReader& sessions,
                                                                std::string_view account_id,
                                                                std::string_view api_base,
                                                                std::string_view sha256,
                                                                std::stop_token stop = {});

}  // namespace quarn::catalog
