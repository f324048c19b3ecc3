// The offline grant verifier under fuzzing. Each input is tried as a token as it stands, and
// also as a header and claims text (split at the first newline) that the target signs with its
// own key, so that the claim checks behind the signature are reached too. A grant is accepted
// only for the expected account and device, with known scopes, and segments decode only in
// their one canonical form.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "quarn/app/offline_grant.hpp"

namespace {

using namespace quarn::offline_grant;

constexpr std::int64_t NOW = 1'700'000'000;

// A fixed key made for this target only.
constexpr unsigned char PRIVATE_KEY[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                           12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                           23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

struct Signer {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, PRIVATE_KEY, sizeof PRIVATE_KEY),
      &EVP_PKEY_free};
  TrustedKeys keys;

  Signer() {
    PublicKey pub{};
    std::size_t size = pub.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &size) != 1) std::abort();
    keys.emplace("k1", pub);
  }

  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      std::abort();
    }
    return signature;
  }
};

void check(const std::expected<Claims, VerifyError>& claims) {
  if (!claims) return;
  if (claims->sub != "acct-1" || claims->device_id != "dev-1") std::abort();
  for (const auto& scope : claims->scopes) {
    if (std::find(ALLOWED_SCOPES.begin(), ALLOWED_SCOPES.end(), scope) == ALLOWED_SCOPES.end()) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer SIGNER;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(verify_offline_grant(text, SIGNER.keys, "acct-1", "dev-1", NOW));

  if (const auto decoded = decode_segment(text, MAX_TOKEN_BYTES)) {
    if (encode_segment(*decoded) != text) std::abort();
  }

  const std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string input =
      encode_segment(text.substr(0, newline)) + "." + encode_segment(text.substr(newline + 1));
  check(verify_offline_grant(input + "." + encode_segment(SIGNER.sign(input)), SIGNER.keys,
                             "acct-1", "dev-1", NOW));
  return 0;
}
