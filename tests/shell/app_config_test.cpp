/*
 * Checks the page built into the program, the content policy sent with it, and which shell
 * commands its window may call. One helper hashes script bytes anew with OpenSSL, so stored hashes
 * are compared with a second calculation; the other splits policy text into a map, so directives
 * can be compared by name. Tests share no state: each builds what it needs from the embedded
 * assets or from empty inputs. The embedding step is tested by running the tool itself on a small
 * page and searching the source it writes.
 */
#include "quarn/shell/app_config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace quarn::shell {
namespace {

namespace fs = std::filesystem;

// Builds a policy source from the raw 32-byte digest, not from its hex form. Base64 turns 32 bytes
// into 44 characters, so with the 8 characters of the prefix and the closing quote an entry is 53
// long.
std::string hash_entry(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  // EVP_EncodeBlock also writes a terminating zero, 45 bytes here, but returns 44 without it, so
  // the string is cut at n.
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Splits on "; " and takes the text up to the first space as the name: "script-src 'self' https:"
// becomes script-src with the value "'self' https:". Sources stay one string, so comparing values
// also compares their order. A name that occurs twice keeps its last value.
std::map<std::string, std::string> directives(const std::string& policy) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find("; ", start);
    // The last directive has no separator after it and runs to the end; start then lands past the
    // end and stops the loop.
    if (end == std::string::npos) end = policy.size();
    const std::string d = policy.substr(start, end - start);
    out[d.substr(0, d.find(' '))] = d.substr(d.find(' ') + 1);
    start = end + 2;
  }
  return out;
}

TEST(EmbeddedPage, HoldsExactlyTheSixAssetsAndTheirScriptHashes) {
  std::set<std::string> keys;
  std::vector<std::string> computed;
  std::string index;
  for (const auto& asset : embedded_assets()) {
    keys.insert(std::string(asset.key));
    auto body = decode_brotli(asset.brotli);
    // Stops the test here on failure, because body is dereferenced below.
    ASSERT_TRUE(body.has_value()) << asset.key;
    // Every stream declares a 22-bit window, the low four bits of its first byte being 1011.
    ASSERT_FALSE(asset.brotli.empty());
    EXPECT_EQ(static_cast<unsigned char>(asset.brotli[0]) & 0x0f, 0x0b) << asset.key;
    if (asset.key.ends_with(".js")) computed.push_back(hash_entry(*body));
    if (asset.key == "/index.html") index = *body;
  }
  EXPECT_EQ(keys, (std::set<std::string>{"/index.html", "/assets/index-BzlkvLB5.js",
                                         "/assets/event-D5wWN-7R.js", "/assets/index-DZsdQ2mS.js",
                                         "/assets/index-DN_iAvGl.css",
                                         "/assets/NotoSansArabic-Regular-CnqoudJc.ttf"}));
  // The order of the hashes does not matter here, so both lists are sorted. They stay vectors
  // rather than sets, so a hash stored twice would still fail the comparison.
  std::sort(computed.begin(), computed.end());
  auto stored = embedded_script_hashes();
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, computed);
  for (const auto& h : stored) EXPECT_EQ(h.size(), 53u) << h;

  // The entry page loads one module script and one style sheet and carries no inline script.
  EXPECT_EQ(index.find("<!"), std::string::npos);
  EXPECT_NE(index.find("<html lang=\"fa\" dir=\"rtl\">"), std::string::npos);
  EXPECT_NE(index.find("src=\"/assets/index-BzlkvLB5.js\""), std::string::npos);
  EXPECT_NE(index.find("href=\"/assets/index-DN_iAvGl.css\""), std::string::npos);
  EXPECT_NE(index.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(index.find("modulepreload"), std::string::npos);
  EXPECT_TRUE(std::regex_search(index, std::regex("<script[^>]*src=[^>]*></script>")));
  // The lookahead matches a script tag with no src= before its closing bracket, which is what an
  // inline script looks like.
  EXPECT_FALSE(std::regex_search(index, std::regex("<script(?![^>]*src=)[^>]*>")));
}

TEST(Policy, ServedWithTheScriptHashesOnly) {
  const AppConfig config = build_app_config(embedded_assets(), embedded_script_hashes());
  const std::string configured = policy_text(config.csp);
  const auto hosts = share_hosts();
  EXPECT_EQ(configured,
            "default-src 'self'; "
            "img-src 'self' asset: asset://localhost data: https:; "
            "media-src 'self' asset: asset://localhost data: blob:; "
            "style-src 'self' 'unsafe-inline'; "
            "script-src 'self'; "
            "connect-src ipc: http://localhost:8085 " +
                hosts.web + " " + hosts.api);
  EXPECT_TRUE(hosts.web.starts_with("https://"));
  EXPECT_TRUE(hosts.api.starts_with("https://"));

  // Compared by name from here on, since only script-src may differ between the configured and the
  // served policy.
  const auto served = directives(served_policy(config));
  const auto plain = directives(configured);
  ASSERT_EQ(served.size(), 6u);
  // Unlike the sorted comparison of the embedded page, this expects the hashes in the order in
  // which embedded_script_hashes returns them.
  std::string expected_scripts = "'self'";
  for (const auto& h : embedded_script_hashes()) expected_scripts += " " + h;
  EXPECT_EQ(served.at("script-src"), expected_scripts);
  for (const auto& [name, sources] : plain) {
    if (name != "script-src") {
      EXPECT_EQ(served.at(name), sources) << name;
    }
  }
}

// Passing a port appends one loopback source to media-src; leaving it out keeps the configured
// sources as they are.
TEST(Policy, MediaComesOnlyFromTheAudioServersOwnPort) {
  const AppConfig config = build_app_config(embedded_assets(), embedded_script_hashes());
  EXPECT_EQ(directives(served_policy(config, 40123)).at("media-src"),
            "'self' asset: asset://localhost data: blob: http://127.0.0.1:40123");
  // Without a server listening, no loopback port at all.
  EXPECT_EQ(directives(served_policy(config)).at("media-src"),
            "'self' asset: asset://localhost data: blob:");
}

// The configured script-src is replaced by a list without 'self', which must then come first, with
// the hash last. style-src already has 'self', so it is not repeated and only gains its hash.
TEST(Policy, SelfIsAddedInFrontOfHashesWhenMissing) {
  AppConfig config = build_app_config({}, {"'sha256-a'"});
  config.style_hashes = {"'sha256-s'"};
  for (auto& d : config.csp) {
    if (d.name == "script-src") d.sources = {"https:"};
  }
  const auto served = directives(served_policy(config));
  EXPECT_EQ(served.at("script-src"), "'self' https: 'sha256-a'");
  EXPECT_EQ(served.at("style-src"), "'self' 'unsafe-inline' 'sha256-s'");
  // No hashes, no change.
  AppConfig bare = build_app_config({}, {});
  EXPECT_EQ(served_policy(bare), policy_text(bare.csp));
}

// The build step itself: one changed byte in one script changes exactly one hash.
TEST(Policy, EmbedStepHashesEachScript) {
  quarn::test::TempDir dir;
  // Writes the same page each time except for b.js, runs the tool and collects the hash entries
  // found in its output. The quotes keep a path with spaces in one shell argument.
  auto run_tool = [&](const std::string& second_script) {
    quarn::test::write_file(dir / "page/index.html", "<html></html>");
    quarn::test::write_file(dir / "page/assets/a.js", "console.log(1)");
    quarn::test::write_file(dir / "page/assets/b.js", second_script);
    quarn::test::write_file(dir / "page/assets/s.css", "body{}");
    const std::string cmd = std::string(QUARN_EMBED_TOOL) + " '" + (dir / "page").string() + "' '" +
                            (dir / "out.cpp").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const std::string text = quarn::test::read_file(dir / "out.cpp");
    std::set<std::string> hashes;
    // A 32-byte digest always encodes to 43 characters and one "=": ten groups of three bytes give
    // 40, and the two bytes left give three more plus the padding.
    std::regex re("'sha256-[A-Za-z0-9+/]{43}='");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
      hashes.insert(it->str());
    }
    return hashes;
  };
  const auto before = run_tool("console.log(2)");
  const auto after = run_tool("console.log(3)");
  // Two, although the page has four files: the HTML and the style sheet get no hash.
  ASSERT_EQ(before.size(), 2u);
  EXPECT_TRUE(before.contains(hash_entry("console.log(1)")));
  EXPECT_TRUE(before.contains(hash_entry("console.log(2)")));
  std::vector<std::string> common;
  // set_intersection needs sorted ranges, which std::set provides. Only the hash of the unchanged
  // a.js may remain.
  std::set_intersection(before.begin(), before.end(), after.begin(), after.end(),
                        std::back_inserter(common));
  EXPECT_EQ(common, std::vector<std::string>{hash_entry("console.log(1)")});

  // A page build that emits other files than the program embeds fails the build.
  const std::string strict = std::string(QUARN_EMBED_TOOL) + " '" + (dir / "page").string() +
                             "' '" + (dir / "strict.cpp").string() + "' /index.html 2>/dev/null";
  // The extra argument names the one file expected, while the page directory still holds three
  // others, so the tool must exit with an error.
  EXPECT_NE(std::system(strict.c_str()), 0);
}

TEST(Permissions, TheGrantResolvesTo111ShellCommands) {
  const AppConfig config = build_app_config({}, {});
  const auto& allowed = config.allowed_shell_commands;
  EXPECT_EQ(allowed.size(), 111u);
  // Equal sizes of list and set show that no command is granted twice.
  EXPECT_EQ(std::set<std::string>(allowed.begin(), allowed.end()).size(), 111u);
  std::map<std::string, int> per_service;
  for (const auto& key : allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // Counts by the text between "plugin:", 7 characters, and the bar: in "plugin:dialog|open" the
    // bar is at 13, so 6 characters give "dialog". The counts below add up to 111.
    per_service[key.substr(7, key.find('|') - 7)]++;
  }
  EXPECT_EQ(per_service, (std::map<std::string, int>{{"app", 8},
                                                     {"dialog", 2},
                                                     {"event", 4},
                                                     {"image", 5},
                                                     {"menu", 22},
                                                     {"notification", 17},
                                                     {"path", 8},
                                                     {"resources", 1},
                                                     {"tray", 12},
                                                     {"webview", 4},
                                                     {"window", 28}}));
}

// A command passes only if its key is granted, the window is "main" and the call comes from the
// program's own page. The last three cases break one condition each, the final one by letter case
// alone.
TEST(Permissions, Checks) {
  const AppConfig config = build_app_config({}, {});
  struct Case {
    std::string key;
    std::string window;
    bool own;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|save", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:notification|notify", "main", true, true},
      {"plugin:notification|is_permission_granted", "main", true, true},
      {"plugin:resources|close", "main", true, true},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:dialog|message", "main", true, false},
      {"plugin:dialog|ask", "main", true, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:shell|open", "main", true, false},
      {"plugin:dialog|open", "other", true, false},
      {"plugin:dialog|open", "main", false, false},
      {"plugin:DIALOG|open", "main", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.window);
    auto status = check_shell_command(config, c.key, c.window, c.own);
    EXPECT_EQ(status.has_value(), c.allowed);
    if (!c.allowed) {
      // The refusal reads the same whichever condition failed, so it does not tell a wrong window
      // from an unknown command.
      EXPECT_EQ(status.error(), "Command " + c.key + " not allowed by ACL");
    }
  }
}

TEST(Configuration, WindowEntry) {
  const AppConfig config = build_app_config({}, {});
  EXPECT_EQ(config.product_name, "quarn");
  EXPECT_EQ(config.version, "0.1.0");
  EXPECT_EQ(config.identifier, "ex.quarn.desktop");
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "quarn");
  // Compares width, height, minimum width and minimum height in one go, in that order.
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height),
            std::make_tuple(1120, 780, 880, 620));
  EXPECT_TRUE(w.center);
  EXPECT_EQ(w.background, (std::array<std::uint8_t, 4>{13, 16, 24, 255}));
  EXPECT_FALSE(w.data_dir.has_value());
}

}  // namespace
}  // namespace quarn::shell
