// Share lookups and download grants against the fake share service over loopback.
#include "quarn/download/share_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "quarn/common/origin_policy.hpp"
#include "quarn/config/service_hosts.hpp"
#include "share_service.hpp"

namespace quarn::share_download {
namespace {

namespace routes = fake::routes;

// Goes through unsigned char because std::toupper is undefined for negative values, which a plain
// char can hold.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Only what the transfer itself needs: neither call carries a header of the program's own.
void expect_bare_json_post(const fake::LoggedRequest& request) {
  EXPECT_EQ(request.method, "POST");
  // Header names are compared in upper case because HTTP ignores their case, and as a set because
  // their order means nothing.
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) names.insert(upper(name));
  // The sets must be equal, so an additional header such as User-Agent fails the test just as a
  // missing one does.
  EXPECT_EQ(names, (std::set<std::string>{"HOST", "CONTENT-TYPE", "CONTENT-LENGTH"}));
  EXPECT_EQ(request.header("Content-Type"), "application/json");
}

// One fake service with a beatmap, a skin and a share that holds both. The members depend on each
// other in the order they are declared: the service first, then the two digests it returns, then
// the share built from them.
class ShareClientTest : public ::testing::Test {
 protected:
  fake::ShareService service;
  std::string map = service.add_content(
      {.bytes = "beatmap bytes",
       .title = "Song",
       .difficulties = {{.path = "Hard.osu", .version = "Hard", .md5 = std::string(32, 'a')},
                        {.path = "sub/Easy.osu", .version = "Easy"}}});
  std::string skin =
      service.add_content({.bytes = "skin bytes", .content_type = "skin", .title = "Skin"});
  // The PIN here is also the default of lookup and grants below, so a test names a PIN only when
  // it wants a different one.
  std::string code = service.add_share({.title = "Shared", .items = {map, skin}, .pin = "1234"});

  Result<ShareLookup> lookup(std::string_view c, std::string_view pin = "1234") {
    return lookup_collection(service.base_url(), c, pin);
  }
  Result<std::vector<ShareItemGrant>> grants(std::vector<std::string> items,
                                             std::string_view pin = "1234") {
    return request_grants(service.base_url(), code, pin, items);
  }
  // A grant reply body with one changed grant.
  std::string grant_body(const std::function<void(json&)>& change) {
    // Starts from a valid reply for both items, in the order map then skin, so items[1] is the
    // skin in the cases that change it. The change is made just before the text is produced, so
    // whatever it alters is the only thing wrong.
    json items = json::array();
    for (const auto& sha : {map, skin}) {
      const auto held = service.content(sha);
      items.push_back({{"sha256", sha},
                       {"content_type", held->content_type},
                       {"file_size", held->bytes.size()},
                       {"title", held->title},
                       {"download_url", fake::ShareService::download_url(sha)}});
    }
    json body{{"items", items}};
    change(body["items"]);
    return body.dump();
  }
};

TEST_F(ShareClientTest, LooksUpAShareAndSendsOnlyTheCodeAndPin) {
  // Sent in upper case to show both sides: the request path keeps the code as typed, while the
  // result carries the code as the service spells it.
  const std::string asked = upper(code);
  auto found = lookup(asked);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->share_code, code);
  EXPECT_EQ(found->title, "Shared");
  ASSERT_EQ(found->items.size(), 2u);
  EXPECT_EQ(found->items[0].sha256, map);
  EXPECT_EQ(found->items[0].difficulties.size(), 2u);
  EXPECT_EQ(found->items[1].content_type, "skin");

  auto logged = service.log_for(routes::RESOLVE_SHARE);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].path, "/api/v1/storage/collections/resolve/" + asked + "/");
  EXPECT_EQ(logged[0].body, R"({"pin":"1234"})");
  expect_bare_json_post(logged[0]);

  // An empty PIN goes as an empty text; the service decides what it means.
  (void)lookup(code, "");
  // The log now holds both lookups, so the last entry is the one to read.
  EXPECT_EQ(service.log_for(routes::RESOLVE_SHARE).back().body, R"({"pin":""})");
}

TEST_F(ShareClientTest, RefusesCodesAndPinsBeforeSending) {
  // U+0641 takes two bytes in UTF-8, so 16 of them make 32 bytes and 17 make 34. The limit of 32
  // therefore counts bytes and not characters.
  std::string persian16, persian17;
  for (int i = 0; i < 16; ++i) persian16 += "\u0641";
  persian17 = persian16 + "\u0641";
  struct Case {
    std::string code, pin;
    bool sent;
  } cases[] = {
      {std::string(31, 'a'), "", false},
      {std::string(33, 'a'), "", false},
      {std::string(31, 'a') + "g", "", false},
      {" " + std::string(31, 'a'), "", false},
      {"", "", false},
      {std::string(32, 'a'), std::string(33, '1'), false},
      {std::string(32, 'a'), persian17, false},
      {std::string(32, 'a'), persian16, true},
      {std::string(32, 'a'), std::string(32, '1'), true},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that the count below is 0 or 1 for this lookup alone.
    service.clear_log();
    auto r = lookup(c.code, c.pin);
    ASSERT_FALSE(r.has_value());
    // Every case fails, but for different reasons. A lookup refused beforehand has this fixed
    // text; one that was sent is turned down by the service, which has no share with that code,
    // and has another.
    EXPECT_EQ(r.error() == "Invalid share code or PIN", !c.sent) << c.code << " / " << c.pin;
    EXPECT_EQ(service.log().size(), c.sent ? 1u : 0u) << c.code << " / " << c.pin;
  }
}

TEST_F(ShareClientTest, BaseAddressesAndTransport) {
  // The origin policy's refusal comes unchanged.
  EXPECT_EQ(lookup_collection(service.base_url() + "?", code, "1234").error(),
            origin::BASE_HAS_QUERY);
  EXPECT_EQ(lookup_collection("https://evil.example", code, "1234").error(),
            origin::first_party_refusal());
  EXPECT_EQ(lookup_collection(service.base_url() + "/api", code, "1234").error(),
            origin::BASE_HAS_PATH);
  // The refused base addresses were stopped before any request reached the service.
  EXPECT_TRUE(service.log().empty());
  // A loopback address passes the origin policy, so this gets as far as connecting and fails
  // there. Each function turns a transport failure into one fixed text of its own.
  EXPECT_EQ(lookup_collection("http://127.0.0.1:1", code, "1234").error(),
            "Could not look up this share");
  EXPECT_EQ(request_grants("http://127.0.0.1:1", code, "1234", {map}).error(),
            "Could not request share downloads");
}

TEST_F(ShareClientTest, LookupReplies) {
  // The smallest reply that is accepted: it leaves out the difficulties, and the expiry is taken
  // as plain text, so "never" will do.
  json one_item = {
      {"share_code", code},
      {"title", "t"},
      {"expires_at", "never"},
      {"items",
       {{{"sha256", map}, {"content_type", "beatmap"}, {"file_size", 1}, {"title", "x"}}}}};
  const std::string small = one_item.dump();
  // Changes one member in a copy, so each case differs from the valid reply in a single place and
  // the base stays intact for the next.
  auto with_item = [&](const char* key, json value) {
    json copy = one_item;
    copy["items"][0][key] = std::move(value);
    return copy.dump();
  };
  json no_items = one_item;
  no_items["items"] = json::array();
  // The cap is inclusive: a reply of exactly MAX_REPLY_BYTES passes and one byte more fails,
  // whether its length is declared or only found out while reading. A declared length over the cap
  // is enough for refusal even with a short body. Repeated members must be looked for explicitly,
  // since the JSON library by default keeps one of them silently.
  struct Case {
    const char* what;
    fake::Steer steer;
    std::string expected;  // "" for success
  } cases[] = {
      {"exactly the cap", {.body = small, .pad_to = MAX_REPLY_BYTES}, ""},
      {"one byte over, declared",
       {.body = small, .pad_to = MAX_REPLY_BYTES + 1},
       std::string(REPLY_TOO_LARGE)},
      {"one byte over, streamed",
       {.body = small, .no_length = true, .pad_to = MAX_REPLY_BYTES + 1},
       std::string(REPLY_TOO_LARGE)},
      {"a longer length declared",
       {.body = small, .declared_length = MAX_REPLY_BYTES + 1},
       std::string(REPLY_TOO_LARGE)},
      {"truncated",
       {.body = small, .fault = fake::BodyFault::truncated},
       std::string(REPLY_UNREADABLE)},
      {"not JSON", {.body = "{"}, std::string(REPLY_INVALID)},
      {"a duplicate member deep inside",
       {.body = R"({"share_code":"c","title":"t","expires_at":"e","items":[{"sha256":")" + map +
                R"(","content_type":"beatmap","file_size":1,"title":"x","title":"y"}]})"},
       std::string(REPLY_INVALID)},
      {"file_size as text", {.body = with_item("file_size", "1")}, std::string(REPLY_INVALID)},
      {"difficulties null",
       {.body = with_item("difficulties", nullptr)},
       std::string(REPLY_INVALID)},
      {"unknown members", {.body = with_item("colour", "red")}, ""},
      {"no items", {.body = no_items.dump()}, "Share contains no downloadable items"},
      {"an item check",
       {.body = with_item("content_type", "Beatmap")},
       std::string(UNSUPPORTED_TYPE)},
      {"302, not followed",
       {.status = 302, .location = service.base_url() + "/elsewhere"},
       "Share lookup failed (302)"},
      {"404", {.status = 404}, "Share lookup failed (404)"},
      {"500", {.status = 500}, "Share lookup failed (500)"},
  };
  service.clear_log();
  for (auto& c : cases) {
    // Steering stays in force until it is cleared, so settings from the case before must not leak
    // into this one.
    service.clear_steering();
    service.steer(routes::RESOLVE_SHARE, c.steer);
    auto r = lookup(code);
    // Success is turned into an empty text, so one comparison covers both the accepted and the
    // refused replies.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.expected) << c.what;
  }
  // Exactly one request for each case. A redirect that was followed, or a retry, would raise the
  // count.
  EXPECT_EQ(service.log().size(), std::size(cases));
}

TEST_F(ShareClientTest, GrantsForASelectionAsSent) {
  // Upper case goes out as it came; the service answers in lower case.
  auto granted = grants({upper(skin), map});
  ASSERT_TRUE(granted.has_value()) << granted.error();
  ASSERT_EQ(granted->size(), 2u);
  // The grants come back in the order of the selection, skin first, although the share lists the
  // map first.
  EXPECT_EQ((*granted)[0].sha256, skin);
  EXPECT_EQ((*granted)[1].download_url, fake::ShareService::download_url(map));
  EXPECT_EQ((*granted)[1].difficulties.size(), 2u);

  auto logged = service.log_for(routes::SHARE_DOWNLOADS);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].path, "/api/v1/storage/collections/downloads/" + code + "/");
  // The digests are sent in the order and the case they were given, after the PIN.
  EXPECT_EQ(logged[0].body, R"({"pin":"1234","items":[")" + upper(skin) + R"(",")" + map + "\"]}");
  expect_bare_json_post(logged[0]);
}

TEST_F(ShareClientTest, RefusesSelectionsBeforeSending) {
  // Nothing selected, one digest twice in different case, and digests of 63 and 65 digits are
  // among the selections refused. The second shows that duplicates are found without regard to
  // case.
  const std::vector<std::vector<std::string>> selections = {
      {}, {map, upper(map)}, {map.substr(1)}, {map + "0"}, std::vector<std::string>(501, map),
  };
  for (const auto& items : selections) {
    EXPECT_EQ(grants(items).error(), "Invalid share code or item selection") << items.size();
  }
  // A bad code and a PIN of 33 bytes give the same text as a bad selection, so the message does
  // not tell which of them was at fault.
  EXPECT_EQ(request_grants(service.base_url(), "x", "", {map}).error(),
            "Invalid share code or item selection");
  EXPECT_EQ(grants({map}, std::string(33, '1')).error(), "Invalid share code or item selection");
  EXPECT_TRUE(service.log().empty());
}

TEST_F(ShareClientTest, GrantReplies) {
  const std::string unapproved = std::string(origin::UNAPPROVED_STORAGE);
  const std::string no_https =
      "Share transfers require HTTPS URLs without credentials or fragments";
  const std::string storage = fake::ShareService::storage_host();
  // The value is captured by copy because the returned function runs long after this parameter is
  // gone. It replaces the address of the second item, the skin.
  auto address = [](std::string value) {
    return [value](json& items) { items[1]["download_url"] = value; };
  };
  // Works like the function above for any member, which allows values of the wrong type such as
  // null.
  auto member = [](const char* key, json value) {
    return [key, value](json& items) { items[1][key] = value; };
  };
  // The skin limit is inclusive: 157,286,400 bytes, or 150 MiB, pass and one more fails. The host
  // cases show that neither ending in the provider's domain nor beginning with the storage host is
  // enough. Port 443 written out is accepted because it is the default for HTTPS.
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string expected;  // "" for success
  } cases[] = {
      {"as held", [](json&) {}, ""},
      {"one grant fewer", [](json& items) { items.erase(1); },
       "Share response did not grant exactly the selected items"},
      {"one more",
       [&](json& items) {
         items.push_back(items[0]);
         // The added grant is valid in itself; only its digest, which nobody selected, makes the
         // reply wrong.
         items.back()["sha256"] = std::string(64, 'c');
       },
       "Share response did not grant exactly the selected items"},
      {"one repeated for another", [](json& items) { items[1] = items[0]; },
       "Share response did not grant exactly the selected items"},
      {"a digest of 63 digits", member("sha256", map.substr(1)),
       "Share response did not grant exactly the selected items"},
      {"size 0", member("file_size", 0), std::string(UNSAFE_CONTENT)},
      {"type in another case", member("content_type", "Skin"), std::string(UNSUPPORTED_TYPE)},
      {"over the skin limit", member("file_size", 157'286'401), std::string(UNSAFE_CONTENT)},
      {"at the skin limit", member("file_size", 157'286'400), ""},
      {"no address", [](json& items) { items[1].erase("download_url"); },
       "Share response omitted a download grant"},
      {"a null address", member("download_url", nullptr),
       "Share response omitted a download grant"},
      {"not a URL", address("bucket"), "Invalid secure URL"},
      {"plain http", address("http://" + storage + "/o/x"), no_https},
      {"a user name", address("https://me@" + storage + "/o/x"), no_https},
      {"an empty fragment", address("https://" + storage + "/o/x#"), no_https},
      {"another host", address("https://evil.example/o/x"), unapproved},
      {"a look-alike host",
       address("https://evil" + std::string(service_hosts::STORAGE_PROVIDER_DOMAIN) + "/o/x"),
       unapproved},
      {"the provider's name as a prefix", address("https://" + storage + ".evil.example/o/x"),
       unapproved},
      {"another port", address("https://" + storage + ":8443/o/x"), unapproved},
      {"loopback", address("https://127.0.0.1/o/x"), unapproved},
      {"the default port written out", address("https://" + storage + ":443/o/x?sig=1"), ""},
  };
  for (auto& c : cases) {
    service.clear_steering();
    service.steer(routes::SHARE_DOWNLOADS, {.body = grant_body(c.change)});
    // The selection is valid and the same in every case, so a refusal can only come from the
    // steered reply.
    auto r = grants({map, skin});
    EXPECT_EQ(r ? std::string() : r.error().message(), c.expected) << c.what;
  }
  service.clear_steering();
  // As in a lookup, a redirect is not followed but reported with its status, here 307.
  service.steer(routes::SHARE_DOWNLOADS, {.status = 307, .location = service.base_url()});
  EXPECT_EQ(grants({map}).error(), "Share lookup failed (307)");
  service.clear_steering();
  // The repeated member is refused as invalid JSON before the grants are counted; otherwise the
  // empty list would give the message about the selected items.
  service.steer(routes::SHARE_DOWNLOADS, {.body = R"({"items":[],"items":[]})"});
  EXPECT_EQ(grants({map}).error(), REPLY_INVALID);
}

TEST(ShareAddresses, CheckedHttps) {
  // There are two stages. Text that does not parse as an absolute URL is invalid; one that parses
  // is then refused for another scheme, for credentials or for a fragment. An empty user name with
  // a password and an empty fragment count as present, while the case of the scheme does not
  // matter.
  struct Case {
    const char* text;
    const char* expected;  // "" when accepted
  } cases[] = {
      {"https://host.example/a?b=c", ""},
      {"HTTPS://host.example/a", ""},
      {"https://127.0.0.1:8080/a", ""},  // no host or port rule here
      {"host.example/a", "Invalid secure URL"},
      {"", "Invalid secure URL"},
      {"http://host.example/a",
       "Share transfers require HTTPS URLs without credentials or fragments"},
      {"https://u:p@host.example/",
       "Share transfers require HTTPS URLs without credentials or fragments"},
      {"https://:p@host.example/",
       "Share transfers require HTTPS URLs without credentials or fragments"},
      {"https://host.example/#",
       "Share transfers require HTTPS URLs without credentials or fragments"},
      {"ftp://host.example/",
       "Share transfers require HTTPS URLs without credentials or fragments"},
  };
  for (const auto& c : cases) {
    auto r = checked_https(c.text);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace quarn::share_download
