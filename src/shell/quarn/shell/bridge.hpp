// The command bridge's framing, apart from the web view: the page posts {cmd, args}; every
// answer is an envelope {"ok":true,"value":…} or {"ok":false,"error":"…"}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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
// is answered with a notice, {"ok":true,"parts":{"id":"…"}}, and asks for the parts in order, a
// few ahead, with the message {cmd: "reply:part", args: {id, index}}; each is answered with the
// part's text, and the empty text follows the last part. A reply that is still being written
// is handed over the same way, each part as soon as it is written.
inline constexpr std::size_t REPLY_PART_SIZE = std::size_t{2} << 20;
inline constexpr std::string_view REPLY_PART_COMMAND = "reply:part";

// Cuts `text` into parts of at most `size` bytes (at least 4), never inside a UTF-8 sequence:
// each part becomes a string of the page on its own.
std::vector<std::string_view> cut_into_parts(std::string_view text, std::size_t size);
// Takes the whole parts of at most `size` bytes off the front of `text`, which keeps the rest
// (less than a part, or the tail of a sequence still being written).
std::vector<std::string> take_whole_parts(std::string& text, std::size_t size);

// The notice of the parts of reply `id`.
std::string parts_notice(std::uint64_t id);
// A new reply id, unique in the process.
std::uint64_t next_reply_id();

// The long replies of one page waiting to be taken, on the toolkit's thread only. A reply is
// dropped once its end has been asked for, or when too many newer ones wait (a page that went
// away half-way never comes back for its parts).
class LongReplies {
 public:
  // Answers one request for a part: the part's text, the empty text after the last, or why not.
  using PartAnswer = std::function<void(Result<std::string_view>)>;

  explicit LongReplies(std::size_t part_size = REPLY_PART_SIZE, std::size_t kept = 4)
      : part_size_(part_size), kept_(kept) {}
  LongReplies(const LongReplies&) = delete;
  LongReplies& operator=(const LongReplies&) = delete;
  ~LongReplies();

  std::size_t part_size() const { return part_size_; }

  // What the page is handed for this envelope text: the text itself when it fits one part,
  // else the notice of its parts.
  std::string hand_over(std::string envelope);
  // A reply whose parts are still being written: they follow with add(), then end().
  void open(std::uint64_t id);
  void add(std::uint64_t id, std::string part);
  // Ends the reply: after its last part, or with the failure that stopped its writing.
  void end(std::uint64_t id, Status outcome);

  // Each part may be asked for once; a part not yet written is answered once it is.
  void ask(std::string_view id, std::uint64_t index, PartAnswer answer);
  std::size_t waiting() const { return replies_.size(); }

 private:
  struct Waiting {
    std::uint64_t id;
    std::vector<std::string> parts;
    std::vector<bool> taken;
    bool ended = false;
    Status outcome;
    // Asked for before they were written, by index.
    std::vector<std::pair<std::uint64_t, PartAnswer>> asked;
  };
  Waiting* find(std::uint64_t id);
  void keep_newest();
  // Answers whatever asked requests can now be answered; true when the reply is done with.
  static bool serve(Waiting& w);

  std::size_t part_size_;
  std::size_t kept_;
  std::deque<Waiting> replies_;
};

// Whether a page address belongs to the application's own origin.
bool is_own_page(std::string_view uri);

// Shell commands are addressed as "plugin:{service}|{command}".
bool is_shell_command(std::string_view cmd);

}  // namespace quarn::shell
