/*
 * Hashes bytes and files with SHA-256 or MD5 through OpenSSL, converts base64 and hex, draws
 * random bytes, and makes and checks UUIDs. The text and file hashes all go through Hasher, which
 * is fed with update() and closed once with finish(). The UUID half draws on random_bytes() for
 * new values. Its parse() brings several spellings to one lower-case hyphenated form, while the
 * two is_ checks only answer yes or no.
 */
#include "quarn/common/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "quarn/common/files.hpp"
#include "quarn/common/text.hpp"

namespace quarn::digest {
namespace {

// Every kind other than sha256 is taken as MD5, so a new Kind needs its own case here as well as
// an instantiation below.
const EVP_MD* algorithm(Kind kind) {
  return kind == Kind::sha256 ? EVP_sha256() : EVP_md5();
}

template <Kind K>
std::string hex_of(std::string_view bytes) {
  Hasher<K> hasher;
  hasher.update(bytes);
  return hasher.finish();
}

// Reads 1 MiB at a time, so memory use does not grow with the file. A stop request is noticed
// before each read and ends with the error "cancelled", never with a partial digest.
template <Kind K>
Result<std::string> hash_file(const std::filesystem::path& path, std::stop_token stop) {
  QUARN_TRY(auto fd, files::open_read(path));
  Hasher<K> hasher;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    if (stop.stop_requested()) return fail("cancelled");
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return hasher.finish();
}

}  // namespace

// Hasher holds this through a unique_ptr, so its destructor and moves are defaulted below, where
// State is complete. A Hasher that has been moved from has no State and must not be updated or
// finished.
template <Kind K>
struct Hasher<K>::State {
  State() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, algorithm(K), nullptr); }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  EVP_MD_CTX* ctx;
};

template <Kind K>
Hasher<K>::Hasher() : state_(std::make_unique<State>()) {}
template <Kind K>
Hasher<K>::~Hasher() = default;
template <Kind K>
Hasher<K>::Hasher(Hasher&&) noexcept = default;
template <Kind K>
Hasher<K>& Hasher<K>::operator=(Hasher&&) noexcept = default;

template <Kind K>
void Hasher<K>::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(state_->ctx, data, size);
}

// Finalizing ends the OpenSSL context and nothing starts it again, so a Hasher yields one digest
// and takes no more data afterwards.
template <Kind K>
std::string Hasher<K>::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx, out, &size);
  return text::hex_lower(out, size);
}

// The member functions are defined only in this file, so other files can link against just the
// kinds instantiated here.
template class Hasher<Kind::sha256>;
template class Hasher<Kind::md5>;

std::string sha256_hex(std::string_view bytes) {
  return hex_of<Kind::sha256>(bytes);
}

std::string md5_hex(std::string_view bytes) {
  return hex_of<Kind::md5>(bytes);
}

bool is_sha256_hex(std::string_view text) {
  // 32 bytes at two digits each. This judges the form alone.
  return text.size() == 64 && text::is_hex(text);
}

std::string base64(std::string_view bytes) {
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes: 5 bytes
  // need 4 * 2 + 1 = 9. The call returns 8, without the NUL, and the resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Takes digits of either case. An odd length or any other character gives nothing, while empty
// input gives an empty string. "4a" becomes 4 << 4 | 10, the single byte 0x4A.
std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

Result<std::string> sha256_file(const std::filesystem::path& path, std::stop_token stop) {
  return hash_file<Kind::sha256>(path, stop);
}

Result<std::string> md5_file(const std::filesystem::path& path, std::stop_token stop) {
  return hash_file<Kind::md5>(path, stop);
}

Result<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // For a count of 0 the random source is not asked and the empty string is returned.
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return fail("the system's random source failed");
  }
  return out;
}

}  // namespace quarn::digest

namespace quarn::uuid {
namespace {

// Needs 32 digits, which both callers ensure, and cuts them into groups of 8, 4, 4, 4 and 12.
std::string hyphenate(std::string_view hex32) {
  std::string lower = text::ascii_lower(hex32);
  return lower.substr(0, 8) + "-" + lower.substr(8, 4) + "-" + lower.substr(12, 4) + "-" +
         lower.substr(16, 4) + "-" + lower.substr(20, 12);
}

}  // namespace

Result<std::string> new_v4_simple() {
  QUARN_TRY(auto bytes, digest::random_bytes(16));
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, binary 10. For example 0xA7 turns into 0x47 and 0xFF into 0xBF. The other 122 bits
  // stay random.
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  return text::hex_lower(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Result<std::string> new_v4() {
  QUARN_TRY(auto simple, new_v4_simple());
  return hyphenate(simple);
}

// Accepts 32 plain digits or the 36-character hyphenated form, either of them bare, in braces or
// after "urn:uuid:" in any case.
Result<std::string> parse(std::string_view text) {
  std::string_view body = text;
  if (text::starts_with_ascii_ci(body, "urn:uuid:")) {
    body.remove_prefix(9);
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
  }
  std::string hex;
  if (body.size() == 32) {
    hex = body;
  } else if (body.size() == 36) {
    for (std::size_t i = 0; i < body.size(); ++i) {
      // The hyphens follow groups of 8, 4, 4 and 4 digits, so they stand at 8, 13, 18 and 23. A
      // position in the error counts from the start of `body`, after any prefix or brace.
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place) {
        if (body[i] != '-') return fail("invalid group separator at position " + std::to_string(i));
      } else {
        hex.push_back(body[i]);
      }
    }
  } else {
    return fail("invalid length: expected 32 or 36 characters, found " +
                std::to_string(body.size()));
  }
  // Both lengths meet here, so a hyphen inside the 32-digit form is refused as well.
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (!text::is_hex(std::string_view(&hex[i], 1))) {
      return fail("invalid character: expected a hexadecimal digit");
    }
  }
  return hyphenate(hex);
}

bool is_hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !text::is_hex(text.substr(i, 1))) return false;
  }
  return true;
}

// Stricter than parse(): the prefix must be lower case, and braces or the prefix may only enclose
// the hyphenated form. In braces that makes 36 + 2 = 38 characters.
bool is_any_form(std::string_view text) {
  if (text.size() == 32) return text::is_hex(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return is_hyphenated(text.substr(1, 36));
  }
  if (text.starts_with("urn:uuid:")) return is_hyphenated(text.substr(9));
  return is_hyphenated(text);
}

}  // namespace quarn::uuid
