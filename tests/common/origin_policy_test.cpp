// The origin policy over the build's host settings, one table per check.
#include "quarn/common/origin_policy.hpp"

#include <gtest/gtest.h>

#include "quarn/config/service_hosts.hpp"

namespace quarn::origin {
namespace {

namespace hosts = quarn::service_hosts;

// String literals are joined with the host constants through std::string, since operator+ has no
// form for std::string and string_view; the copy made here supplies one.
std::string s(std::string_view v) {
  return std::string(v);
}

// Accepted texts give their href; refused ones the message.
struct Case {
  std::string input;
  std::string expected;
};

// Success and refusal are folded into one string, so a row needs a single expected text and a
// refused address that is suddenly accepted shows its href in the failure. EXPECT_EQ lets the
// remaining rows run after a mismatch.
void check_table(const std::vector<Case>& cases, auto check) {
  for (const auto& c : cases) {
    auto result = check(c.input);
    const std::string got = result ? result->href() : result.error().message();
    EXPECT_EQ(got, c.expected) << "input: " << c.input;
  }
}

TEST(UrlParser, HostsAreReadAsABrowserReadsThem) {
  struct HostCase {
    std::string input;
    std::string host;
  } cases[] = {
      {"http://127.1/", "127.0.0.1"},
      {"http://0x7f.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://127.0.0.1./", "127.0.0.1"},
      {"http://%6Cocalhost/", "localhost"},
      {"http://LocalHost/", "localhost"},
      {"http://[0:0::1]/", "[::1]"},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"http://example.com./", "example.com."},
  };
  for (const auto& c : cases) {
    auto parsed = url::parse(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error();
    EXPECT_EQ(parsed->host, c.host) << c.input;
  }
  // The refusals cover an octet over 255, five IPv4 parts, an open bracket, a second "::", an
  // escaped NUL, non-ASCII names raw or escaped, a port over 65535 or with a letter in it, an
  // empty host, and a missing scheme or one that starts with a digit.
  for (std::string bad :
       {"http://256.0.0.1/", "http://1.2.3.4.5/", "http://[::1/", "http://[1::2::3]/",
        "http://ex%00ample/", "http://bücher.example/", "http://b%C3%BCcher.example/",
        "http://host:65536/", "http://host:8x/", "http:///", "no scheme", "1http://x/"}) {
    EXPECT_FALSE(url::parse(bad).has_value()) << bad;
  }
}

// A port is dropped where it is the scheme's default, 443 for https and 80 for http. Dot segments
// are resolved, so /a/./b/../c gives /a/c, and backslashes count as slashes. A bare "?" survives,
// which lets a policy check tell an empty query from none.
TEST(UrlParser, PartsSerializeAsInABrowser) {
  struct HrefCase {
    std::string input;
    std::string href;
  } cases[] = {
      {"HTTPS://API.Example.COM", "https://api.example.com/"},
      {"https://api.example.com:443/a/./b/../c", "https://api.example.com/a/c"},
      {"http://x:80/", "http://x/"},
      {"https://x/p q?a b#c d", "https://x/p%20q?a%20b#c%20d"},
      {"https://x?", "https://x/?"},
      {"https:\\\\x\\a", "https://x/a"},
      {"mailto:someone", "mailto:someone"},
  };
  for (const auto& c : cases) {
    auto parsed = url::parse(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed->href(), c.href);
  }
  // The base without a path serializes with "/", so the relative route lands directly below the
  // host and keeps its own final slash and query.
  auto base = *url::parse("https://api.example.com");
  EXPECT_EQ(url::join(base, "api/v1/storage/collections/mine/?limit=1&offset=2")->href(),
            "https://api.example.com/api/v1/storage/collections/mine/?limit=1&offset=2");
}

TEST(OriginPolicy, BaseAddresses) {
  const std::string api = s(hosts::SHARE_API_HOST);
  // Taken from the policy itself, so the table stays right when the wording or the listed hosts
  // change.
  const std::string refused = first_party_refusal();
  std::string upper_api = api;
  for (auto& c : upper_api) c = static_cast<char>(std::toupper(c));
  // A name under an earlier brand's domain with the share API host's leading labels.
  const std::string labels = api.substr(0, api.size() - hosts::APEX_DOMAIN.size());
  check_table(
      {
          {"HTTPS://" + upper_api, "https://" + api + "/"},
          {"https://" + api + ".", "https://" + api + "/"},
          {"https://" + api + ":443", "https://" + api + "/"},
          {"https://" + api + ":8443", s(CUSTOM_PORT)},
          {"https://" + labels + s(hosts::EARLIER_APEX_DOMAIN), "https://" + api + "/"},
          {"https://" + labels + s(hosts::EARLIER_APEX_DOMAIN_2), "https://" + api + "/"},
          {"https://" + s(hosts::EARLIER_APEX_DOMAIN), "https://" + s(hosts::APEX_DOMAIN) + "/"},
          {"https://nothing." + s(hosts::EARLIER_APEX_DOMAIN), refused},
          {"https://" + s(hosts::WEB_FRONT_HOST), "https://" + s(hosts::WEB_FRONT_HOST) + "/"},
          {"https://evil.example", refused},
          {"https://" + api + ".evil.example", refused},
          {"http://" + api, s(HTTPS_REQUIRED)},
          {"https://user@" + api, s(HTTPS_REQUIRED)},
          {"https://user:pw@" + api, s(HTTPS_REQUIRED)},
          {"https://:@" + api, s(HTTPS_REQUIRED)},
          {"https://" + api + "#", s(HTTPS_REQUIRED)},
          {"ftp://" + api, s(HTTPS_REQUIRED)},
          {"https://" + api + "/api", s(BASE_HAS_PATH)},
          {"https://" + api + "//", s(BASE_HAS_PATH)},
          {"https://" + api + "/?", s(BASE_HAS_QUERY)},
          {"https://" + api + "/x?y", s(BASE_HAS_PATH)},
          {"not a url", s(INVALID_URL)},
          {"https://bücher.example", s(INVALID_URL)},
          // Loopback: any port, http allowed with the flag (in the test build), host cleaned.
          {"http://localhost:8085", "http://localhost:8085/"},
          {"https://localhost", "https://localhost/"},
          {"http://127.0.0.1.:9000", "http://127.0.0.1:9000/"},
          {"http://[::1]:8085", "http://[::1]:8085/"},
          {"http://[0:0::1]:1", "http://[::1]:1/"},
          {"http://127.1:80", "http://127.0.0.1/"},
          {"http://0x7f.0.0.1", "http://127.0.0.1/"},
          {"http://2130706433:5", "http://127.0.0.1:5/"},
          {"http://%6Cocalhost:5", "http://localhost:5/"},
          {"http://127.0.0.2", s(HTTPS_REQUIRED)},
          {"http://0.0.0.0", s(HTTPS_REQUIRED)},
          {"https://127.0.0.2", refused},
      },
      [](const std::string& text) { return checked_api_base_url(text, true); });
  // Without the flag plain http is refused even on loopback.
  EXPECT_EQ(checked_api_base_url("http://localhost:8085", false).error(), HTTPS_REQUIRED);
}

// The check works as a block list: a host it does not know, such as elsewhere.example, is not
// blocked. It therefore does not replace the base address check.
TEST(OriginPolicy, MutationBlock) {
  auto upper = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(c));
    return text;
  };
  EXPECT_FALSE(mutation_api_is_blocked(hosts::SHARE_API_HOST));
  EXPECT_FALSE(mutation_api_is_blocked("localhost"));
  EXPECT_FALSE(mutation_api_is_blocked("elsewhere.example"));
  // Names have to match whatever their letter case and with a final dot, since both spellings
  // reach the same host; a plain string comparison would let the second form through.
  for (std::string_view host :
       {hosts::APEX_DOMAIN, hosts::WEB_FRONT_HOST, hosts::SECOND_API_HOST, hosts::STAGING_HOST}) {
    EXPECT_TRUE(mutation_api_is_blocked(host)) << host;
    EXPECT_TRUE(mutation_api_is_blocked(upper(s(host)) + ".")) << host;
  }
  EXPECT_TRUE(mutation_api_is_blocked(hosts::EARLIER_APEX_DOMAIN));
}

// The provider's domain matches whole or after a dot: "a.b." before it passes, "evil" glued to it
// does not. The path and query must come back unchanged, because the signature in the query covers
// them. Unlike a base address, the host keeps its final dot here, and http is refused on localhost
// too.
TEST(OriginPolicy, StorageAddresses) {
  const std::string provider = s(hosts::STORAGE_PROVIDER_DOMAIN);
  const std::string signed_query = "/bucket/key?X-Amz-Signature=abc&X-Amz-Date=1";
  check_table(
      {
          {"https://" + provider + signed_query, "https://" + provider + signed_query},
          {"https://a.b." + provider + signed_query, "https://a.b." + provider + signed_query},
          {"https://A." + provider + ".:443/k", "https://a." + provider + "./k"},
          {"https://evil" + provider + "/k", s(UNAPPROVED_STORAGE)},
          {"https://" + provider + ".evil.example/k", s(UNAPPROVED_STORAGE)},
          {"https://" + provider + ":8443/k", s(UNAPPROVED_STORAGE)},
          {"http://" + provider + "/k", s(HTTPS_REQUIRED)},
          {"http://localhost/k", s(HTTPS_REQUIRED)},
          {"https://" + provider + "/k#", s(HTTPS_REQUIRED)},
          {"https://u@" + provider + "/k", s(HTTPS_REQUIRED)},
          {"//" + provider + "/k", s(INVALID_URL)},
      },
      [](const std::string& text) { return checked_storage_upload_url(text); });
}

}  // namespace
}  // namespace quarn::origin
