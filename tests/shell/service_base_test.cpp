#include <gtest/gtest.h>

#include <string>

#include "quarn/common/origin_policy.hpp"
#include "quarn/config/service_hosts.hpp"
#include "quarn/shell/app_config.hpp"
#include "quarn/shell/assets.hpp"

namespace quarn::shell {
namespace {

std::string main_script() {
  for (const auto& asset : embedded_assets()) {
    if (asset.key == "/assets/index-BzlkvLB5.js") return decode_brotli(asset.brotli).value();
  }
  return {};
}

// Whether the script holds the text as a whole string literal.
bool carries_text(const std::string& script, const std::string& text) {
  for (const char quote : {'"', '\'', '`'}) {
    if (script.find(quote + text + quote) != std::string::npos) return true;
  }
  return false;
}

// The page, its policy and the native side name the share service by one address, and uploads
// and share creation accept it: the page never offers what the native side must refuse.
TEST(ServiceBase, ThePagesBuiltInAddressIsTheOneTheNativeSideTakesUploadsOn) {
  const std::string api = share_hosts().api;
  std::string native(service_hosts::DEFAULT_API_BASE);
  while (native.ends_with('/')) native.pop_back();
  EXPECT_EQ(api, native);
  EXPECT_TRUE(carries_text(main_script(), api)) << "the page's bundle does not carry " << api;

  const auto checked = origin::checked_api_base_url(api, true);
  ASSERT_TRUE(checked.has_value()) << checked.error();
  ASSERT_TRUE(checked->host.has_value());
  EXPECT_EQ(*checked->host, service_hosts::SHARE_API_HOST);
  EXPECT_FALSE(origin::mutation_api_is_blocked(*checked->host));
}

}  // namespace
}  // namespace quarn::shell
