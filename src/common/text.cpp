/*
 * Checks, repairs, cuts, trims and compares text held as bytes, reading it as UTF-8 where
 * characters matter. Validation, lossy decoding and trimming share the same small helpers, which
 * classify a lead byte and count the bytes that rightly follow it. Case handling touches ASCII
 * letters only and ignores the locale. Functions that return a view point into the caller's bytes,
 * which must outlive it.
 */
#include "quarn/common/text.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>

namespace quarn::text {
namespace {

// What a lead byte asks of the bytes after it: how many follow, and the range of the first one
// (every later one lies in 0x80..0xBF).
struct LeadByte {
  std::size_t need;
  unsigned char lo;
  unsigned char hi;
};

// The narrowed ranges shut out what UTF-8 forbids: after 0xE0 and 0xF0 overlong forms, after 0xED
// surrogates, after 0xF4 values above U+10FFFF. 0xC0, 0xC1 and bytes from 0xF5 up can begin
// nothing valid.
std::optional<LeadByte> lead_byte(unsigned char b0) {
  if (b0 >= 0xC2 && b0 <= 0xDF) return LeadByte{1, 0x80, 0xBF};
  if (b0 == 0xE0) return LeadByte{2, 0xA0, 0xBF};
  if (b0 >= 0xE1 && b0 <= 0xEC) return LeadByte{2, 0x80, 0xBF};
  if (b0 == 0xED) return LeadByte{2, 0x80, 0x9F};
  if (b0 >= 0xEE && b0 <= 0xEF) return LeadByte{2, 0x80, 0xBF};
  if (b0 == 0xF0) return LeadByte{3, 0x90, 0xBF};
  if (b0 >= 0xF1 && b0 <= 0xF3) return LeadByte{3, 0x80, 0xBF};
  if (b0 == 0xF4) return LeadByte{3, 0x80, 0x8F};
  return std::nullopt;
}

// How many of the bytes after the lead at s[i] rightly continue its sequence.
std::size_t continuation_run(std::string_view s, std::size_t i, const LeadByte& lead) {
  std::size_t k = 1;
  // Stops at the end of the text too, so a sequence cut short gives a run smaller than need.
  for (; k <= lead.need && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lead.lo : 0x80) || b > (k == 1 ? lead.hi : 0xBF)) break;
  }
  return k - 1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  const auto lead = lead_byte(b0);
  if (!lead || continuation_run(s, i, *lead) != lead->need) return 0;
  return lead->need + 1;
}

// How many bytes of an invalid sequence form one maximal subpart (at least 1).
std::size_t invalid_subpart_length(std::string_view s, std::size_t i) {
  // For E2 82 41 the lead wants two bytes and only 82 fits, so the subpart is 2 long and 41 is
  // read afresh. A stray 80 counts as 1, which keeps the decoder moving.
  const auto lead = lead_byte(static_cast<unsigned char>(s[i]));
  return lead ? 1 + continuation_run(s, i, *lead) : 1;
}

// The character of the valid sequence of n bytes at s[i].
char32_t code_point(std::string_view s, std::size_t i, std::size_t n) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The shift masks off the length bits of the lead. For C3 A9, n is 2 and the mask 0x1F, leaving
  // 3; then 3 << 6 | 0x29 is 0xE9.
  char32_t c = n == 1 ? b0 : b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Eight ASCII bytes at a time: library files are mostly ASCII and are checked line by line.
    if (i + 8 <= bytes.size()) {
      std::uint64_t word;
      // memcpy may read from any alignment, and the mask tests the top bit of each byte, so byte
      // order does not matter.
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t n = valid_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: one bad byte grows to the three of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = valid_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_subpart_length(bytes, i);
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view truncate_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The byte at cut is the first one dropped; if it continues a character, the cut moves back to
  // that character's lead. For 61 C3 A9 and a limit of 2, cut goes from 2 to 1 and only 61 stays.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Bytes other than ASCII letters must match exactly, so accented letters differ by case.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
  // The size is compared first, as the subtraction below would wrap for a suffix longer than the
  // text.
  return text.size() >= suffix.size() &&
         ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = valid_sequence_length(text, 0);
    // An invalid byte is no space, so trimming stops there and leaves it in place.
    if (n == 0 || !is_unicode_space(code_point(text, 0, n))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Finds the start of the last character by stepping back over at most three continuation
    // bytes.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::size_t n = valid_sequence_length(text, start);
    // The sequence must fill the tail exactly. For 20 80, start reaches 0 but the valid length is
    // 1 against a tail of 2, so nothing is trimmed.
    if (n != text.size() - start || !is_unicode_space(code_point(text, start, n))) break;
    text.remove_suffix(n);
  }
  return text;
}

bool is_blank(std::string_view text) {
  return trim(text).empty();
}

// Removes these six characters only; a no-break space stays, unlike with trim.
std::string_view trim_ascii(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view strip_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

std::string hex_lower(const unsigned char* data, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high half comes first: 0x2F becomes "2f".
    out[2 * i] = DIGITS[data[i] >> 4];
    out[2 * i + 1] = DIGITS[data[i] & 0x0F];
  }
  return out;
}

// Empty text passes, so a caller that needs digits must check the length as well.
bool is_hex(std::string_view text) {
  for (char c : text) {
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace quarn::text
