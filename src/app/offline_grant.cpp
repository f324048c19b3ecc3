/*
 * Checks a signed offline grant, a text of three dot-separated base64url segments, and returns its
 * claims only when every check passes. verify_offline_grant bounds and splits the text, decodes
 * the segments, uses the header to pick one of the caller's keys, checks the signature, and only
 * then parses the payload and compares its claims with the expected account, device and time. Both
 * JSON records are read through one reader that takes an object or an array. Nothing is kept
 * between calls; keys and the current time come from the caller.
 */
#include "quarn/app/offline_grant.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include <openssl/evp.h>

#include "quarn/common/json.hpp"

namespace quarn::offline_grant {
namespace {

using Unexpected = std::unexpected<VerifyError>;

// A character's position is its 6-bit value, and sextet must stay the exact inverse: '-' stands at
// 62 and decodes to 62. If the two drift apart, the re-encoding check in decode_segment refuses
// the affected text.
constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Signed overflow is undefined, so a sum out of range is clamped. Adding can only overflow upwards
// when b is positive, so the sign of b picks the limit.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A record is read from an object with exactly its members (none repeated, none other) or
// from an array holding their values in declaration order.
class FieldSource {
 public:
  // member_count matters only for an array, whose length is settled here; for an object, finish()
  // does the closing check. It must equal the number of reads the caller makes, since next()
  // indexes the array without a bounds check.
  static Result<FieldSource> open(const json& value, std::size_t member_count) {
    if (value.is_array()) {
      if (value.size() != member_count) {
        return fail("invalid length " + std::to_string(value.size()));
      }
      return FieldSource(&value, std::nullopt);
    }
    QUARN_TRY(auto reader, json_read::ObjectReader::open(value, json_read::Unknown::refuse));
    return FieldSource(&value, std::move(reader));
  }

  // In array form the key is ignored and each call takes the following element, so the order of
  // the caller's reads is the array's layout.
  Result<const json*> next(std::string_view key) {
    if (!reader_) return &(*array_)[index_++];
    return reader_->required(key);
  }
  Result<std::string> string(std::string_view key) {
    QUARN_TRY(const json* v, next(key));
    return json_read::as_string(*v);
  }
  Result<std::int64_t> i64(std::string_view key) {
    QUARN_TRY(const json* v, next(key));
    return json_read::as_i64(*v);
  }
  Result<std::vector<std::string>> strings(std::string_view key) {
    QUARN_TRY(const json* v, next(key));
    return json_read::as_string_list(*v);
  }
  Status finish() const { return reader_ ? reader_->finish() : ok(); }

 private:
  FieldSource(const json* array, std::optional<json_read::ObjectReader> reader)
      : array_(array), reader_(std::move(reader)) {}
  // Not owned: the parsed JSON value must outlive this reader, which is why read_header and
  // read_claims keep it in a local declared first.
  const json* array_;
  std::size_t index_ = 0;
  std::optional<json_read::ObjectReader> reader_;
};

Result<Header> read_header(std::string_view bytes) {
  QUARN_TRY(const json value, json_read::parse_strict(bytes));
  QUARN_TRY(auto source, FieldSource::open(value, 3));
  Header h;
  QUARN_TRY(h.alg, source.string("alg"));
  QUARN_TRY(h.typ, source.string("typ"));
  QUARN_TRY(h.kid, source.string("kid"));
  QUARN_TRY_STATUS(source.finish());
  return h;
}

// These eight reads fix the array layout: iss is element 0, iat element 4 and security_version
// element 7. Reordering them changes which arrays are accepted; a new member also needs the count
// raised.
Result<Claims> read_claims(std::string_view bytes) {
  QUARN_TRY(const json value, json_read::parse_strict(bytes));
  QUARN_TRY(auto source, FieldSource::open(value, 8));
  Claims c;
  QUARN_TRY(c.iss, source.string("iss"));
  QUARN_TRY(c.aud, source.string("aud"));
  QUARN_TRY(c.sub, source.string("sub"));
  QUARN_TRY(c.device_id, source.string("device_id"));
  QUARN_TRY(c.iat, source.i64("iat"));
  QUARN_TRY(c.exp, source.i64("exp"));
  QUARN_TRY(c.scopes, source.strings("scopes"));
  QUARN_TRY(c.security_version, source.i64("security_version"));
  QUARN_TRY_STATUS(source.finish());
  return c;
}

bool verify_ed25519(const PublicKey& key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return false;
  // The digest argument is null because Ed25519 does its own hashing and takes the message in one
  // call. Setup failures return false too, so the caller sees them as a bad signature.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

bool claims_hold(const Claims& c, std::string_view account, std::string_view device,
                 std::int64_t now) {
  if (!one_of(c.iss, ACCEPTED_ISSUERS) || !one_of(c.aud, ACCEPTED_AUDIENCES)) return false;
  if (c.sub != account || c.device_id != device) return false;
  // Expiry gets no clock tolerance: with now at 1000, an exp of 1000 is refused and 1001 passes.
  // Requiring iat >= 0 and exp > iat also keeps the lifetime subtraction below positive.
  if (c.iat < 0 || c.exp <= c.iat || c.exp <= now) return false;
  // Only the issue time is given leeway, for an issuer whose clock runs ahead of this one. The
  // clamped sum keeps a now near the top of the range from wrapping.
  if (c.iat > saturating_add(now, CLOCK_SKEW_SECONDS)) return false;
  if (saturating_sub(c.exp, c.iat) > MAX_LIFETIME_SECONDS) return false;
  if (c.security_version < 0) return false;
  // all_of is true for an empty list, so a grant without scopes has to be refused separately.
  if (c.scopes.empty()) return false;
  return std::all_of(c.scopes.begin(), c.scopes.end(),
                     [](const std::string& s) { return one_of(s, ALLOWED_SCOPES); });
}

}  // namespace

std::string_view message(VerifyError error) {
  switch (error) {
    case VerifyError::invalid_format:
      return "invalid grant format";
    case VerifyError::invalid_signature_or_key:
      return "invalid grant signature or key";
    case VerifyError::claims_rejected:
      return "grant claims rejected";
  }
  return "invalid grant format";
}

std::string encode_segment(std::string_view bytes) {
  std::string out;
  // Exact unpadded length: 1 byte gives 2 characters, 2 give 3, and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // A short tail is filled with zero bits and gets no '='. The single byte 65 becomes 65 << 16,
  // whose top two sextets are 16 and 16, giving "QQ".
  if (rest == 1) {
    const unsigned v = byte(i) << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
  }
  return out;
}

std::expected<std::string, VerifyError> decode_segment(std::string_view segment,
                                                       std::size_t max_bytes) {
  const Unexpected bad(VerifyError::invalid_format);
  // A loose cap that bounds the work before decoding, as real text is about 4/3 of its bytes; the
  // exact limit is checked on the result.
  if (segment.size() > 2 * max_bytes) return bad;
  // One character left over after groups of four carries 6 bits, too few for a byte.
  if (segment.size() % 4 == 1) return bad;
  std::string out;
  out.reserve(segment.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : segment) {
    const int v = sextet(c);
    if (v < 0) return bad;
    // Old bits shift out of the unsigned buffer harmlessly, since only the low `bits` bits are
    // still pending. For "QQ" it reaches 1040 with 12 bits: 1040 >> 4 yields 65 and the four
    // leftover bits are zero. "QR" leaves a 1 there and is refused.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Leftover bits of the last character must be zero, or two texts would decode alike.
  if ((buffer & ((1U << bits) - 1)) != 0) return bad;
  if (out.size() > max_bytes) return bad;
  if (encode_segment(out) != segment) return bad;
  return out;
}

std::expected<Claims, VerifyError> verify_offline_grant(std::string_view token,
                                                        const TrustedKeys& keys,
                                                        std::string_view expected_account,
                                                        std::string_view expected_device,
                                                        std::int64_t now) {
  const Unexpected format(VerifyError::invalid_format);
  const Unexpected signature(VerifyError::invalid_signature_or_key);
  const Unexpected rejected(VerifyError::claims_rejected);

  if (token.empty() || token.size() > MAX_TOKEN_BYTES) return format;
  if (std::any_of(token.begin(), token.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 128; })) {
    return format;
  }
  if (std::count(token.begin(), token.end(), '.') != 2) return format;
  const std::size_t first = token.find('.');
  const std::size_t second = token.find('.', first + 1);
  const std::string_view segments[3] = {token.substr(0, first),
                                        token.substr(first + 1, second - first - 1),
                                        token.substr(second + 1)};
  for (std::string_view s : segments) {
    if (s.empty() || s.find('=') != std::string_view::npos) return format;
  }

  auto header_bytes = decode_segment(segments[0], MAX_HEADER_BYTES);
  if (!header_bytes) return format;
  auto payload_bytes = decode_segment(segments[1], MAX_PAYLOAD_BYTES);
  if (!payload_bytes) return format;
  auto signature_bytes = decode_segment(segments[2], SIGNATURE_BYTES);
  if (!signature_bytes) return format;
  // decode_segment only enforces an upper limit, so a shorter signature is caught here.
  if (signature_bytes->size() != SIGNATURE_BYTES) return format;

  auto header = read_header(*header_bytes);
  if (!header) return format;
  // The header does not choose the algorithm: Ed25519 is used regardless, and any other alg is
  // refused. This runs before the signature check, so claims_rejected does not imply the grant was
  // signed by a known key.
  if (header->alg != "EdDSA" || header->typ != "offline-grant+jwt" || header->kid.empty() ||
      header->kid.size() > 128) {
    return rejected;
  }
  auto key = keys.find(header->kid);
  // An unknown key id gives the same error as a signature that does not match.
  if (key == keys.end()) return signature;
  // The signing input is the two segments exactly as sent, never re-encoded.
  const std::string_view signing_input = token.substr(0, second);
  if (!verify_ed25519(key->second, signing_input, *signature_bytes)) return signature;

  // The payload is parsed only once its signature has held, so invalid_format can still be
  // returned for a correctly signed grant whose claims cannot be read.
  auto claims = read_claims(*payload_bytes);
  if (!claims) return format;
  if (!claims_hold(*claims, expected_account, expected_device, now)) return rejected;
  return std::move(*claims);
}

}  // namespace quarn::offline_grant
