/*
 * Turns URL text into a Url and back, much as browsers read addresses. parse() takes the text
 * apart in order: scheme, then fragment and query from the end, then the authority, leaving the
 * path. These cuts narrow string views over one cleaned local copy, and the stored fields are
 * normalized at once, so href() and origin() only join strings. Hosts of special schemes go
 * through parse_host(), which chooses between IPv6, IPv4 and a plain name. join() builds a full
 * text from a parsed base and runs it through parse() again.
 */
#include "quarn/common/url.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace quarn::url {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// Setting bit 0x20 folds an ASCII capital onto its small letter, so one range test covers both
// cases.
bool is_hex(char c) {
  return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
// The caller must have checked is_hex() first, since another byte gives a meaningless number. For
// 'F' the fold gives 'f', and 'f' - 'a' + 10 is 15.
int hex_value(char c) {
  return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" is special yet has no default port, so it has to be named apart from the port table.
bool is_special(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

// A "%" without two hex digits after it stays as it is, so decoding cannot fail: "%41%zz" becomes
// "A%zz". The result is not decoded again: "%2541" gives "%41".
std::string percent_decode(std::string_view input) {
  std::string out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) << 4 | hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

// Each set lists the bytes that one part of a URL must escape. "%" is in none of them, so escapes
// already in the input are kept and not escaped twice.
enum class EncodeSet { fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;  // C0 controls, DEL and every non-ASCII byte
  auto any = [c](std::string_view chars) {
    return chars.find(static_cast<char>(c)) != std::string_view::npos;
  };
  switch (set) {
    case EncodeSet::fragment:
      return any(" \"<>`");
    case EncodeSet::query:
      return any(" \"#<>");
    case EncodeSet::special_query:
      return any(" \"#<>'");
    case EncodeSet::path:
      return any(" \"#<>?`{}");
    // Escaping ":" and "@" here lets href() use them as separators around the user name and
    // password without ambiguity.
    case EncodeSet::userinfo:
      return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

std::string percent_encode(std::string_view input, EncodeSet set) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: 0xC3 >> 4 is 12 and picks "C", where a signed char could give a
  // negative index. The bytes C3 A9 become "%C3%A9".
  for (unsigned char c : input) {
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal. None when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" can be empty at this point, and it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping after each digit keeps a long number from wrapping around 64 bits into a small one.
    // The cap is near 2^40, above the largest limit in parse_ipv4(), 2^32, so a clamped part is
    // still refused.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // far beyond any valid part
  }
  return value;
}

// Returns at least one part, which lets callers use back() unchecked: "" gives one empty part,
// "a." gives "a" and "". The parts are views into text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    parts.push_back(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Whether the host is to be read as IPv4: its last label (after one trailing dot) is a number.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits alone decide, even where ipv4_number() refuses them. "09" is not octal, but "a.09" must
  // reach parse_ipv4() and fail there instead of passing as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("IPv4 address has too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("IPv4 address part is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("IPv4 address part out of range");
  }
  // With n parts, the last one fills the 5 - n bytes that remain. "127.1" has two parts, so the
  // limit is 2^24; 127 is shifted by 24 and added to 1, giving 127.0.0.1.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("IPv4 address out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(address >> 24 & 255),
                static_cast<unsigned>(address >> 16 & 255),
                static_cast<unsigned>(address >> 8 & 255), static_cast<unsigned>(address & 255));
  return std::string(text);
}

// Takes the text between the brackets and returns the shortened form with brackets. The pieces are
// filled from the left, those after "::" are then moved to the end, and the result is written from
// the full eight.
Result<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  // Past the end this yields NUL, which is no colon, dot or digit, so the checks below need no
  // bounds test.
  auto at = [&](std::size_t k) -> char { return k < input.size() ? input[k] : '\0'; };
  if (at(i) == ':') {
    if (at(i + 1) != ':') return fail("IPv6 address starts with one colon");
    i += 2;
    // The piece stepped over stays zero, so "::" stands for at least one zero piece. compress is
    // the index of the piece after it.
    compress = ++piece;
  }
  while (i < input.size()) {
    if (piece == 8) return fail("IPv6 address has too many pieces");
    if (at(i) == ':') {
      if (compress) return fail("IPv6 address compresses twice");
      ++i;
      // The first colon of a "::" was consumed with the piece before it, so a colon here is the
      // second one.
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(i))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0) return fail("IPv6 address has an empty IPv4 part");
      // These digits were read as hexadecimal, but the dot shows they are decimal, so they are
      // read again. The IPv4 part fills two pieces, so at most six may come before it.
      i -= length;
      if (piece > 6) return fail("IPv6 address has no room for IPv4");
      int numbers_seen = 0;
      while (i < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(i) == '.' && numbers_seen < 4) {
            ++i;
          } else {
            return fail("IPv6 address has a bad IPv4 part");
          }
        }
        if (!is_digit(at(i))) return fail("IPv6 address has a bad IPv4 part");
        while (is_digit(at(i))) {
          int number = at(i) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return fail("IPv6 address has a leading zero in IPv4");
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return fail("IPv6 address has an IPv4 part above 255");
          ++i;
        }
        // Two decimal parts share a piece, the first in the high byte: 192.168 becomes 192 * 256 +
        // 168, which is 0xc0a8.
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail("IPv6 address has a short IPv4 part");
      break;
    }
    if (at(i) == ':') {
      ++i;
      if (i >= input.size()) return fail("IPv6 address ends with a colon");
    } else if (i < input.size()) {
      return fail("IPv6 address holds a bad character");
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // The pieces after "::" go to the end, last one first. For "1::2" compress is 2 and piece is
    // 3, so a single swap moves the 2 from index 2 to index 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail("IPv6 address is too short");
  }
  // Serialize with the first longest run of two or more zero pieces compressed.
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t s = 0; s < 8;) {
    if (pieces[s] != 0) {
      ++s;
      continue;
    }
    std::size_t e = s;
    while (e < 8 && pieces[e] == 0) ++e;
    // The strict comparison keeps the first of equal runs. As best_length starts at 1, a lone zero
    // piece never qualifies, and best_start then stays 8, which no index matches.
    if (e - s > best_length) {
      best_start = s;
      best_length = e - s;
    }
    s = e;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t k = 0; k < 8; ++k) {
    if (ignore0 && pieces[k] == 0) continue;
    ignore0 = false;
    if (k == best_start) {
      // The piece before has already written one colon, so one more completes "::". At index 0
      // nothing was written and both are needed.
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", pieces[k]);
    out += hex;
    if (k != 7) out += ':';
  }
  out += ']';
  return out;
}

bool forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// Splits "a/b/./../c" into segments with the dot segments applied, as a browser does.
void push_segments(std::vector<std::string>& segments, std::string_view path, bool special) {
  std::size_t start = 0;
  // The "<=" lets the empty text after a final slash count as a segment: "a/" gives "a" and "",
  // which keeps the slash.
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !(path[end] == '/' || (special && path[end] == '\\'))) ++end;
    std::string segment(path.substr(start, end - start));
    std::string folded;
    for (char c : segment) folded.push_back(lower(c));
    const bool last = end >= path.size();
    if (folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e") {
      // At the root there is nothing to remove, so an extra ".." is dropped.
      if (!segments.empty()) segments.pop_back();
      // A closing ".." names a folder, so an empty segment keeps the final slash: "a/b/.." gives
      // "a" and "", written as "/a/".
      if (last) segments.emplace_back();
    } else if (folded == "." || folded == "%2e") {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, EncodeSet::path));
    }
    if (last) break;
    start = end + 1;
  }
}

}  // namespace

// Decoding comes before the checks, so an escaped delimiter is judged as the real character:
// "a%2Fb" is refused for its "/". A "%" left after decoding is refused too.
Result<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return fail("IPv6 address is not closed");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string decoded = percent_decode(input);
  std::string domain;
  for (char c : decoded) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail("host needs IDNA");
    domain.push_back(lower(c));
  }
  if (domain.empty()) return fail("empty host");
  for (unsigned char c : domain) {
    if (forbidden_domain_byte(c)) return fail("host holds a forbidden character");
  }
  // A host ending in a number is never kept as a name: it becomes a dotted IPv4 address or an
  // error.
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

Result<Url> parse(std::string_view text) {
  // Leading and trailing controls and spaces go; tabs and line breaks anywhere go.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  Url url;
  std::size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(input[0])) return fail("no scheme");
  for (std::size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return fail("no scheme");
    url.scheme.push_back(lower(c));
  }
  // The views from here on point into input, so input must not change below. The Url fields
  // receive their own strings.
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = is_special(url.scheme);

  // The fragment and the query come off the end first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment has to go before the query, because a "?" after "#" belongs to the fragment:
    // "a#b?c" has no query.
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::fragment);
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1),
                               special ? EncodeSet::special_query : EncodeSet::query);
    rest = rest.substr(0, question);
  }

  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    // The last "@" divides user info from host: in "a@b@host" the user name is "a@b", stored as
    // "a%40b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto split = userinfo.find(':');
      url.username = percent_encode(userinfo.substr(0, split), EncodeSet::userinfo);
      if (split != std::string_view::npos) {
        url.password = percent_encode(userinfo.substr(split + 1), EncodeSet::userinfo);
      }
    }
    // The port starts at the last ":" outside an IPv6 literal.
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    auto bracket = authority.rfind(']');
    auto port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos &&
        (bracket == std::string_view::npos || port_colon > bracket)) {
      host_text = authority.substr(0, port_colon);
      port_text = authority.substr(port_colon + 1);
    }
    if (port_text && !port_text->empty()) {
      std::uint32_t port = 0;
      for (char c : *port_text) {
        if (!is_digit(c)) return fail("port is not a number");
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit stops the loop long before the 32-bit number could overflow.
        if (port > 65535) return fail("port out of range");
      }
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
    if (special) {
      if (host_text.empty()) {
        if (url.scheme != "file") return fail("empty host");
        url.host = "";
      } else {
        QUARN_TRY(url.host, parse_host(host_text));
      }
    } else {
      for (unsigned char c : host_text) {
        if (c < 0x20 || std::string_view(" #/<>?@[\\]^|").find(static_cast<char>(c)) !=
                            std::string_view::npos) {
          if (!(host_text.starts_with('[') && host_text.ends_with(']'))) {
            return fail("host holds a forbidden character");
          }
        }
      }
      // Unlike special hosts, this one is not decoded, lower-cased or read as an IPv4 number.
      url.host = percent_encode(host_text, EncodeSet::fragment);
    }
  }

  if (special) {
    std::vector<std::string> segments;
    // rest is empty or starts with the slash that ended the authority. That slash is dropped here
    // and put back as the leading "/" of the path.
    if (!rest.empty()) push_segments(segments, rest.substr(1), true);
    url.path = "/";
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) url.path += '/';
      url.path += segments[i];
    }
  } else {
    url.path = percent_encode(rest, EncodeSet::path);
  }
  return url;
}

// Leaves out the user name and password, and shows a port only when parse() found one that is not
// the default.
std::string Url::origin() const {
  std::string out = scheme + "://" + host.value_or("");
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A password without a user name still needs the "@". An empty password is written as if it
    // were not set.
    if (!username.empty() || (password && !password->empty())) {
      out += username;
      if (password && !password->empty()) out += ":" + *password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// With the base path "/a/b", "../c" becomes "/a/../c", which parse() reduces to "/c". The base's
// query, fragment, user name and password are not carried over.
Result<Url> join(const Url& base, std::string_view relative) {
  if (!base.host) return fail("base has no host");
  std::string authority = base.origin();
  if (relative.starts_with('/')) return parse(authority + std::string(relative));
  std::string directory = base.path.substr(0, base.path.rfind('/') + 1);
  return parse(authority + directory + std::string(relative));
}

// Keeps the order of the pairs. A space becomes "+", so a real plus sign has to be escaped: "a
// b+c" gives "a+b%2Bc".
std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&out](std::string_view text) {
    for (unsigned char c : text) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (alnum || c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 15]);
      }
    }
  };
  for (const auto& [name, value] : pairs) {
    // After the first pair out holds at least its "=", so this test works even when name and value
    // are both empty.
    if (!out.empty()) out.push_back('&');
    encode(name);
    out.push_back('=');
    encode(value);
  }
  return out;
}

}  // namespace quarn::url
