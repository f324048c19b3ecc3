// Written over plain sockets rather than with an HTTP library: the replies must be these exact
// bytes, one request per connection, with bounds on every read that a library would not give.
#include "quarn/audio/audio_stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/test_switches.hpp"
#include "quarn/common/text.hpp"

namespace quarn::audio_stream {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t READ_BUFFER = 8192;
constexpr std::size_t COPY_CHUNK = 65536;
// A new connection that finds every slot taken waits for one to free up as long as it may
// take to send its request head: a client that closes one connection and opens the next races
// its own old connection's exit, which on a busy machine may take a while.
constexpr auto SLOT_WAIT = std::chrono::milliseconds(HEAD_DEADLINE_MS);
// While it waits, the slots of connections their clients have hung up are given back this
// often, without waiting for their threads to run.
constexpr auto HANGUP_CHECK = std::chrono::milliseconds(10);
// After the reply, what the client still sends is read for at most this long before closing,
// so that unread request bytes do not turn the close into a reset that loses the reply.
constexpr auto LINGER = std::chrono::milliseconds(1000);
// A proved connection is stalled when its body took fewer than STALLED_BYTES in the last
// STALLED_SPAN; a playing preview takes far more. Progress is sampled every PROGRESS_SAMPLE.
constexpr std::uint64_t STALLED_BYTES = 64 * 1024;
constexpr auto STALLED_SPAN = std::chrono::seconds(5);
constexpr auto PROGRESS_SAMPLE = std::chrono::milliseconds(250);
// Connections let in beside a full set of proved ones, each to prove itself and take the
// place of a stalled one.
constexpr std::size_t TRIAL_CONNECTIONS = 4;
constexpr std::size_t LINGER_BYTES = 16 * 1024;

struct RegisteredStream {
  std::optional<std::int64_t> installation_id;
  fs::path path;
  std::string token;
  std::string content_type;
};

struct Streams {
  std::mutex mutex;
  std::unordered_map<std::string, RegisteredStream> map;
};

struct AudioStreamServer {
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<Streams> streams;
  std::uint16_t port = 0;
};

// The open connections. When every slot is taken, a new connection displaces the oldest one
// that has not yet proved itself with a complete request head and a valid token, so idle or
// tokenless connections held open by another local process never lock out the page's own
// requests. When every slot holds a proved connection, a few more connections are let in on
// trial: one whose request proves itself takes the place of the oldest proved connection whose
// body has stalled (open a STALLED_SPAN and less than STALLED_BYTES taken in the last one), so
// clients that hold a valid token and never read cannot starve the page either. A connection
// that keeps reading is never displaced.
class ConnectionSlots {
 public:
  // A slot for this descriptor, or nothing when no slot frees up.
  std::optional<std::uint64_t> take(int fd) {
    std::unique_lock lock(mutex_);
    if (open_.size() - displaced_ >= limit()) {
      release_hung_up();
      if (open_.size() - displaced_ >= limit()) displace_oldest_unproved();
    }
    // A displaced connection's thread gives its slot back as soon as it runs again.
    if (!wait_for_room(lock, Clock::now() + SLOT_WAIT, [this] { return open_.size() < limit(); }))
      return std::nullopt;
    const std::uint64_t id = next_id_++;
    open_.push_back(Slot{.id = id, .fd = fd, .opened = Clock::now()});
    return id;
  }

  // The request head is complete and its token valid. A connection in on trial that finds no
  // stalled connection to take the place of waits until `until` for a proved one to end. False
  // when the connection was displaced or hung up meanwhile, or no place freed up; it must not
  // be served then.
  bool prove(std::uint64_t id, Clock::time_point until) {
    std::unique_lock lock(mutex_);
    const auto gone = [this, id] {
      const Slot* slot = find(id);
      return slot == nullptr || slot->displaced;
    };
    if (gone()) return false;
    if (proved_ >= MAX_CONNECTIONS && !displace_oldest_stalled(Clock::now())) {
      if (!wait_for_room(lock, until, [&] { return gone() || proved_ < MAX_CONNECTIONS; }) ||
          gone()) {
        return false;
      }
    }
    Slot* slot = find(id);
    slot->proved = true;
    slot->progress.push_back({Clock::now(), 0});
    ++proved_;
    return true;
  }

  // Bytes of the body the client has taken.
  void sent(std::uint64_t id, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    Slot* slot = find(id);
    if (slot == nullptr || slot->progress.empty()) return;
    slot->sent += bytes;
    const auto now = Clock::now();
    // The last sample always holds the latest send, so a body that stops is seen stopped
    // from its last byte on; the others lie at least PROGRESS_SAMPLE apart.
    auto& progress = slot->progress;
    if (progress.size() >= 2 && now - progress[progress.size() - 2].at < PROGRESS_SAMPLE) {
      progress.back() = {now, slot->sent};
    } else {
      progress.push_back({now, slot->sent});
    }
    // What lies before the latest sample at least a span old is never asked for again.
    while (progress.size() > 1 && now - progress[1].at >= STALLED_SPAN) progress.pop_front();
  }

#ifdef QUARN_TEST_BUILD
  std::optional<std::size_t> settled() {
    std::lock_guard lock(mutex_);
    if (displaced_ > 0 || proved_ > 0) return std::nullopt;
    return open_.size();
  }
#endif

  bool displaced(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const Slot* slot = find(id);
    return slot != nullptr && slot->displaced;
  }

  // Called before the descriptor is closed, so that a displacement never shuts down a reused
  // descriptor number.
  void give_back(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      const auto it =
          std::find_if(open_.begin(), open_.end(), [id](const Slot& s) { return s.id == id; });
      if (it != open_.end()) release(it);
    }
    freed_.notify_all();
  }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t sent;
  };
  struct Slot {
    std::uint64_t id;
    int fd;
    Clock::time_point opened;
    bool proved = false;
    bool displaced = false;
    std::uint64_t sent = 0;
    std::deque<Sample> progress{};  // from the proof on
  };

  // Trial places exist only while every slot holds a proved connection.
  std::size_t limit() const {
    return proved_ >= MAX_CONNECTIONS ? MAX_CONNECTIONS + TRIAL_CONNECTIONS : MAX_CONNECTIONS;
  }

  void release(std::vector<Slot>::iterator it) {
    if (it->displaced) --displaced_;
    if (it->proved && !it->displaced) --proved_;
    open_.erase(it);
  }

  // Gives back the slots of connections their clients have reset or closed both ways: such a
  // connection's thread ends at its next read or send, whenever it runs. A displaced one keeps
  // its slot until its thread has ended, so that displacing cannot let a flood of new
  // connections outrun the ending ones.
  void release_hung_up() {
    hangups_.clear();
    for (const Slot& s : open_) {
      if (!s.displaced) hangups_.push_back({s.fd, 0, 0});
    }
    // The descriptors are still open: a connection's thread gives its slot back before closing.
    if (hangups_.empty() || ::poll(hangups_.data(), hangups_.size(), 0) <= 0) return;
    bool released = false;
    for (const pollfd& p : hangups_) {
      if ((p.revents & (POLLHUP | POLLERR)) == 0) continue;
      const auto it = std::find_if(open_.begin(), open_.end(),
                                   [&](const Slot& s) { return s.fd == p.fd && !s.displaced; });
      if (it == open_.end()) continue;
      release(it);
      released = true;
    }
    if (released) freed_.notify_all();
  }

  // Waits until `ready` holds or `until` passes, giving back hung-up connections' slots.
  template <typename Ready>
  bool wait_for_room(std::unique_lock<std::mutex>& lock, Clock::time_point until, Ready ready) {
    for (;;) {
      if (ready()) return true;
      const auto now = Clock::now();
      if (now >= until) return false;
      freed_.wait_for(lock, std::min<Clock::duration>(until - now, HANGUP_CHECK));
      release_hung_up();
    }
  }

  Slot* find(std::uint64_t id) {
    for (Slot& s : open_) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }

  void displace(Slot& s) {
    s.displaced = true;
    ++displaced_;
    // Wakes the connection's thread out of its read, its send or its wait for a place; it
    // ends at once.
    ::shutdown(s.fd, SHUT_RDWR);
    freed_.notify_all();
  }

  // Oldest first: slots are kept in the order they were taken.
  void displace_oldest_unproved() {
    for (Slot& s : open_) {
      if (s.proved || s.displaced) continue;
      return displace(s);
    }
  }

  // Whether the connection has been open a STALLED_SPAN and its body took fewer than
  // STALLED_BYTES over the last one. The bytes are counted from the latest sample at least a
  // span old, else from the proof (all of the body then lies within the span), so the span is
  // never shorter than a span and a stall is never seen too early.
  static bool stalled(const Slot& s, Clock::time_point now) {
    if (now - s.opened < STALLED_SPAN) return false;
    std::uint64_t before = 0;
    for (const Sample& sample : s.progress) {
      if (now - sample.at < STALLED_SPAN) break;
      before = sample.sent;
    }
    return s.sent - before < STALLED_BYTES;
  }

  bool displace_oldest_stalled(Clock::time_point now) {
    for (Slot& s : open_) {
      if (!s.proved || s.displaced || !stalled(s, now)) continue;
      displace(s);
      --proved_;
      return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<Slot> open_;
  std::vector<pollfd> hangups_;  // reused by release_hung_up
  std::size_t displaced_ = 0;
  std::size_t proved_ = 0;  // and not displaced
  std::uint64_t next_id_ = 1;
};

std::mutex SERVER_MUTEX;
// Set once and never cleared; the accept thread and its connections outlive every caller, so
// nothing here is ever destroyed.
std::atomic<AudioStreamServer*> SERVER{nullptr};
std::atomic<std::uint64_t> STREAM_COUNTER{1};

// Guarded by SERVER_MUTEX.
std::function<void(std::uint16_t)>& started_listener() {
  static auto* listener = new std::function<void(std::uint16_t)>();
  return *listener;
}

ConnectionSlots& slots() {
  static auto* s = new ConnectionSlots();
  return *s;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Tokens are compared without an early exit, so the time taken says nothing of how much of a
// guess was right.
bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return diff == 0;
}

class Connection {
 public:
  enum class Read { line, end, timeout, failed, too_long };

  explicit Connection(int fd)
      : fd_(fd), deadline_(Clock::now() + std::chrono::milliseconds(HEAD_DEADLINE_MS)) {}

  // Reads up to and including the next line feed; a line cut short by the end of the input is
  // still a line. Every read of the request head shares one deadline.
  Read read_line(std::string& out, std::size_t max_bytes) {
    out.clear();
    for (;;) {
      if (pos_ < len_) {
        const char* start = buffer_ + pos_;
        const auto* feed = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
        const std::size_t take =
            feed != nullptr ? static_cast<std::size_t>(feed - start) + 1 : len_ - pos_;
        if (out.size() + take > max_bytes) return Read::too_long;
        out.append(start, take);
        pos_ += take;
        if (feed != nullptr) return Read::line;
      }
      const Read filled = fill();
      if (filled == Read::end) return out.empty() ? Read::end : Read::line;
      if (filled != Read::line) return filled;
    }
  }

  int fd() const { return fd_; }
  Clock::time_point deadline() const { return deadline_; }

  // more: a body follows, so the head waits to leave with its first piece.
  bool write_all(std::string_view bytes, bool more = false) {
    while (!bytes.empty()) {
      const ssize_t n =
          ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends the reply. linger: reads what the client may still send for a short while; otherwise
  // only what has already arrived is read, and the connection closes at once.
  void finish(bool linger) {
    ::shutdown(fd_, SHUT_WR);
    char sink[4096];
    if (!linger) {
      std::size_t drained = 0;
      while (drained < LINGER_BYTES) {
        const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
      }
      return;
    }
    const auto until = Clock::now() + LINGER;
    std::size_t drained = 0;
    while (drained < LINGER_BYTES) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
  }

 private:
  Read fill() {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return Read::timeout;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Read::failed;
      }
      if (ready == 0) return Read::timeout;
      const ssize_t n = ::recv(fd_, buffer_, READ_BUFFER, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Read::timeout : Read::failed;
      }
      if (n == 0) return Read::end;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return Read::line;
    }
  }

  int fd_;
  Clock::time_point deadline_;
  char buffer_[READ_BUFFER];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

constexpr std::string_view END = "\r\n";

std::string status_only(std::string_view status) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += END;
  out += "Connection: close\r\n\r\n";
  return out;
}

const std::string& options_reply() {
  static const std::string reply =
      "HTTP/1.1 204 No Content\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Range\r\n"
      "Access-Control-Max-Age: 86400\r\n"
      "Connection: close\r\n\r\n";
  return reply;
}

std::string full_header(const std::string& content_type, std::uint64_t size) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(size) +
         "\r\nAccept-Ranges: bytes\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
}

std::string range_header(const std::string& content_type, std::uint64_t start, std::uint64_t end,
                         std::uint64_t size) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(end - start + 1) + "\r\nContent-Range: bytes " +
         std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size) +
         "\r\nAccept-Ranges: bytes\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
}

std::string unsatisfiable(std::uint64_t size) {
  return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
         "\r\nConnection: close\r\n\r\n";
}

std::optional<std::uint64_t> parse_position(std::string_view text) {
  return text::parse_plus_decimal<std::uint64_t>(text);
}

struct Range {
  std::uint64_t start;
  std::uint64_t end;
};

// The whole file (nothing), one range, or "unsatisfiable" (a range past the end).
struct RangeChoice {
  std::optional<Range> range;
  bool unsatisfiable = false;
};

RangeChoice choose_range(const std::optional<std::string>& header, std::uint64_t size) {
  constexpr std::string_view UNIT = "bytes=";
  if (!header || !header->starts_with(UNIT)) return {};
  const std::string_view spec = std::string_view(*header).substr(UNIT.size());
  const auto dash = spec.find('-');
  const std::string_view first = text::trim_ascii(spec.substr(0, dash));
  std::string_view second;
  if (dash != std::string_view::npos) {
    const std::string_view rest = spec.substr(dash + 1);
    second = text::trim_ascii(rest.substr(0, rest.find('-')));
  }
  if (!first.empty() && !second.empty()) {
    const auto start = parse_position(first);
    const auto end = parse_position(second);
    if (!start || !end) return {};
    if (*start < size && *start <= *end) return {Range{*start, std::min(*end, size - 1)}};
    return {std::nullopt, true};
  }
  if (!first.empty()) {
    const auto start = parse_position(first);
    if (!start) return {};
    if (*start < size) return {Range{*start, size - 1}};
    return {std::nullopt, true};
  }
  const auto suffix = parse_position(second);
  if (!suffix) return {};
  // An empty suffix names no byte at all.
  if (*suffix == 0) return {std::nullopt, true};
  return {Range{*suffix >= size ? 0 : size - *suffix, size - 1}};
}

// The kernel copies each piece from the file to the socket.
bool copy_body(Connection& connection, int file, std::uint64_t start, std::uint64_t length,
               std::uint64_t slot) {
  auto offset = static_cast<off_t>(start);
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, COPY_CHUNK));
    const ssize_t n = ::sendfile(connection.fd(), file, &offset, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    length -= static_cast<std::uint64_t>(n);
    slots().sent(slot, static_cast<std::uint64_t>(n));
  }
  return true;
}

bool host_allowed(const std::string& host, std::uint16_t port) {
  const std::string value = text::ascii_lower(host);
  const std::string p = std::to_string(port);
  return value == "127.0.0.1:" + p || value == "localhost:" + p || value == "127.0.0.1" ||
         value == "localhost";
}

std::string query_token(std::string_view query) {
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (piece.substr(0, eq) == "token") {
      return eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

// True when the reply went to a request worth answering in full (a preflight or a request with
// a valid token); a refused request gets its status and is closed at once.
bool serve(Connection& connection, Streams& streams, std::uint16_t port, std::uint64_t slot) {
  std::string line;
  if (connection.read_line(line, MAX_REQUEST_LINE) != Connection::Read::line) return false;
  if (!text::is_valid_utf8(line)) return false;
  const auto words = split_whitespace(line);
  const std::string method(words.empty() ? std::string_view() : words[0]);
  const std::string target(words.size() < 2 ? std::string_view() : words[1]);
  if (method == "OPTIONS") {
    connection.write_all(options_reply());
    return true;
  }
  if (method != "GET" && method != "HEAD") {
    connection.write_all(status_only("405 Method Not Allowed"));
    return false;
  }
  const bool head = method == "HEAD";

  std::optional<std::string> host;
  std::optional<std::string> range;
  std::size_t header_bytes = 0;
  std::size_t header_lines = 0;
  for (;;) {
    const auto read = connection.read_line(line, MAX_HEADER_BYTES - header_bytes);
    // Past the bounds the request is dropped unanswered; a stall or a broken read only ends
    // the header section.
    if (read == Connection::Read::too_long) return false;
    if (read != Connection::Read::line || !text::is_valid_utf8(line)) break;
    header_bytes += line.size();
    if (text::trim_ascii(line).empty()) break;
    if (++header_lines > MAX_HEADER_LINES) return false;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name =
        text::ascii_lower(text::trim_ascii(std::string_view(line).substr(0, colon)));
    std::string value(text::trim_ascii(std::string_view(line).substr(colon + 1)));
    if (name == "host")
      host = std::move(value);
    else if (name == "range")
      range = std::move(value);
  }

  if (!host) {
    connection.write_all(status_only("400 Bad Request"));
    return false;
  }
  if (!host_allowed(*host, port)) {
    connection.write_all(status_only("403 Forbidden"));
    return false;
  }
  const auto question = target.find('?');
  const std::string_view path = std::string_view(target).substr(0, question);
  const std::string_view query = question == std::string::npos
                                     ? std::string_view()
                                     : std::string_view(target).substr(question + 1);
  constexpr std::string_view PREFIX = "/audio/";
  const std::string_view id = path.starts_with(PREFIX) ? path.substr(PREFIX.size()) : "";
  if (!path.starts_with(PREFIX) || id.find_first_of("/\\") != std::string_view::npos ||
      id.find("..") != std::string_view::npos) {
    connection.write_all(status_only("404 Not Found"));
    return false;
  }
  const std::string token = query_token(query);
  std::optional<RegisteredStream> stream;
  {
    std::lock_guard lock(streams.mutex);
    if (auto found = streams.map.find(std::string(id)); found != streams.map.end()) {
      stream = found->second;
    }
  }
  if (!stream) {
    connection.write_all(status_only("404 Not Found"));
    return false;
  }
  if (token.empty() || !same_token(token, stream->token)) {
    connection.write_all(status_only("403 Forbidden"));
    return false;
  }
  if (!slots().prove(slot, connection.deadline())) return false;

  files::Fd file(::open(stream->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > MAX_STREAM_BYTES) {
    connection.write_all(status_only("404 Not Found"));
    return true;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const RangeChoice choice = choose_range(range, size);
  if (choice.unsatisfiable) {
    connection.write_all(unsatisfiable(size));
    return true;
  }
  if (choice.range) {
    const auto [start, end] = *choice.range;
    if (!connection.write_all(range_header(stream->content_type, start, end, size), !head) ||
        head) {
      return true;
    }
    copy_body(connection, file.get(), start, end - start + 1, slot);
    return true;
  }
  if (!connection.write_all(full_header(stream->content_type, size), !head) || head) return true;
  copy_body(connection, file.get(), 0, size, slot);
  return true;
}

void handle_client(int fd, Streams& streams, std::uint16_t port, std::uint64_t slot) {
  timeval read_timeout{HEAD_DEADLINE_MS / 1000, 0};
  timeval write_timeout{WRITE_TIMEOUT_S, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_timeout, sizeof write_timeout);
  // Replies are written whole; nothing is gained by holding back their last segment.
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto connection = std::make_unique<Connection>(fd);
  const bool answered = serve(*connection, streams, port, slot);
  const bool linger = answered && !slots().displaced(slot);
  // The reply is whole: the slot is free for the next connection while this one lingers.
  slots().give_back(slot);
  connection->finish(linger);
}

void accept_loop(int listener, std::shared_ptr<std::atomic<bool>> running,
                 std::shared_ptr<Streams> streams, std::uint16_t port) {
  while (running->load()) {
    pollfd p{listener, POLLIN, 0};
    const int ready = ::poll(&p, 1, 1000);
    if (ready <= 0) continue;
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        if (errno == ECONNABORTED) continue;
        if (!running->load()) return;
        // Out of descriptors and the like: give the system a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        break;
      }
      const auto slot = slots().take(fd);
      if (!slot) {
        ::close(fd);
        continue;
      }
      try {
        std::thread([fd, streams, port, id = *slot] {
          handle_client(fd, *streams, port, id);
          ::close(fd);
        }).detach();
      } catch (...) {
        // No thread to serve it: this connection is dropped, later ones are still served.
        slots().give_back(*slot);
        ::close(fd);
      }
    }
  }
  ::close(listener);
}

Result<AudioStreamServer*> start_server() {
  if (test_build::audio_start_fails())
    return fail("Failed to bind loopback audio stream listener", "refused by the test build");
  files::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener)
    return fail("Failed to bind loopback audio stream listener", files::last_error_text());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return fail("Failed to bind loopback audio stream listener", files::last_error_text());
  }
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail("Failed to set nonblocking on loopback listener", files::last_error_text());
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return fail("Failed to get local address for loopback listener", files::last_error_text());
  }
  auto server = std::make_unique<AudioStreamServer>();
  server->running = std::make_shared<std::atomic<bool>>(true);
  server->streams = std::make_shared<Streams>();
  server->port = ntohs(bound.sin_port);
  try {
    std::thread worker([fd = listener.get(), running = server->running, streams = server->streams,
                        port = server->port] {
      // Thread names are limited to 15 bytes here.
      pthread_setname_np(pthread_self(), "audio-loopback");
      // A client that hangs up mid-transfer makes sendfile fail with EPIPE instead of raising
      // SIGPIPE; the connection threads inherit the mask.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      accept_loop(fd, running, streams, port);
    });
    worker.detach();
  } catch (const std::system_error& ex) {
    return fail("Failed to spawn loopback audio stream worker", ex.code().message());
  }
  listener.release();
  return server.release();
}

AudioStreamServer* running_server() {
  return SERVER.load();
}

std::string content_type_for(const std::string& extension) {
  if (extension == "mp3") return "audio/mpeg";
  if (extension == "ogg") return "audio/ogg";
  if (extension == "wav") return "audio/wav";
  return "application/octet-stream";
}

template <typename Match>
void deregister_where(Match match) {
  AudioStreamServer* server = running_server();
  if (server == nullptr) return;
  std::lock_guard lock(server->streams->mutex);
  std::erase_if(server->streams->map, [&](const auto& entry) { return match(entry.second); });
}

}  // namespace

Result<std::uint16_t> ensure_audio_stream_server() {
  if (AudioStreamServer* server = running_server()) return server->port;
  std::function<void(std::uint16_t)> listener;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(SERVER_MUTEX);
    if (AudioStreamServer* server = running_server()) return server->port;
    QUARN_TRY(AudioStreamServer * server, start_server());
    SERVER.store(server);
    port = server->port;
    listener = started_listener();
  }
  if (listener) listener(port);
  return port;
}

void when_started(std::function<void(std::uint16_t port)> listener) {
  std::lock_guard lock(SERVER_MUTEX);
  started_listener() = std::move(listener);
}

Result<std::string> register_audio_stream(const fs::path& path,
                                          const std::optional<std::string>& extension_hint,
                                          std::optional<std::int64_t> installation_id) {
  QUARN_TRY(const std::uint16_t port, ensure_audio_stream_server());
  std::string extension = "mp3";
  if (extension_hint) {
    extension = *extension_hint;
  } else if (const std::string own = path.extension().string();
             !own.empty() && text::is_valid_utf8(own)) {
    extension = own.substr(1);
  }
  const std::string content_type = content_type_for(text::ascii_lower(extension));
  const std::uint64_t n = STREAM_COUNTER.fetch_add(1);
  QUARN_TRY(const std::string unique, uuid::new_v4_simple());
  QUARN_TRY(const std::string token, uuid::new_v4_simple());
  const std::string id = "stream_" + std::to_string(n) + "_" + unique;
  {
    AudioStreamServer* server = running_server();
    std::lock_guard lock(server->streams->mutex);
    server->streams->map[id] = RegisteredStream{installation_id, path, token, content_type};
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/audio/" + id + "?token=" + token;
}

void deregister_all_streams() {
  deregister_where([](const RegisteredStream&) { return true; });
}

void deregister_installation_streams(std::int64_t installation_id) {
  deregister_where([&](const RegisteredStream& s) { return s.installation_id == installation_id; });
}

void deregister_path_stream(const fs::path& path) {
  // Paths compare component by component.
  deregister_where([&](const RegisteredStream& s) { return s.path.compare(path) == 0; });
}

#ifdef QUARN_TEST_BUILD
namespace testing {
std::optional<std::size_t> settled_connections() {
  return slots().settled();
}
}  // namespace testing
#endif

}  // namespace quarn::audio_stream
