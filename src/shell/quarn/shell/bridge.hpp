// The command bridge's framing, apart from the web view: the page posts {cmd, args}; every
// answer is an envelope {"ok":true,"value":…} or {"ok":false,"error":"…"}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/app/command_table.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"

namespace quarn::shell {

struct BridgeCall {
  std::string cmd;
  json args;  // always an object
};

Result<BridgeCall> parse_bridge_call(std::string_view message_json);

ordered_json envelope(const Result<ordered_json>& outcome);
// The envelope's text, written around the value without copying it into an envelope first:
// a reply may hold a whole list of 100,000 rows. A written answer goes in as it stands.
std::string envelope_text(const app::Answer& answer);

// A reply longer than one part goes to the page in parts: handing a string of tens of megabytes
// across the window's processes in one piece holds both of them up for half a second. The page
// is answered with a notice, {"ok":true,"parts":{"id":"…","count":N}}, and asks for each part
// with the message {cmd: "reply:part", args: {id, index}}, which is answered with the part's text.
inline constexpr std::size_t REPLY_PART_SIZE = std::size_t{2} << 20;
inline constexpr std::string_view REPLY_PART_COMMAND = "reply:part";

// Cuts `text` into parts of at most `size` bytes (at least 4), never inside a UTF-8 sequence:
// each part becomes a string of the page on its own.
std::vector<std::string_view> cut_into_parts(std::string_view text, std::size_t size);

struct ReplyPart {
  std::shared_ptr<const std::string> owner;  // keeps `text` alive
  std::string_view text;
};

// The long replies of one page waiting to be taken, on the toolkit's thread only. A reply is
// dropped when its last part has been taken, or when too many newer ones wait (a page that went
// away mid-way never comes back for its parts).
class LongReplies {
 public:
  explicit LongReplies(std::size_t part_size = REPLY_PART_SIZE, std::size_t kept = 4)
      : part_size_(part_size), kept_(kept) {}

  // What the page is handed for this envelope text: the text itself when it fits one part,
  // else the notice of its parts.
  std::string hand_over(std::string envelope);
  Result<ReplyPart> part(std::string_view id, std::uint64_t index);
  std::size_t waiting() const { return replies_.size(); }

 private:
  struct Waiting {
    std::string id;
    std::shared_ptr<const std::string> text;
    std::vector<std::string_view> parts;
    std::vector<bool> taken;
    std::size_t left;
  };
  std::size_t part_size_;
  std::size_t kept_;
  std::uint64_t next_id_ = 1;
  std::deque<Waiting> replies_;
};

// Whether a page address belongs to the application's own origin.
bool is_own_page(std::string_view uri);

// Shell commands are addressed as "plugin:{service}|{command}".
bool is_shell_command(std::string_view cmd);

}  // namespace quarn::shell
