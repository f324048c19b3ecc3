#include "quarn/shell/bridge.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>

#include "quarn/shell/app_config.hpp"

namespace quarn::shell {

Result<BridgeCall> parse_bridge_call(std::string_view message_json) {
  auto parsed = json_read::parse_strict(message_json);
  // Arguments nested too deeply are told apart, so the page learns what was refused.
  if (!parsed && parsed.error().is(ErrorKind::too_large)) return fail(parsed.error());
  if (!parsed || !parsed->is_object()) return fail("The bridge message is not a JSON object");
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return fail("The bridge message names no command");
  BridgeCall call{cmd->get<std::string>(), json::object()};
  if (auto args = parsed->find("args"); args != parsed->end() && !args->is_null()) {
    if (!args->is_object()) return fail("The arguments of " + call.cmd + " are not an object");
    call.args = std::move(*args);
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

// Maps the pages of `out` up to `end` bytes that are still to be written, all in one call: a
// fresh part faulted in a page at a time while it is written costs this machine twice as much.
// A kernel that refuses leaves the pages to be faulted in as they are written.
void map_ahead(std::string& out, std::size_t end) {
  static const auto PAGE = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data() + out.size());
  const auto last = reinterpret_cast<std::uintptr_t>(out.data() + std::min(end, out.capacity()));
  const std::uintptr_t first = (begin + PAGE - 1) & ~(PAGE - 1);
  const std::uintptr_t stop = last & ~(PAGE - 1);
  if (stop > first)
    (void)::madvise(reinterpret_cast<void*>(first), stop - first, MADV_POPULATE_WRITE);
}

}  // namespace

std::string envelope_text(const app::Answer& answer) {
  // "ok" first, as in every envelope.
  std::string out = R"({"ok":true,"value":)";
  if (const auto* write = answer.writer()) {
    TextOut written;
    written.text = std::move(out);
    if (auto status = (*write)(written); !status)
      return to_json_text(envelope(fail(status.error())));
    written.text += '}';
    return std::move(written.text);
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

namespace {

// Where the part of `text` that starts at `at` ends: at most `size` bytes on, never inside a
// UTF-8 sequence. The byte at the end must be there to tell.
std::size_t part_end(std::string_view text, std::size_t at, std::size_t size) {
  std::size_t cut = size;
  // A sequence is at most four bytes long, so a part of four or more never comes out empty.
  while (cut > 0 && (static_cast<unsigned char>(text[at + cut]) & 0xC0) == 0x80) --cut;
  return at + (cut == 0 ? size : cut);
}

constexpr const char* GONE = "The reply is no longer available";

}  // namespace

std::vector<std::string_view> cut_into_parts(std::string_view text, std::size_t size) {
  size = std::max<std::size_t>(size, 4);
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (text.size() - at > size) {
    const std::size_t end = part_end(text, at, size);
    parts.push_back(text.substr(at, end - at));
    at = end;
  }
  if (at < text.size()) parts.push_back(text.substr(at));
  return parts;
}

std::vector<std::string> take_whole_parts(std::string& text, std::size_t size) {
  size = std::max<std::size_t>(size, 4);
  std::vector<std::string> parts;
  if (text.size() > size) {
    const std::size_t end = part_end(text, 0, size);
    if (text.size() - end <= size) {
      // One whole part, as a writer that hands its text on at every part leaves it: the text
      // itself becomes the part, and the short rest starts a buffer that already holds the next
      // part, so no part is ever copied or regrown while it is written.
      std::string rest;
      rest.reserve(size + std::max(text.size() - end, size / 16) + 1);
      rest.append(text, end);
      map_ahead(rest, size);
      text.resize(end);
      parts.push_back(std::move(text));
      text = std::move(rest);
      return parts;
    }
  }
  std::size_t at = 0;
  while (text.size() - at > size) {
    const std::size_t end = part_end(text, at, size);
    parts.emplace_back(text, at, end - at);
    at = end;
  }
  text.erase(0, at);
  return parts;
}

std::string parts_notice(std::uint64_t id) {
  return R"({"ok":true,"parts":{"id":")" + std::to_string(id) + R"("}})";
}

std::uint64_t next_reply_id() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

LongReplies::~LongReplies() {
  for (auto& w : replies_) {
    for (auto& asked : w.asked) asked.second(fail(GONE));
  }
}

std::string LongReplies::hand_over(std::string envelope) {
  if (envelope.size() <= part_size_) return envelope;
  const std::uint64_t id = next_reply_id();
  open(id);
  for (const auto part : cut_into_parts(envelope, part_size_)) add(id, std::string(part));
  end(id, ok());
  return parts_notice(id);
}

void LongReplies::open(std::uint64_t id) {
  replies_.push_back(Waiting{id, {}, {}, false, ok(), {}});
  keep_newest();
}

void LongReplies::add(std::uint64_t id, std::string part) {
  Waiting* w = find(id);
  if (w == nullptr) return;
  w->parts.push_back(std::move(part));
  w->taken.push_back(false);
  if (serve(*w)) std::erase_if(replies_, [id](const Waiting& r) { return r.id == id; });
}

void LongReplies::end(std::uint64_t id, Status outcome) {
  Waiting* w = find(id);
  if (w == nullptr) return;
  w->ended = true;
  w->outcome = std::move(outcome);
  if (serve(*w)) std::erase_if(replies_, [id](const Waiting& r) { return r.id == id; });
}

void LongReplies::ask(std::string_view id_text, std::uint64_t index, PartAnswer answer) {
  std::uint64_t id = 0;
  const auto parsed = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  Waiting* w = parsed.ec == std::errc() && parsed.ptr == id_text.data() + id_text.size() ? find(id)
                                                                                         : nullptr;
  if (w == nullptr) return answer(fail(GONE));
  const bool asked_before = std::any_of(w->asked.begin(), w->asked.end(),
                                        [&](const auto& a) { return a.first == index; });
  if (asked_before || (index < w->taken.size() && w->taken[index])) {
    return answer(fail("The reply has no part " + std::to_string(index) + " left"));
  }
  w->asked.emplace_back(index, std::move(answer));
  if (serve(*w)) std::erase_if(replies_, [id](const Waiting& r) { return r.id == id; });
}

bool LongReplies::serve(Waiting& w) {
  bool done = false;
  for (auto it = w.asked.begin(); it != w.asked.end();) {
    const std::uint64_t index = it->first;
    if (index < w.parts.size()) {
      it->second(w.parts[index]);
      w.taken[index] = true;
      std::string().swap(w.parts[index]);  // the page has it now
    } else if (!w.ended) {
      ++it;
      continue;
    } else if (index == w.parts.size()) {
      it->second(w.outcome ? Result<std::string_view>(std::string_view())
                           : fail(w.outcome.error()));
      done = true;
    } else {
      it->second(fail("The reply has no part " + std::to_string(index) + " left"));
    }
    it = w.asked.erase(it);
  }
  return done;
}

LongReplies::Waiting* LongReplies::find(std::uint64_t id) {
  for (auto& w : replies_) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

void LongReplies::keep_newest() {
  while (replies_.size() > kept_) {
    for (auto& asked : replies_.front().asked) asked.second(fail(GONE));
    replies_.pop_front();
  }
}

bool is_own_page(std::string_view uri) {
  const std::string prefix = std::string(PAGE_ORIGIN) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

bool is_shell_command(std::string_view cmd) {
  return cmd.starts_with("plugin:");
}

}  // namespace quarn::shell
