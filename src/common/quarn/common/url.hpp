// Absolute URLs parsed the way a browser parses them (the WHATWG URL rules), so that the
// program judges a host exactly as the page and the service would: percent-decoded hosts, every
// IPv4 number form ("127.1", "0x7f.0.0.1", "2130706433") and compressed IPv6. Written here
// because no packaged C++ library follows those rules. Hosts that need IDNA (non-ASCII) are
// refused rather than converted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/common/result.hpp"

namespace quarn::url {

struct Url {
  std::string scheme;                     // lower case, without ":"
  std::string username{};                 // percent-encoded as written
  std::optional<std::string> password{};  // present whenever the user info held a ":"
  std::optional<std::string> host{};      // serialized: lower-case domain, dotted IPv4, "[v6]"
  std::optional<std::uint16_t> port{};    // none when absent or the scheme's default
  std::string path{};                     // serialized; "/" at least for http and https
  std::optional<std::string> query{};     // without "?", present even when empty
  std::optional<std::string> fragment{};  // without "#", present even when empty

  // "scheme://user:pass@host:port/path?query#fragment" with the parts that are present.
  std::string href() const;
  // "scheme://host[:port]".
  std::string origin() const;
};

// Parses an absolute URL; fails with a short description of the fault.
Result<Url> parse(std::string_view text);

// Resolves a relative reference made of a path (with or without a leading "/") and an optional
// query against a URL with a host, as a browser would.
Result<Url> join(const Url& base, std::string_view relative);

// Name-value pairs as application/x-www-form-urlencoded, in the given order: a space becomes
// "+", and every byte but ASCII letters, digits and "*-._" is percent-encoded.
std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

// Parses a host as a browser does for http and https (percent-decoding, IPv4 number forms,
// IPv6) and gives its serialized form.
Result<std::string> parse_host(std::string_view input);

}  // namespace quarn::url
