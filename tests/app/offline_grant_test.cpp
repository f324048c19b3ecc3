// Offline grants signed in the test with freshly generated Ed25519 keys.
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include <openssl/evp.h>

#include "quarn/app/offline_grant.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/json.hpp"

namespace quarn {
namespace {

using namespace offline_grant;

// The three ways a grant can be refused: its form cannot be read, its key or signature does not
// fit, or its readable values are not acceptable. The tests tell the checks apart by which of
// these comes back.
constexpr VerifyError FORMAT = VerifyError::invalid_format;
constexpr VerifyError SIGNATURE = VerifyError::invalid_signature_or_key;
constexpr VerifyError REJECTED = VerifyError::claims_rejected;

// Holds a fresh key pair and signs with it. The private key is owned through a unique_ptr, so an
// object of this class cannot be copied; the fixture hands it around by pointer.
class SigningKey {
 public:
  SigningKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1) EVP_PKEY_keygen(ctx.get(), &raw);
    key_.reset(raw);
    // OpenSSL reads the buffer's capacity from size and writes the real length back, so it must be
    // set before the call.
    std::size_t size = public_.size();
    EVP_PKEY_get_raw_public_key(key_.get(), public_.data(), &size);
  }
  const PublicKey& public_key() const { return public_; }
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    // Ed25519 does its own hashing, so the digest argument must be null and the message must be
    // signed in one call rather than fed in pieces.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return signature;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
  PublicKey public_{};
};

// The order of members matters here and in base_claims: as_array turns them into positions, and
// the array form is read by position.
ordered_json base_header() {
  return {{"alg", "EdDSA"}, {"typ", "offline-grant+jwt"}, {"kid", "k1"}};
}

ordered_json base_claims() {
  return {{"iss", "https://quarn.example"}, {"aud", "quarn"},       {"sub", "acct-1"},
          {"device_id", "dev-1"},           {"iat", 1000},          {"exp", 2000},
          {"scopes", {"local:maps"}},       {"security_version", 0}};
}

// Lies between the iat of 1000 and the exp of 2000 in base_claims, so the unchanged claims are
// valid at this time.
constexpr std::int64_t NOW = 1500;

// Values of an object in member order: the array form of a record.
ordered_json as_array(const ordered_json& object) {
  ordered_json out = ordered_json::array();
  for (const auto& v : object) out.push_back(v);
  return out;
}

// Builds tokens and verifies them for a fixed account and device. The unchanged base header and
// claims give an accepted grant, so a test can alter one thing and put the refusal down to it.
class OfflineGrant : public ::testing::Test {
 protected:
  OfflineGrant() { keys.emplace("k1", signer.public_key()); }

  // Takes raw text, so tests can send headers and payloads that are broken JSON or that
  // ordered_json could not produce. Without a key of its own, the token is signed by the fixture's
  // signer, whose public key is known as k1.
  std::string token_from_text(std::string_view header, std::string_view payload,
                              const SigningKey* by = nullptr) const {
    const std::string input = encode_segment(header) + "." + encode_segment(payload);
    // The signature covers the two encoded segments and the dot between them, not the decoded
    // JSON.
    return input + "." + encode_segment((by != nullptr ? *by : signer).sign(input));
  }
  std::string token(const ordered_json& header, const ordered_json& claims) const {
    return token_from_text(header.dump(), claims.dump());
  }
  std::expected<Claims, VerifyError> verify(std::string_view t, std::int64_t now = NOW) const {
    return verify_offline_grant(t, keys, "acct-1", "dev-1", now);
  }

  SigningKey signer;
  TrustedKeys keys;
};

TEST_F(OfflineGrant, AcceptsAWellFormedGrantAndReturnsItsClaims) {
  auto claims = verify(token(base_header(), base_claims()));
  ASSERT_TRUE(claims);
  EXPECT_EQ(
      *claims,
      (Claims{"https://quarn.example", "quarn", "acct-1", "dev-1", 1000, 2000, {"local:maps"}, 0}));

  // Both records may also come as arrays of their values.
  auto arrays = verify(token(as_array(base_header()), as_array(base_claims())));
  ASSERT_TRUE(arrays);
  EXPECT_EQ(*arrays, *claims);
}

TEST_F(OfflineGrant, ChecksFormBeforeAnythingIsDecoded) {
  const std::string good = token(base_header(), base_claims());
  const auto dot = good.find('.');
  const auto last = good.rfind('.');
  // Covers length, characters and the number of segments. The token of exactly MAX_TOKEN_BYTES is
  // within the size limit and fails because it has no dots. The others are mostly small edits of a
  // good token, each still expected to end in a format error rather than a signature error.
  const std::string cases[] = {
      "",
      std::string(MAX_TOKEN_BYTES + 1, 'a'),
      std::string(MAX_TOKEN_BYTES, 'a'),
      good.substr(0, dot) + "\xc3\xa9" + good.substr(dot),
      good.substr(0, last),                           // two segments
      good + ".",                                     // empty fourth segment
      good + ".AAAA",                                 // four segments
      good.substr(0, dot) + "." + good.substr(last),  // empty payload segment
      "." + good.substr(dot + 1),                     // empty header segment
      good.substr(0, last + 1),                       // empty signature segment
      good.substr(0, dot) + "=" + good.substr(dot),
      good.substr(0, last) + "=" + good.substr(last),
      good + "=",
      good.substr(0, dot) + "+" + good.substr(dot),
  };
  for (const auto& t : cases) {
    auto result = verify(t);
    ASSERT_FALSE(result) << t;
    EXPECT_EQ(result.error(), FORMAT) << t;
  }
}

TEST_F(OfflineGrant, SignatureMustDecodeToExactly64Bytes) {
  const std::string input =
      encode_segment(base_header().dump()) + "." + encode_segment(base_claims().dump());
  const std::string signature = signer.sign(input);
  // Shows first that the untouched signature is accepted, so the two failures below come from its
  // length alone.
  ASSERT_TRUE(verify(input + "." + encode_segment(signature)));
  // With 63 or 65 bytes the answer is a format error: the length is judged before any signature is
  // checked.
  for (const std::string& wrong : {signature.substr(0, 63), signature + "x"}) {
    auto result = verify(input + "." + encode_segment(wrong));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), FORMAT);
  }
}

TEST_F(OfflineGrant, SegmentsAreDecodedOnlyInTheirCanonicalForm) {
  struct Case {
    std::string segment;
    std::size_t cap;
    std::optional<std::string> decoded;
  };
  // Each character carries six bits. "QQ" is 010000 010000: eight bits give "A" and the four left
  // over are zero. "QR" ends in 010001, which gives the same byte but leaves a bit set, so it is
  // refused. A length such as five characters leaves one over after a group of four, and six bits
  // cannot make a byte.
  const Case cases[] = {
      {"", 8, ""},
      {"QQ", 8, "A"},
      {"QR", 8, std::nullopt},  // leftover bits set
      {"QUI", 8, "AB"},
      {"QUJ", 8, std::nullopt},  // leftover bits set
      {"QUJD", 8, "ABC"},
      {"QUJDR", 8, std::nullopt},  // no byte string has this length
      {"QUJD", 2, std::nullopt},   // decodes above the cap
      {"QUJDRA", 4, "ABCD"},
      {"_-8", 8, "\xff\xef"},
      {"QQ==", 8, std::nullopt},
      {"Q+I", 8, std::nullopt},
      {"Q/I", 8, std::nullopt},
      {"Q I", 8, std::nullopt},
      {std::string(86, 'A'), 64, std::string(64, '\0')},
      {std::string(87, 'A'), 64, std::nullopt},   // 65 bytes
      {std::string(129, 'A'), 64, std::nullopt},  // longer than twice the cap
  };
  for (const auto& c : cases) {
    auto decoded = decode_segment(c.segment, c.cap);
    if (c.decoded) {
      ASSERT_TRUE(decoded) << c.segment;
      EXPECT_EQ(*decoded, *c.decoded) << c.segment;
    } else {
      ASSERT_FALSE(decoded) << c.segment;
      EXPECT_EQ(decoded.error(), FORMAT);
    }
  }
  // Lengths 0 to 39 cover each remainder modulo 3, and so each possible number of spare bits. The
  // cap equals the length, which shows that a segment may fill its cap exactly.
  for (std::size_t n = 0; n < 40; ++n) {
    const std::string bytes = digest::random_bytes(n).value();
    EXPECT_EQ(decode_segment(encode_segment(bytes), n).value(), bytes);
  }
}

TEST_F(OfflineGrant, ANonCanonicalHeaderSegmentIsRefusedThoughItWouldDecode) {
  const std::string header = base_header().dump();
  // With a length divisible by three the last character would have no spare bits, and the change
  // below would alter the data itself.
  ASSERT_NE(header.size() % 3, 0U) << "the last character must carry spare bits";
  std::string segment = encode_segment(header);
  // Setting the lowest spare bit keeps every decoded byte as it was.
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Spare bits are zero in a canonical segment, so the last character has an even index and the
  // next one always exists. The 52-byte base header ends in "fQ", which becomes "fR" and still
  // decodes to the closing brace.
  segment.back() = alphabet[alphabet.find(segment.back()) + 1];
  const std::string input = segment + "." + encode_segment(base_claims().dump());
  // Signed again after the change, so the signature is good and only the spelling of the segment
  // can be at fault.
  auto result = verify(input + "." + encode_segment(signer.sign(input)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), FORMAT);
}

TEST_F(OfflineGrant, SegmentsAboveTheirCapsAreRefused) {
  ordered_json header = base_header();
  // A kid this long would be REJECTED if the header's values were judged, and so would the foreign
  // sub below. FORMAT shows that size is tested before the contents.
  header["kid"] = std::string(1024, 'k');
  ordered_json claims = base_claims();
  claims["sub"] = std::string(8192, 's');
  for (const auto& t : {token(header, base_claims()), token(base_header(), claims)}) {
    auto result = verify(t);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), FORMAT);
  }
}

TEST_F(OfflineGrant, HeaderIsReadStrictlyAndItsValuesComparedExactly) {
  const std::string kid128(128, 'k');
  // The same public key under a name of 128 characters, so the longest accepted kid can be tested
  // with a valid signature.
  keys.emplace(kid128, signer.public_key());
  struct Case {
    std::string header;
    std::optional<VerifyError> expected;
  };
  // Three groups: accepted headers, in any member order or as an array; headers that cannot be
  // read, through an extra, repeated, missing or mistyped member or trailing text; and readable
  // headers with wrong values. An empty or 129-character kid is REJECTED before any lookup,
  // whereas a well-formed but unknown kid gives SIGNATURE.
  const Case cases[] = {
      {R"({"alg":"EdDSA","typ":"offline-grant+jwt","kid":")" + kid128 + "\"}", std::nullopt},
      {R"({"kid":"k1","typ":"offline-grant+jwt","alg":"EdDSA"})", std::nullopt},
      {R"(["EdDSA","offline-grant+jwt","k1"])", std::nullopt},
      {R"({"alg":"EdDSA","typ":"offline-grant+jwt","kid":"k1","x5u":"https://a"})", FORMAT},
      {R"({"alg":"EdDSA","alg":"EdDSA","typ":"offline-grant+jwt","kid":"k1"})", FORMAT},
      {R"({"alg":"EdDSA","typ":"offline-grant+jwt"})", FORMAT},
      {R"({"alg":1,"typ":"offline-grant+jwt","kid":"k1"})", FORMAT},
      {R"(["EdDSA","offline-grant+jwt"])", FORMAT},
      {R"(["EdDSA","offline-grant+jwt","k1","x"])", FORMAT},
      {R"({"alg":"EdDSA","typ":"offline-grant+jwt","kid":"k1"} {})", FORMAT},
      {R"("EdDSA")", FORMAT},
      {"not json", FORMAT},
      {R"({"alg":"ES256","typ":"offline-grant+jwt","kid":"k1"})", REJECTED},
      {R"({"alg":"eddsa","typ":"offline-grant+jwt","kid":"k1"})", REJECTED},
      {R"({"alg":"EdDSA","typ":"Offline-Grant+JWT","kid":"k1"})", REJECTED},
      {R"({"alg":"EdDSA","typ":"offline-grant+jwt","kid":""})", REJECTED},
      {R"({"alg":"EdDSA","typ":"offline-grant+jwt","kid":")" + kid128 + "k\"}", REJECTED},
      {R"({"alg":"EdDSA","typ":"offline-grant+jwt","kid":"unknown"})", SIGNATURE},
  };
  for (const auto& c : cases) {
    auto result = verify(token_from_text(c.header, base_claims().dump()));
    if (!c.expected) {
      EXPECT_TRUE(result) << c.header;
    } else {
      ASSERT_FALSE(result) << c.header;
      EXPECT_EQ(result.error(), *c.expected) << c.header;
    }
  }
}

TEST_F(OfflineGrant, SignatureIsCheckedWithTheNamedKeyOverTheSegmentsAsSent) {
  const SigningKey other;
  keys.emplace("k2", other.public_key());
  const std::string good = token(base_header(), base_claims());
  const auto last = good.rfind('.');

  std::string tampered_payload = token(base_header(), base_claims());
  ordered_json changed = base_claims();
  changed["sub"] = "acct-2";
  // Joins the original header, a changed payload and the old signature. The new sub would be
  // REJECTED if the claims were read, so SIGNATURE shows that the signature is checked first.
  tampered_payload = tampered_payload.substr(0, tampered_payload.find('.') + 1) +
                     encode_segment(changed.dump()) + good.substr(last);

  std::string flipped = signer.sign(good.substr(0, last));
  // One changed bit keeps the length at 64 bytes, so the token passes the form checks and fails in
  // the signature check itself.
  flipped[10] = static_cast<char>(flipped[10] ^ 1);

  ordered_json k2 = base_header();
  k2["kid"] = "k2";
  const std::string cases[] = {
      token_from_text(base_header().dump(), base_claims().dump(), &other),  // k1 named, k2 signed
      token_from_text(k2.dump(), base_claims().dump()),                     // k2 named, k1 signed
      tampered_payload,
      good.substr(0, last + 1) + encode_segment(flipped),
  };
  for (const auto& t : cases) {
    auto result = verify(t);
    ASSERT_FALSE(result) << t;
    EXPECT_EQ(result.error(), SIGNATURE) << t;
  }
  // With k2 both named and signing, the grant is accepted. The second case above therefore fails
  // because the keys differ, not because k2 is unknown.
  EXPECT_TRUE(verify(token_from_text(k2.dump(), base_claims().dump(), &other)));
}

// Most tokens here have two faults that lead to different errors, so the error returned tells
// which check came first.
TEST_F(OfflineGrant, ChecksRunInTheirOrder) {
  ordered_json unknown_kid = base_header();
  unknown_kid["kid"] = "unknown";
  ordered_json bad_alg_unknown_kid = unknown_kid;
  bad_alg_unknown_kid["alg"] = "none";
  ordered_json extra_member = unknown_kid;
  extra_member["zip"] = "DEF";
  const SigningKey other;
  struct Case {
    const char* name;
    std::string token;
    VerifyError expected;
  };
  const Case cases[] = {
      // The header's values are judged before the key is looked up.
      {"bad alg, unknown key", token(bad_alg_unknown_kid, base_claims()), REJECTED},
      // An unreadable header is a format error even with an unknown key.
      {"extra header member, unknown key", token(extra_member, base_claims()), FORMAT},
      // An unreadable payload after a good signature is still a format error...
      {"bad payload, good signature", token_from_text(base_header().dump(), "[1]"), FORMAT},
      // ...but the signature is judged first.
      {"bad payload, bad signature", token_from_text(base_header().dump(), "[1]", &other),
       SIGNATURE},
  };
  for (const auto& c : cases) {
    auto result = verify(c.token);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
}

TEST_F(OfflineGrant, ClaimsAreTestedAgainstAccountDeviceTimeAndScopes) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> change;
    std::int64_t now;
    std::optional<VerifyError> expected;
  };
  const auto set = [](const char* key, ordered_json value) {
    // Captures by value because the inner function runs long after set has returned. Only the
    // pointer of key is kept, which is enough for the string literals passed here. Assigning to an
    // existing member keeps its position, while a new one is added at the end.
    return [key, value](ordered_json& c) { c[key] = value; };
  };
  const auto window = [](std::int64_t iat, std::int64_t exp) {
    return [iat, exp](ordered_json& c) {
      c["iat"] = iat;
      c["exp"] = exp;
    };
  };
  // The skew is 300 seconds: at time 100 an iat of 400 passes and 401 does not. A grant is already
  // expired when exp equals now, and its lifetime may be at most 7,776,000 seconds, which is 90
  // days. Near the top of the range, now plus the skew would overflow, so the sum has to stop at
  // the maximum. Values of the wrong type or shape give FORMAT, and readable values that do not
  // match give REJECTED.
  const Case cases[] = {
      {"issued within the skew", window(400, 900), 100, std::nullopt},
      {"issued beyond the skew", window(401, 900), 100, REJECTED},
      {"expires now", window(0, 100), 100, REJECTED},
      {"longest lifetime", window(0, 7'776'000), 100, std::nullopt},
      {"lifetime one second too long", window(0, 7'776'001), 100, REJECTED},
      {"negative issue time", window(-1, 900), 100, REJECTED},
      {"expires when issued", window(500, 500), 100, REJECTED},
      {"skew saturates", window(MAX - 100, MAX), MAX - 10, std::nullopt},
      {"negative security version", set("security_version", -1), NOW, REJECTED},
      {"other issuer", set("iss", "https://evil.example"), NOW, REJECTED},
      {"issuer with a trailing slash", set("iss", "https://quarn.example/"), NOW, REJECTED},
      {"issuer over http", set("iss", "http://quarn.example"), NOW, REJECTED},
      {"second issuer", set("iss", "https://share.quarn.example"), NOW, std::nullopt},
      {"legacy audience", set("aud", "tolvek-osu-desktop"), NOW, std::nullopt},
      {"other audience", set("aud", "Quarn"), NOW, REJECTED},
      {"other account", set("sub", "acct-2"), NOW, REJECTED},
      {"other device", set("device_id", "DEV-1"), NOW, REJECTED},
      {"no scopes", set("scopes", ordered_json::array()), NOW, REJECTED},
      {"scope in other case", set("scopes", {"Local:maps"}), NOW, REJECTED},
      {"unknown scope", set("scopes", {"local:maps", "admin:all"}), NOW, REJECTED},
      {"every scope, repeated",
       set("scopes", {"local:maps", "local:skins", "cached:browse", "offline:queue",
                      "cached:reimport", "local:maps"}),
       NOW, std::nullopt},
      {"audience as a list", set("aud", {"quarn"}), NOW, FORMAT},
      {"issue time as text", set("iat", "1000"), NOW, FORMAT},
      {"issue time with a fraction", set("iat", 1000.5), NOW, FORMAT},
      {"expiry above the signed range", set("exp", 9223372036854775808ULL), NOW, FORMAT},
      {"scope that is not text", set("scopes", {1}), NOW, FORMAT},
      {"missing security version", [](ordered_json& c) { c.erase("security_version"); }, NOW,
       FORMAT},
      {"extra member", set("nbf", 0), NOW, FORMAT},
      {"array form", [](ordered_json& c) { c = as_array(c); }, NOW, std::nullopt},
      {"short array form",
       [](ordered_json& c) {
         // This is the last member, so removing it leaves seven values in their right positions
         // and tests only the missing one.
         c.erase("security_version");
         c = as_array(c);
       },
       NOW, FORMAT},
  };
  for (const auto& c : cases) {
    // Starts from fresh claims each time, so one case's change cannot carry over into the next.
    // The token is signed after the change and its signature is always good.
    ordered_json claims = base_claims();
    c.change(claims);
    auto result = verify(token(base_header(), claims), c.now);
    if (!c.expected) {
      EXPECT_TRUE(result) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
    }
  }

  // Written as text because ordered_json holds a key only once. Both sub values are the same and
  // correct, so it is the repetition that is refused, not a conflict between them.
  const std::string repeated =
      R"({"iss":"https://quarn.example","aud":"quarn","sub":"acct-1","sub":"acct-1",)"
      R"("device_id":"dev-1","iat":1000,"exp":2000,"scopes":["local:maps"],"security_version":0})";
  auto result = verify(token_from_text(base_header().dump(), repeated));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), FORMAT);
}

// The texts depend only on the kind of error, so they carry nothing from the grant itself.
TEST(OfflineGrantErrors, ArePresentedAsFixedTexts) {
  EXPECT_EQ(message(VerifyError::invalid_format), "invalid grant format");
  EXPECT_EQ(message(VerifyError::invalid_signature_or_key), "invalid grant signature or key");
  EXPECT_EQ(message(VerifyError::claims_rejected), "grant claims rejected");
}

TEST(OfflineGrantIssuers, AreThreeHttpsOriginsWithoutPath) {
  for (std::string_view issuer : ACCEPTED_ISSUERS) {
    EXPECT_TRUE(issuer.starts_with("https://")) << issuer;
    EXPECT_EQ(issuer.find('/', 8), std::string_view::npos) << issuer;
  }
}

}  // namespace
}  // namespace quarn
