#include "quarn/shell/bridge.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "quarn/shell/app_config.hpp"

namespace quarn::shell {

Result<BridgeCall> parse_bridge_call(std::string_view message_json) {
  auto parsed = json_read::parse_strict(message_json);
  if (!parsed || !parsed->is_object()) return fail("The bridge message is not a JSON object");
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return fail("The bridge message names no command");
  BridgeCall call{cmd->get<std::string>(), json::object()};
  if (auto args = parsed->find("args"); args != parsed->end() && !args->is_null()) {
    if (!args->is_object()) return fail("The arguments of " + call.cmd + " are not an object");
    call.args = *args;
  }
  return call;
}

ordered_json envelope(const Result<ordered_json>& outcome) {
  ordered_json out = ordered_json::object();
  out["ok"] = outcome.has_value();
  if (outcome) {
    out["value"] = *outcome;
  } else {
    out["error"] = outcome.error();
  }
  return out;
}

namespace {

constexpr std::size_t HUGE_PAGE = 2 << 20;

void reserve_text(std::string& out, std::size_t capacity) {
  out.reserve(capacity);
  if (out.capacity() < 4 * HUGE_PAGE) return;
  // Only whole huge pages inside the buffer; a refusal leaves ordinary pages, which also work.
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data() + out.size());
  const auto end = reinterpret_cast<std::uintptr_t>(out.data() + out.capacity());
  const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t last = end & ~(HUGE_PAGE - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

std::string envelope_text(const app::Answer& answer) {
  // "ok" first, as in every envelope.
  std::string out = R"({"ok":true,"value":)";
  if (const std::string* text = answer.text()) {
    reserve_text(out, out.size() + text->size() + 1);
    out += *text;
    out += '}';
    return out;
  }
  const Result<ordered_json>& outcome = answer.held();
  if (!outcome) return to_json_text(envelope(outcome));
  if (outcome->is_array() && outcome->size() > 1) {
    // A long list is sized from its first item, and its text goes into huge pages: writing tens
    // of megabytes into fresh small pages costs more in page faults than writing the text.
    const std::size_t item = to_json_text(outcome->front()).size() + 1;
    reserve_text(out, out.size() + outcome->size() * item * 5 / 4);
  }
  append_json_text(out, *outcome);
  out += '}';
  return out;
}

std::vector<std::string_view> cut_into_parts(std::string_view text, std::size_t size) {
  size = std::max<std::size_t>(size, 4);
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    std::size_t cut = std::min(size, text.size());
    // Back off the continuation bytes of a sequence that the cut would split; a sequence is at
    // most four bytes long, so a part never comes out empty.
    if (cut < text.size()) {
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      if (cut == 0) cut = std::min(size, text.size());
    }
    parts.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return parts;
}

std::string LongReplies::hand_over(std::string envelope) {
  if (envelope.size() <= part_size_) return envelope;
  auto text = std::make_shared<const std::string>(std::move(envelope));
  Waiting waiting{std::to_string(next_id_++), text, cut_into_parts(*text, part_size_), {}, 0};
  waiting.taken.assign(waiting.parts.size(), false);
  waiting.left = waiting.parts.size();
  std::string notice = R"({"ok":true,"parts":{"id":")" + waiting.id + R"(","count":)" +
                       std::to_string(waiting.parts.size()) + "}}";
  replies_.push_back(std::move(waiting));
  while (replies_.size() > kept_) replies_.pop_front();
  return notice;
}

Result<ReplyPart> LongReplies::part(std::string_view id, std::uint64_t index) {
  auto found =
      std::find_if(replies_.begin(), replies_.end(), [&](const Waiting& w) { return w.id == id; });
  if (found == replies_.end()) return fail("The reply is no longer available");
  if (index >= found->parts.size() || found->taken[index]) {
    return fail("The reply has no part " + std::to_string(index) + " left");
  }
  ReplyPart part{found->text, found->parts[index]};
  found->taken[index] = true;
  if (--found->left == 0) replies_.erase(found);
  return part;
}

bool is_own_page(std::string_view uri) {
  const std::string prefix = std::string(PAGE_ORIGIN) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

bool is_shell_command(std::string_view cmd) {
  return cmd.starts_with("plugin:");
}

}  // namespace quarn::shell
