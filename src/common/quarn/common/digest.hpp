// SHA-256, MD5 and version-4 UUIDs over OpenSSL.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/result.hpp"

namespace quarn::digest {

// The digests the program computes.
enum class Kind { sha256, md5 };

// An incremental digest of one kind; finish() gives its lower-case hexadecimal digits (64 for
// SHA-256, 32 for MD5).
template <Kind K>
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

extern template class Hasher<Kind::sha256>;
extern template class Hasher<Kind::md5>;

using Sha256 = Hasher<Kind::sha256>;
using Md5 = Hasher<Kind::md5>;

std::string sha256_hex(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

// The MD5 of each string, in the same order, with the digits md5_hex gives for each alone. A
// cold scan hashes every .osu file of a library: one digest at a time is bound by the length of
// MD5's chain of dependent steps, while sixteen (or, without the widest registers, eight)
// independent strings fill the vector units.
std::vector<std::string> md5_hex_each(const std::vector<std::string_view>& messages);

// Reads the next bytes of a message into `into`: how many, 0 at its end, or nothing when the
// message cannot be read, which leaves its digest empty.
using ReadInto =
    std::function<std::optional<std::size_t>(std::size_t message, std::span<char> into)>;

// md5_hex_each over `count` messages that are read as they are hashed, a small chunk at a time
// into one buffer per lane: the bytes are hashed while they are still in the cache, and no
// message is ever held whole. `room` holds the lanes' buffers; a caller hashing batch after
// batch hands it in again.
std::vector<std::string> md5_hex_each_read(std::size_t count, const ReadInto& read,
                                           std::string& room);

namespace detail {
// The numbers of lanes this processor can hash at once, widest first; the last, 1, is one
// message at a time. md5_hex_each_read takes the first.
const std::vector<std::size_t>& md5_lane_widths();
// md5_hex_each_read at one of those widths.
std::vector<std::string> md5_hex_each_read(std::size_t width, std::size_t count,
                                           const ReadInto& read, std::string& room);
}  // namespace detail

// Digest of a whole file, read in chunks; the stop token is checked between chunks.
Result<std::string> sha256_file(const std::filesystem::path& path, std::stop_token stop = {});
Result<std::string> md5_file(const std::filesystem::path& path, std::stop_token stop = {});

// Whether the text is a SHA-256 digest: 64 hexadecimal digits, in either case.
bool is_sha256_hex(std::string_view text);

// Standard Base64 (RFC 4648, "+" and "/", with "=" padding).
std::string base64(std::string_view bytes);

// The bytes of a hexadecimal text of even length (either case); none for anything else.
std::optional<std::string> hex_decode(std::string_view hex);

// Cryptographically random bytes from the system's source.
Result<std::string> random_bytes(std::size_t count);

}  // namespace quarn::digest

namespace quarn::uuid {

// A new random version-4 UUID, hyphenated lower case.
Result<std::string> new_v4();
// The same as 32 lower-case hexadecimal digits without hyphens.
Result<std::string> new_v4_simple();

// Reads a UUID in any standard text form (hyphenated or simple, braced, "urn:uuid:", any
// case) and gives the hyphenated lower-case form.
Result<std::string> parse(std::string_view text);

// Whether the text is a UUID in the hyphenated form (any case).
bool is_hyphenated(std::string_view text);

// Whether the text is a UUID in one of its written forms, hexadecimal digits in either case:
// bare, hyphenated 8-4-4-4-12, that grouping in braces, or behind "urn:uuid:" (lower case).
bool is_any_form(std::string_view text);

}  // namespace quarn::uuid
