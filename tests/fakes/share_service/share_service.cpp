/*
 * Runs an in-memory share service on two loopback servers: a plain HTTP API and a TLS object
 * storage. A routed request is logged, matched with a queued steer, handled, and then sent by a
 * function that can damage or slow the reply; PUT bodies are first taken in and hashed as they
 * arrive. An upload begins as a session, its bytes land in storage under a session key, and
 * finalising makes them content under their digest. The state sits in Impl behind one
 * non-recursive mutex, so code that holds it must not call helpers that lock it themselves.
 */
#include "share_service.hpp"

#include <httplib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <variant>

#include "quarn/archive/difficulties.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/text.hpp"
#include "quarn/config/service_hosts.hpp"
#include "test_certificate.hpp"

#ifdef QUARN_TEST_BUILD
#include "quarn/common/http.hpp"
#endif

namespace quarn::fake {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The page's own origin, which may call the sign-in routes from the window.
constexpr std::string_view PAGE_ORIGIN = "quarn://localhost";

// Gives UTC text of fixed width, such as "2026-01-01T00:00:00Z", so comparing two of these as text
// also orders them by time; share_order relies on that. A negative offset gives a time in the
// past.
std::string now_text(std::int64_t offset_seconds = 0) {
  std::time_t t = std::time(nullptr) + offset_seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// Two characters come out per byte: random_hex(16, true) gives a 32-character upper-case share
// code, random_hex(20) a 40-character token.
std::string random_hex(std::size_t bytes, bool upper = false) {
  auto raw = quarn::digest::random_bytes(bytes);
  if (!raw) throw std::runtime_error("no random bytes");
  std::string hex =
      quarn::text::hex_lower(reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
  if (upper) std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
  return hex;
}

std::string new_uuid() {
  auto id = quarn::uuid::new_v4();
  if (!id) throw std::runtime_error("no uuid");
  return *id;
}

// Encodes the raw digest bytes, not their hex text: 64 hex characters become 32 bytes and then 44
// base64 characters. Text that does not decode as hex is treated as no bytes.
std::string checksum_of_digest(const std::string& hex) {
  return quarn::digest::base64(quarn::digest::hex_decode(hex).value_or(""));
}

std::string lower(std::string_view text) {
  return quarn::text::ascii_lower(text);
}

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ::toupper);
  return out;
}

// "{name}" placeholders in a route key become one path segment each.
std::string pattern_regex(std::string_view pattern) {
  // For example "/a/{id}.json" becomes "/a/([^/]+)\.json": the dot is escaped so that it matches
  // only itself, and the group captures the segment that handlers later read from params.
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '{') {
      // Moves to the closing brace, and the loop's own step then passes it, so the placeholder's
      // name never reaches the expression. A route key must close every brace it opens.
      i = pattern.find('}', i);
      out += "([^/]+)";
    } else if (std::string_view(".+*?()[]^$|\\").find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// What a handler wants to answer. Nothing goes out while the handler runs; send turns this into
// the response afterwards and may still change its status, body and headers for a steer.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static Reply of(json value, int status = 200) {
    return Reply{status, value.dump(), "application/json", {}};
  }
  static Reply error(int status, std::string message) {
    return of(json{{"error", std::move(message)}, {"detail", "fake"}}, status);
  }
};

// The bytes of one stored body: in memory, or in an anonymous memory file that goes with the
// last holder. Uploads go to memory files: written a buffer at a time they are taken in far
// faster than fresh memory can be faulted in page by page, and never reach the disk.
class Piece {
 public:
  // size_ is read from bytes_ after the move into it, which works because bytes_ is declared first
  // and so is initialised first.
  explicit Piece(std::string bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}
  // Takes the descriptor over; the destructor closes it. Copying is deleted so that it is closed
  // once.
  Piece(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~Piece() {
    if (fd_ >= 0) ::close(fd_);
  }
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;

  std::uint64_t size() const { return size_; }
  // Bytes written to the memory file while it was filled.
  void grown_to(std::uint64_t size) { size_ = size; }
  // Hands the bytes over in order, a buffer at a time; false when the file cannot be read.
  bool each(const std::function<void(const char*, std::size_t)>& take) const {
    // A negative descriptor marks a piece held in memory, which is handed over in a single call,
    // even when it is empty.
    if (fd_ < 0) {
      take(bytes_.data(), bytes_.size());
      return true;
    }
    // At most 1 MiB is held at a time. An empty file gives an empty buffer, the loop does not run
    // and the result is true.
    std::vector<char> buffer(std::min<std::uint64_t>(size_, 1 << 20));
    std::uint64_t done = 0;
    // pread names its own offset and leaves the file position alone, so several threads can read
    // the same piece at once, as a download and a background listing may.
    while (done < size_) {
      const ssize_t n =
          ::pread(fd_, buffer.data(), std::min<std::uint64_t>(size_ - done, buffer.size()),
                  static_cast<off_t>(done));
      if (n <= 0) break;
      take(buffer.data(), static_cast<std::size_t>(n));
      done += static_cast<std::uint64_t>(n);
    }
    // Ending early, through an error or a file shorter than size_, leaves done below size_ and so
    // gives false.
    return done == size_;
  }
  std::string read() const {
    if (fd_ < 0) return bytes_;
    std::string out;
    out.reserve(size_);
    each([&](const char* data, std::size_t size) { out.append(data, size); });
    return out;
  }

 private:
  std::string bytes_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

using PiecePtr = std::shared_ptr<const Piece>;

// Bytes the storage holds: one piece for a plain object, the parts in order for a multipart
// upload, shared with the request log and the content they became, and their digest, taken as
// they came in.
struct Blob {
  // Pieces are shared pointers, so copying a Blob from an upload key to a digest key copies no
  // bytes, and a piece lives as long as anything still refers to it.
  std::vector<PiecePtr> pieces;
  std::uint64_t size = 0;
  std::string sha256;

  static Blob of(std::string bytes) {
    Blob blob;
    // The digest and the size have to be taken before the bytes are moved into the piece.
    blob.sha256 = quarn::digest::sha256_hex(bytes);
    blob.size = bytes.size();
    blob.pieces.push_back(std::make_shared<const Piece>(std::move(bytes)));
    return blob;
  }
  // Builds one contiguous copy, so the whole body is in memory once more: pieces of 10, 10 and 5
  // bytes give a string of 25.
  std::string joined() const {
    std::string whole;
    whole.reserve(size);
    for (const auto& piece : pieces) whole += piece->read();
    return whole;
  }
};

// The running SHA-256 of a multipart upload, advanced over the parts stored in order from the
// first. The PUT of the next part in order feeds its bytes as they arrive; parts that come
// early wait until the gap before them is filled. When a part is replaced after it was taken in,
// or a fed part is not stored after all, the digest no longer follows the stored parts and the
// completion hashes them again.
class PartChain {
 public:
  // Whether the PUT of part `n` may feed the digest as its bytes arrive.
  bool claim(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    // Only one part feeds at a time and it must be the next in order. With next_ at 3, part 3 gets
    // the claim, while part 4, or a second upload of part 3 during the first, is refused.
    if (broken_ || feeding_ || n != next_) return false;
    // While this is set neither stored nor whole touches sha_, which is what lets feed run without
    // the lock.
    feeding_ = true;
    return true;
  }
  // Bytes of the claimed part; only its claimer calls this.
  void feed(const char* data, std::size_t size) { sha_.update(data, size); }
  // The claimed part was not stored.
  void abandon() {
    std::lock_guard lock(mutex_);
    feeding_ = false;
    // Bytes already fed cannot be taken out of a running digest, so one abandoned part spoils the
    // chain for good.
    break_locked();
  }
  // Part `n` was stored; `claimed` when its bytes went into the digest already.
  void stored(std::uint64_t n, const PiecePtr& bytes, bool claimed) {
    std::lock_guard lock(mutex_);
    // The bytes went in during the upload, so only the position moves on. This also frees the
    // chain for the next claim and lets the loop below take parts that were waiting.
    if (claimed) {
      feeding_ = false;
      ++next_;
    } else if (n < next_ || (feeding_ && n == next_)) {
      // The part was replaced after its bytes were taken in, or a second copy was stored while the
      // first is still feeding. Either way the digest may describe bytes other than the stored
      // ones.
      break_locked();
    } else {
      // A part that is early, or is next but was not claimed, waits here. Storing the same waiting
      // part again replaces the older bytes, so the last copy counts.
      waiting_[n] = bytes;
    }
    // Takes in every waiting part that now follows directly. If parts 2 and 3 came before part 1,
    // storing part 1 sets next_ to 2, and the loop then hashes 2 and 3 and leaves next_ at 4.
    while (!broken_ && !feeding_ && !waiting_.empty() && waiting_.begin()->first == next_) {
      if (!waiting_.begin()->second->each(
              [&](const char* data, std::size_t size) { sha_.update(data, size); })) {
        break_locked();
        break;
      }
      waiting_.erase(waiting_.begin());
      ++next_;
    }
  }
  // The digest of parts 1..count, when it followed every one of them.
  std::optional<std::string> whole(std::uint64_t count) {
    std::lock_guard lock(mutex_);
    // For three parts next_ must be 4. The digest is finished once and kept, so completing the
    // same upload twice gives the same answer.
    if (!digest_ && !broken_ && !feeding_ && next_ == count + 1) digest_ = sha_.finish();
    return digest_;
  }

 private:
  void break_locked() {
    // Nothing sets this back. A kept digest is dropped too, and the waiting pieces are let go
    // because they will not be hashed here any more.
    broken_ = true;
    digest_.reset();
    waiting_.clear();
  }

  std::mutex mutex_;
  quarn::digest::Sha256 sha_;
  // The number of the first part whose bytes are not yet in the digest, counted from 1.
  std::uint64_t next_ = 1;
  bool feeding_ = false;
  bool broken_ = false;
  std::map<std::uint64_t, PiecePtr> waiting_;
  std::optional<std::string> digest_;
};

// Hashes the bytes of one body and writes them to its memory file on a thread of its own, a
// buffer behind the connection, so that taking bytes off the connection waits for neither. The
// buffers stay with the receiving thread for its next body.
class BodyKeeper {
 public:
  using Hash = std::function<void(const char*, std::size_t)>;
  // worker_ is the last member declared, so the queues, the mutex and the hash exist before its
  // thread starts to use them. The spare buffers are filled in on the receiving thread, as spare()
  // is a separate list for each thread.
  BodyKeeper(int fd, Hash hash) : fd_(fd), hash_(std::move(hash)), worker_([this] { run(); }) {
    while (spare().size() < BUFFERS) spare().emplace_back(BUFFER_SIZE);
    // Nothing else has been handed over yet, so a spare is there at once and this does not wait.
    filling_ = next_spare();
  }
  // Joins the worker even when an exception skips the explicit finish; a std::thread destroyed
  // while joinable would end the program.
  ~BodyKeeper() { finish(); }
  BodyKeeper(const BodyKeeper&) = delete;
  BodyKeeper& operator=(const BodyKeeper&) = delete;

  // False once a write failed.
  bool take(const char* data, std::size_t size) {
    // Cuts incoming data at buffer boundaries. With an empty buffer, 1.5 MiB fills one buffer,
    // which is handed over, and leaves 0.5 MiB in the next.
    while (size > 0) {
      const std::size_t n = std::min(size, BUFFER_SIZE - held_);
      std::memcpy(filling_.data() + held_, data, n);
      held_ += n;
      data += n;
      size -= n;
      if (held_ == BUFFER_SIZE) hand_over();
    }
    std::lock_guard lock(mutex_);
    // The worker runs behind, so a failed write shows up on a later call or in finish. False tells
    // the content reader to stop taking the body.
    return !failed_;
  }
  // The bytes written, once every one of them is; none when a write failed.
  std::optional<std::uint64_t> finish() {
    // Runs once: after the join the worker is no longer joinable, so the destructor's call only
    // reads the result again.
    if (worker_.joinable()) {
      // The last buffer is usually only partly full and would otherwise never reach the worker.
      if (held_ > 0) hand_over();
      {
        // Set under the lock, so the worker cannot test its condition, miss the change and then
        // sleep through the notification.
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      changed_.notify_all();
      // The worker leaves only when its queue is empty, so after the join every buffer it was
      // given is in back_ and the shared fields can be read without the lock.
      worker_.join();
      // The buffer being filled and those in back_ return to this thread's list, which brings it
      // up to BUFFERS again for the next body.
      spare().push_back(std::move(filling_));
      for (auto& buffer : back_) spare().push_back(std::move(buffer));
      back_.clear();
    }
    if (failed_) return std::nullopt;
    return written_;
  }

 private:
  static constexpr std::size_t BUFFER_SIZE = 1 << 20;
  // With the buffer size this bounds the memory to 4 MiB per receiving thread, and bounds how far
  // the connection can run ahead of the writing.
  static constexpr std::size_t BUFFERS = 4;
  static std::vector<std::vector<char>>& spare() {
    // The list belongs to the thread that calls, so only the receiving side may use it. The worker
    // returns buffers through back_, because spare() on its own thread would be a different list.
    thread_local std::vector<std::vector<char>> buffers;
    return buffers;
  }
  std::vector<char> next_spare() {
    std::unique_lock lock(mutex_);
    // Waits only when all four buffers are with the worker. That holds a fast sender back to the
    // speed of hashing and writing.
    changed_.wait(lock, [&] { return !spare().empty() || !back_.empty(); });
    // Takes a returned buffer when there is one and uses it straight away, since the list is read
    // from its end.
    if (!back_.empty()) {
      spare().push_back(std::move(back_.back()));
      back_.pop_back();
    }
    std::vector<char> buffer = std::move(spare().back());
    spare().pop_back();
    return buffer;
  }
  void hand_over() {
    {
      std::lock_guard lock(mutex_);
      // The filled length travels with the buffer, as the vector itself always has the full size.
      ready_.emplace_back(std::move(filling_), held_);
    }
    changed_.notify_all();
    held_ = 0;
    // The old buffer was moved away, so a replacement is needed before take can copy into filling_
    // again.
    filling_ = next_spare();
  }
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return done_ || !ready_.empty(); });
      // An empty queue here means done_ was set. Buffers still queued when done_ is set are
      // processed first, so finish never loses the tail of a body.
      if (ready_.empty()) return;
      auto [buffer, size] = std::move(ready_.front());
      ready_.pop_front();
      // Hashing and writing go on without the lock, so the receiver can queue more buffers
      // meanwhile. The buffer was moved out of the queue and is the worker's alone.
      lock.unlock();
      hash_(buffer.data(), size);
      bool ok = true;
      // A write may take fewer bytes than asked; the loop goes on from there until the buffer is
      // out or a write gives nothing.
      for (std::size_t done = 0; ok && done < size;) {
        const ssize_t n = ::write(fd_, buffer.data() + done, size - done);
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
      }
      lock.lock();
      if (!ok) failed_ = true;
      // Counts only buffers written in full. After a failure the number no longer matters, since
      // finish then returns none.
      written_ += ok ? size : 0;
      // Given back even after a failed write; otherwise the receiver could wait for ever in
      // next_spare.
      back_.push_back(std::move(buffer));
      changed_.notify_all();
    }
  }

  // Borrowed, not owned: the Piece made for the same descriptor closes it and has to outlive this
  // object.
  int fd_;
  Hash hash_;
  // This and held_ belong to the receiving thread and need no lock. The mutex covers the two
  // queues, the two flags and the byte count.
  std::vector<char> filling_;
  std::size_t held_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::vector<char>, std::size_t>> ready_;  // for the worker, in order
  std::vector<std::vector<char>> back_;  // written, for the receiver to fill again
  bool done_ = false;
  bool failed_ = false;
  std::uint64_t written_ = 0;
  std::thread worker_;
};

// The body of a storage PUT, hashed while it arrived.
struct Received {
  PiecePtr body;
  std::string sha256;                // of every object but a part
  std::string md5;                   // of a part, for its ETag
  std::shared_ptr<PartChain> chain;  // set while this part feeds its session's digest
  std::uint64_t part = 0;

  Received() = default;
  // The destructor gives up the claim on the chain, so a copy would give it up a second time.
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;
  // A part that fed its session's digest and was never stored leaves the digest behind.
  ~Received() {
    // Reached with a chain still set when the connection broke, the handler refused the part, or a
    // steer answered in its place.
    if (chain) chain->abandon();
  }
  void stored_part(std::uint64_t n, const std::shared_ptr<PartChain>& session_chain) {
    // No chain exists for a session that was not initiated or whose chain was dropped. Any claim
    // held stays set, so the destructor abandons it.
    if (!session_chain) return;
    // The part counts as fed only when the claim was for this very chain and this part number;
    // otherwise the chain has to read the bytes from the stored piece.
    session_chain->stored(n, body, chain == session_chain && part == n);
    // Clears the claim, so that the destructor does not break a chain that now holds this part.
    if (chain == session_chain) chain.reset();
  }
};

// Lives for one request: the references and pointers go to objects on the stack of answer and its
// caller, so a handler must not keep them.
struct Call {
  const httplib::Request& req;
  std::vector<std::string> params;
  const Steer* steer;            // the steer that applies, if any
  Received* received = nullptr;  // the body of a storage PUT, which req.body does not hold
  // The body as JSON, or none when it is not JSON.
  std::optional<json> body() const {
    try {
      return json::parse(req.body);
    } catch (const json::exception&) {
      return std::nullopt;
    }
  }
  // The body when it is a JSON object whose named members are all strings.
  std::optional<json> object_with(std::initializer_list<const char*> strings) const {
    // A copy of the parsed body, so the lookups below may add to it without touching the request.
    auto value = body();
    if (!value || !value->is_object()) return std::nullopt;
    for (const char* name : strings) {
      // On a missing member operator[] adds a null, which is not a string, so absent and wrongly
      // typed members are refused alike.
      if (!(*value)[name].is_string()) return std::nullopt;
    }
    return value;
  }
  std::optional<std::string> reported_sha(const std::string& real) const {
    // Lets a test make the service report a wrong digest while its records keep the real one.
    if (steer && steer->sha256) return steer->sha256;
    return real;
  }
};

// Content the service holds; its bytes live in `blob`, and the difficulties of an uploaded set
// are listed in the background, to be waited for by whoever reads them first.
struct Held : Content {
  // The same pieces also stand in objects under the digest, which is where downloads read them.
  // The inherited bytes stay empty until copy fills them.
  Blob blob;
  // Shared, because copies of the record may each wait for the same listing. It stays invalid for
  // content that was added directly or is not a beatmap.
  std::shared_future<std::vector<Difficulty>> listing;

  const std::vector<Difficulty>& listed() const {
    // May block until the background listing ends, and callers do this with the service's mutex
    // held. It cannot deadlock, since the listing never takes that mutex.
    return listing.valid() ? listing.get() : difficulties;
  }
  Content copy() const {
    // Keeps only the Content part, then fills in the bytes and the difficulties, so the result
    // shares nothing with the service's state.
    Content out = *this;
    out.bytes = blob.joined();
    out.difficulties = listed();
    return out;
  }
};

// A logged request whose body may be shared with the object it stored.
struct LogEntry {
  LoggedRequest request;
  PiecePtr body;

  LoggedRequest copy() const {
    LoggedRequest out = request;
    // A request without a shared piece already carries its body in the record itself.
    if (body) out.body = body->read();
    return out;
  }
};

struct Session {
  std::string id;
  std::string sha256;
  std::uint64_t size = 0;
  std::string content_type;
  bool multipart = false;
  std::string status = "pending";  // pending, uploading, uploaded, finalized, failed, cancelled
  // This and the part count stay zero until the multipart upload is initiated, so before that
  // every part number is out of range.
  std::uint64_t part_size = 0;
  std::uint64_t part_count = 0;
  // The token that asked for the upload.
  std::string owner;
};

struct Comment {
  std::uint64_t id;
  std::string username;
  std::string content;
  std::string created_at;
};

struct Collection {
  std::string id;
  std::string owner;
  std::string owner_username;
  std::string title;
  std::string description;
  bool is_public = true;
  std::vector<std::string> items;
  std::string created_at;
  std::string updated_at;
};

struct User {
  std::string id;
  std::string username;
};

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Header names compare without regard to case, and the first match wins when a header was sent
    // more than once.
    if (quarn::text::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

struct ShareService::Impl {
  Options options;
  httplib::Server api;
  std::unique_ptr<TestCertificate> certificate;
  std::unique_ptr<httplib::SSLServer> storage;
  std::thread api_thread;
  std::thread storage_thread;
  int api_port = 0;
  int storage_port = 0;
  fs::path dir;
  // True when the folder was made here, which is the only case in which the destructor deletes it.
  bool own_dir = false;
  // Atomic and outside the mutex, so that delayed and stalled replies can watch it without holding
  // up other requests.
  std::atomic<bool> stopping{false};

  // Guards the members from steers to access_tokens. It is mutable because const readers lock it
  // as well.
  mutable std::mutex mutex;
  // One queue per route key, for example a method, a space and a path pattern; take_steer works
  // from the front.
  std::map<std::string, std::deque<Steer>> steers;
  std::vector<LogEntry> requests;
  // While false any token that was not revoked is accepted; once true only those in accepted are.
  bool restricted = false;
  std::set<std::string> accepted;
  std::set<std::string> revoked;
  std::map<std::string, Held> contents;  // by lower-case digest
  // By storage key: "upload-{session}", "part-{session}-{n}", or the bare digest for content that
  // can be downloaded.
  std::map<std::string, Blob> objects;
  std::map<std::string, std::shared_ptr<PartChain>> chains;  // by multipart session
  std::map<std::string, Session> sessions;
  std::map<std::string, Share> shares;  // by upper-case code
  std::map<std::string, std::vector<Comment>> comments;
  // From content digest to the tokens that marked it, so one token counts once.
  std::map<std::string, std::set<std::string>> favorites;
  std::map<std::string, Collection> collections;
  std::map<std::string, std::string> share_order;  // created_at + code, for newest-first lists
  std::uint64_t next_comment = 1;
  // Sign-in: phone number to user, registration tokens, refresh tokens, access tokens.
  std::map<std::string, User> phones;
  // An entry lives from a correct code for an unknown phone number until the account is linked.
  std::map<std::string, std::string> registrations;  // registration token to phone number
  std::map<std::string, User> refresh_tokens;
  std::map<std::string, User> access_tokens;

  static constexpr std::string_view OTP_CODE = "123456";

  // ---- plumbing ----

  bool wait_or_stop(std::chrono::milliseconds span) {
    // Sleeps in 5 ms slices so that a 30 s stall ends soon after the destructor sets stopping.
    // True means the whole span passed and the service still runs.
    auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping;
  }

  std::optional<Steer> take_steer(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = steers.find(key);
    if (it == steers.end() || it->second.empty()) return std::nullopt;
    // A copy, so the caller can use it after the lock is gone, even when the entry is removed on
    // the next line.
    Steer steer = it->second.front();
    // A positive count is used up and then gives way to the next steer: times 2 covers two
    // requests. A count of 0 stays in front until the steering is cleared, so steers queued behind
    // it are not reached.
    if (it->second.front().times > 0 && --it->second.front().times == 0) it->second.pop_front();
    return steer;
  }

  void log_request(const std::string& server, const std::string& key, const httplib::Request& req,
                   PiecePtr body = nullptr) {
    LoggedRequest entry;
    entry.server = server;
    entry.route = key;
    entry.method = req.method;
    entry.path = req.path;
    entry.target = req.target;
    auto q = req.target.find('?');
    // Taken from the raw target, so the query is kept as it was sent. Without a "?" it stays
    // empty.
    if (q != std::string::npos) entry.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
      // httplib adds these of its own accord; they were never sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT")
        continue;
      entry.headers.emplace_back(name, value);
    }
    // A storage body is logged as the shared piece, which saves a second copy of a large upload.
    if (!body) entry.body = req.body;
    // The lock is taken only now, after the entry is built, so copying headers and a body does not
    // hold up other requests.
    std::lock_guard lock(mutex);
    requests.push_back({std::move(entry), std::move(body)});
  }

  void add_cors(const httplib::Request& req, httplib::Response& res) {
    // A request from any other origin gets no CORS headers, and a browser then keeps the reply
    // from the calling page.
    if (req.get_header_value("Origin") == PAGE_ORIGIN) {
      res.set_header("Access-Control-Allow-Origin", std::string(PAGE_ORIGIN));
      res.set_header("Vary", "Origin");
    }
  }

  // Applies a steer in two stages. First the body, status, padding, fault and headers are changed;
  // then the first delivery mode that matches sends the result, in the order no length, stalled,
  // trickled, truncated, wrong length. A steer that asks for two modes gets the earlier one.
  void send(const httplib::Request& req, httplib::Response& res, Reply reply,
            const std::optional<Steer>& steer) {
    add_cors(req, res);
    if (steer) {
      if (steer->body) {
        reply.body = *steer->body;
        reply.content_type = steer->content_type;
      }
      if (steer->status) reply.status = *steer->status;
      if (steer->pad_to && reply.body.size() < *steer->pad_to) {
        // Spaces at the end keep a JSON body valid, so only its size changes: a 2-byte "{}" padded
        // to 10 gains eight spaces.
        reply.body.append(*steer->pad_to - reply.body.size(), ' ');
      }
      switch (steer->fault) {
        case BodyFault::extra_byte:
          // Repeats the last byte, so "abc" becomes "abcc", and the length sent matches the longer
          // body.
          reply.body.push_back(reply.body.empty() ? 'x' : reply.body.back());
          break;
        case BodyFault::flipped_byte:
          // Changes the lowest bit of the middle byte and keeps the length: "abc" becomes "acc".
          // Only a digest or content check can notice it.
          if (!reply.body.empty()) reply.body[reply.body.size() / 2] ^= 0x01;
          break;
        // A truncated body is not altered here; it is cut while being sent, further down.
        default:
          break;
      }
      for (const auto& header : steer->headers) reply.headers.push_back(header);
      if (steer->location) reply.headers.emplace_back("Location", *steer->location);
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);

    // Shared, because the content providers below run after this function has returned and must
    // still find the bytes.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    if (!steer) {
      res.set_content(*body, reply.content_type);
      return;
    }
    if (steer->no_length) {
      // Chunked transfer carries no Content-Length, so the client learns the size only from the
      // end of the stream.
      res.set_chunked_content_provider(reply.content_type,
                                       [body](std::size_t offset, httplib::DataSink& sink) {
                                         // The first call writes everything; the next starts at
                                         // the end of the body and closes the stream.
                                         if (offset < body->size()) {
                                           sink.write(body->data() + offset, body->size() - offset);
                                         } else {
                                           sink.done();
                                         }
                                         return true;
                                       });
      return;
    }
    if (steer->stall_body) {
      res.set_content_provider(
          body->size(), reply.content_type,
          [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // Half of the body goes out under a Content-Length for all of it, 5 of 10 bytes for
            // instance. The next call waits up to 30 s and then returns false, which breaks the
            // reply off.
            if (offset == 0 && body->size() > 1) {
              sink.write(body->data(), body->size() / 2);
              return true;
            }
            wait_or_stop(std::chrono::seconds(30));
            return false;
          });
      return;
    }
    if (steer->trickle_bytes > 0) {
      const std::size_t piece = steer->trickle_bytes;
      const auto every = steer->trickle_every;
      const auto gate = steer->after_first_piece;
      res.set_content_provider(body->size(), reply.content_type,
                               [this, body, piece, every, gate](std::size_t offset, std::size_t,
                                                                httplib::DataSink& sink) {
                                 // The first piece leaves at once, and later ones wait first. With
                                 // 10 bytes and pieces of 4 the writes are 4, 4 and 2 bytes.
                                 if (offset > 0 && !wait_or_stop(every)) return false;
                                 // With a gate set, all pieces after the first are held back until
                                 // the test opens it, which gives a reply that is surely under way
                                 // but not finished.
                                 while (offset > 0 && gate && !*gate) {
                                   if (!wait_or_stop(std::chrono::milliseconds(5))) return false;
                                 }
                                 return sink.write(body->data() + offset,
                                                   std::min(piece, body->size() - offset));
                               });
      return;
    }
    if (steer->fault == BodyFault::truncated) {
      res.set_content_provider(body->size(), reply.content_type,
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0 && body->size() > 1) {
                                   // The header promises the full size but one byte less is sent,
                                   // and the second call ends the reply with false.
                                   sink.write(body->data(), body->size() - 1);
                                   return true;
                                 }
                                 return false;
                               });
      return;
    }
    if (steer->declared_length) {
      const std::size_t declared = *steer->declared_length;
      res.set_content_provider(
          declared, reply.content_type,
          [body, declared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0 && !body->empty()) {
              sink.write(body->data(), body->size());
              // When more was declared than the body has, say 8 for 5 bytes, false ends the reply
              // after the real bytes, and the client is left waiting for the other 3.
              return body->size() >= declared;
            }
            return false;
          });
      return;
    }
    res.set_content(*body, reply.content_type);
  }

  using RouteFn = std::function<Reply(Call&)>;

  // One request to a route: logged, steered, served.
  void answer(const std::string& server_name, const std::string& key, const RouteFn& fn,
              const httplib::Request& req, httplib::Response& res, Received* received) {
    // Logged before any delay, stall or handler, so a request shows in the log even when its reply
    // never comes. The log lock is released again before the steer is taken.
    log_request(server_name, key, req, received ? received->body : nullptr);
    auto steer = take_steer(key);
    if (steer && steer->delay.count() > 0 && !wait_or_stop(steer->delay)) return;
    if (steer && steer->stall) {
      // Holds the request without a single reply byte for up to 30 s, or until the service stops.
      // The handler does not run.
      wait_or_stop(std::chrono::seconds(30));
      res.status = 503;
      return;
    }
    Call call{req, {}, steer ? &*steer : nullptr, received};
    // Match 0 is the whole path; the captured segments start at 1, so params[0] is the first
    // placeholder.
    for (std::size_t i = 1; i < req.matches.size(); ++i) call.params.push_back(req.matches[i]);
    Reply reply;
    // A steered body replaces the handler altogether, so no state changes. A steered status alone
    // still lets the handler run, with its effects, and only the reported status differs.
    if (steer && steer->body) {
      reply.status = 200;
    } else {
      try {
        reply = fn(call);
      } catch (const std::exception& e) {
        // Handlers may throw, from at() on a missing record for instance; the message goes back as
        // a 500 and the server thread lives on.
        reply = Reply::error(500, e.what());
      }
    }
    send(req, res, std::move(reply), steer);
  }

  // "part-{session}-{n}": the session and the part number.
  static std::optional<std::pair<std::string, std::uint64_t>> part_key(const std::string& key) {
    if (!key.starts_with("part-")) return std::nullopt;
    // The last dash is the one that counts, as session ids contain dashes themselves:
    // "part-ab-cd-7" gives "ab-cd" and 7.
    const auto dash = key.rfind('-');
    // Position 5 would mean an empty session id, and in "part-7" the last dash is at 4, inside the
    // prefix.
    if (dash <= 5) return std::nullopt;
    try {
      return std::pair{key.substr(5, dash - 5), std::stoull(key.substr(dash + 1))};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // Takes a PUT body in as it arrives, hashing it on the way: SHA-256 for an object, MD5 for a
  // part, which also feeds its session's running digest when it is the next part in order. A
  // body declared small is kept in memory, any other in a memory file. False when the
  // connection broke before the body was complete, or the body could not be kept.
  bool receive(const httplib::Request& req, const httplib::ContentReader& read,
               Received& received) {
    std::optional<quarn::digest::Sha256> sha;
    std::optional<quarn::digest::Md5> md5;
    const std::string key = req.matches.size() > 1 ? req.matches[1].str() : "";
    // Decides the digest before the first byte arrives, from the key alone. Anything that is not a
    // well-formed part key is treated as a whole object.
    if (auto part = part_key(key)) {
      md5.emplace();
      std::lock_guard lock(mutex);
      // The claim is tried once, at the start. If it is refused the part is stored all the same
      // and stored_part offers its bytes to the chain afterwards.
      if (auto it = chains.find(part->first);
          it != chains.end() && it->second->claim(part->second)) {
        received.chain = it->second;
        received.part = part->second;
      }
    } else {
      sha.emplace();
    }
    // Called once per chunk and in order: on this thread for a small body, on the keeper's worker
    // for any other.
    auto hash = [&](const char* data, std::size_t size) {
      if (sha) sha->update(data, size);
      if (md5) md5->update(data, size);
      if (received.chain) received.chain->feed(data, size);
    };
    // Kept apart from hash because the digests may be finished only after the last chunk has gone
    // through it.
    auto digests = [&] {
      if (sha) received.sha256 = sha->finish();
      if (md5) received.md5 = md5->finish();
    };
    static constexpr std::uint64_t SMALL = 1 << 20;
    // A missing or unreadable Content-Length counts as large, so a body of unknown size goes to a
    // memory file.
    std::uint64_t declared = SMALL;
    try {
      declared = std::stoull(req.get_header_value("Content-Length"));
    } catch (const std::exception&) {
    }
    // A body declared at exactly 1 MiB already goes to a memory file.
    if (declared < SMALL) {
      std::string bytes;
      bytes.reserve(declared);
      if (!read([&](const char* data, std::size_t size) {
            hash(data, size);
            bytes.append(data, size);
            return true;
          })) {
        // The caller's Received is then destroyed, and with it any claim on the chain is given up.
        return false;
      }
      digests();
      received.body = std::make_shared<const Piece>(std::move(bytes));
      return true;
    }
    const int fd = ::memfd_create("fake-storage-body", MFD_CLOEXEC);
    if (fd < 0) return false;
    // Declared before the keeper, so it is destroyed after it: the descriptor must stay open until
    // the keeper's worker has been joined.
    auto body = std::make_shared<Piece>(fd, 0);
    BodyKeeper keeper(fd, hash);
    const bool complete =
        read([&](const char* data, std::size_t size) { return keeper.take(data, size); });
    // Must come before digests(), since until the worker has ended it may still be hashing the
    // last buffers.
    const std::optional<std::uint64_t> kept = keeper.finish();
    if (!complete || !kept) return false;
    // The piece was made with size 0 and gets its real size before it is shared as const.
    body->grown_to(*kept);
    digests();
    received.body = std::move(body);
    return true;
  }

  void route(httplib::Server& server, const std::string& server_name, const std::string& key,
             RouteFn fn) {
    // A route key is a method, one space and a path pattern. The whole key is also the name under
    // which steers and log entries are found.
    auto space = key.find(' ');
    std::string method = key.substr(0, space);
    std::string pattern = pattern_regex(key.substr(space + 1));
    if (method == "PUT") {
      // Uploads are taken in as they arrive rather than gathered first.
      server.Put(pattern,
                 [this, server_name, key, fn](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& read) {
                   // Lives until answer returns, so whatever the outcome its destructor settles a
                   // claim that the handler did not use.
                   Received received;
                   if (!receive(req, read, received)) {
                     // A broken upload stops here: it is neither logged nor does it use up a
                     // steer.
                     res.status = 400;
                     return;
                   }
                   answer(server_name, key, fn, req, res, &received);
                 });
      return;
    }
    // fn is captured by value, because the handler outlives this call and stays with the server.
    httplib::Server::Handler handler = [this, server_name, key, fn](const httplib::Request& req,
                                                                    httplib::Response& res) {
      answer(server_name, key, fn, req, res, nullptr);
    };
    if (method == "GET")
      server.Get(pattern, handler);
    else if (method == "POST")
      server.Post(pattern, handler);
    else
      throw std::logic_error("no such method " + method);
  }

  // ---- accounts ----

  std::optional<std::string> token_of(const httplib::Request& req) const {
    auto value = req.get_header_value("Authorization");
    // The scheme and its space are six characters, so a value of exactly six has no token behind
    // it.
    if (!value.starts_with("Token ") || value.size() == 6) return std::nullopt;
    return value.substr(6);
  }

  // The caller's token when the route accepts it.
  std::optional<std::string> authorized(const httplib::Request& req) {
    auto token = token_of(req);
    if (!token) return std::nullopt;
    std::lock_guard lock(mutex);
    // Revocation wins over acceptance: a token that was signed out stays refused even if it is in
    // accepted.
    if (revoked.count(*token)) return std::nullopt;
    if (restricted && !accepted.count(*token)) return std::nullopt;
    return token;
  }

  static Reply unauthorized() {
    return Reply::error(401, "Authentication credentials were not provided.");
  }

  // A share belongs to the token that made it, or, as "user:{id}", to every session of a user
  // that signed in through the sign-in routes. Called with the lock held.
  bool owns(const std::string& owner, const std::string& token) const {
    // The first test covers shares made with this very token. Shares of "user:5" match any access
    // token issued to the user with id 5.
    if (owner == token) return true;
    auto it = access_tokens.find(token);
    return it != access_tokens.end() && owner == "user:" + it->second.id;
  }

  std::string username_of(const std::string& token) {
    // Reads access_tokens without locking, so the caller must hold the mutex. Tokens that did not
    // come from the sign-in routes share one fixed name.
    auto it = access_tokens.find(token);
    return it == access_tokens.end() ? "fake-player" : it->second.username;
  }

  // ---- records ----

  json difficulties_json(const Held& c) const {
    json list = json::array();
    // May wait for a listing that still runs, so the first reader after an upload sees the
    // complete list.
    for (const auto& d : c.listed()) {
      list.push_back({{"path", d.path},
                      {"version", d.version},
                      {"md5", d.md5 ? json(*d.md5) : json(nullptr)}});
    }
    return list;
  }

  json catalog_item_json(const std::string& sha, const Held& c) const {
    std::size_t favs = 0;
    if (auto it = favorites.find(sha); it != favorites.end()) favs = it->second.size();
    return {{"sha256", sha},
            {"item_type", c.content_type},
            {"title", c.title},
            {"artist", c.artist},
            {"creator", c.creator},
            {"version", ""},
            {"tags", ""},
            {"uploader", nullptr},
            {"difficulties", difficulties_json(c)},
            {"bpm", 120.0},
            {"difficulty_rating", 1.5},
            {"total_length_seconds", 90},
            {"game_mode", 0},
            {"cover_url", ""},
            {"audio_preview_url", ""},
            {"download_count", 0},
            {"favorite_count", favs},
            {"play_count", 0},
            {"file_size", c.blob.size},
            {"created_at", "2026-01-01T00:00:00Z"}};
  }

  json collection_json(const Collection& c) const {
    json items = json::array();
    std::uint32_t position = 1;
    for (const auto& sha : c.items) {
      auto it = contents.find(sha);
      // An item without held content is left out and uses up no position: of three items with the
      // second missing, the positions are 1 and 2.
      if (it == contents.end()) continue;
      items.push_back({{"sha256", sha},
                       {"item_type", it->second.content_type},
                       {"title", it->second.title},
                       {"artist", it->second.artist},
                       {"creator", it->second.creator},
                       {"file_size", it->second.blob.size},
                       {"position", position++},
                       {"difficulties", difficulties_json(it->second)}});
    }
    return {{"id", c.id},
            {"owner_username", c.owner_username},
            {"title", c.title},
            {"description", c.description},
            {"cover_url", ""},
            {"is_public", c.is_public},
            {"item_count", items.size()},
            {"items", items},
            {"created_at", c.created_at},
            {"updated_at", c.updated_at}};
  }

  // The count is that of the results passed in; a caller that shows one page of more has to set
  // the total itself.
  static json paged(const json& results) {
    return {
        {"count", results.size()}, {"next", nullptr}, {"previous", nullptr}, {"results", results}};
  }

  static json comment_json(const Comment& c) {
    return {{"id", c.id},
            {"username", c.username},
            {"content", c.content},
            {"created_at", c.created_at}};
  }

  json my_share_json(const Share& s) const {
    return {{"share_code", s.code},
            {"title", s.title},
            {"is_public", s.is_public},
            {"pin_protected", s.pin.has_value() && !s.pin->empty()},
            {"items_count", s.items.size()},
            {"created_at", s.created_at},
            {"expires_at", s.expires_at},
            {"revoked_at", s.revoked_at ? json(*s.revoked_at) : json(nullptr)}};
  }

  json grant_json(const std::string& sha, const Held& c) const {
    return {{"sha256", sha},
            {"content_type", c.content_type},
            {"file_size", c.blob.size},
            {"title", c.title},
            {"difficulties", difficulties_json(c)},
            {"download_url", download_url(sha)}};
  }

  // A share that the caller may open with this PIN, or the refusal.
  std::variant<Share, Reply> open_share(const std::string& code, const json& body) {
    // The refusals come in a fixed order: unknown code 404, revoked 410, wrong PIN 403. Codes are
    // stored in upper case, so a lower-case one is found too. The caller holds the mutex.
    auto it = shares.find(upper(code));
    if (it == shares.end()) return Reply::error(404, "Share not found");
    const Share& share = it->second;
    if (share.revoked_at) return Reply::error(410, "Share was revoked");
    // A PIN that is missing or not a string becomes empty text, which fails against a protected
    // share and does not matter for an open one.
    std::string pin = body.is_object() && body.contains("pin") && body["pin"].is_string()
                          ? body["pin"].get<std::string>()
                          : "";
    if (share.pin && !share.pin->empty() && pin != *share.pin) {
      return Reply::error(403, "Wrong PIN");
    }
    // Returns a copy of the record in the variant, so it does not depend on the map entry.
    return share;
  }

  static std::vector<Difficulty> list_difficulties(const fs::path& file, const Blob& blob) {
    {
      // The scope closes the stream, so all bytes are in the file before the archive reader opens
      // it.
      std::ofstream out(file, std::ios::binary);
      for (const auto& piece : blob.pieces) {
        piece->each([&](const char* data, std::size_t size) {
          out.write(data, static_cast<std::streamsize>(size));
        });
      }
    }
    std::vector<Difficulty> listed;
    // An archive that cannot be read gives an empty list; the upload itself still succeeds.
    if (auto found = quarn::archive::list_beatmap_difficulties(file)) {
      for (auto& d : *found) {
        listed.push_back({std::move(d.path), std::move(d.version), std::move(d.md5)});
      }
    }
    std::error_code ignored;
    fs::remove(file, ignored);
    return listed;
  }

  // The difficulties of an uploaded set, read from its archive as the service lists them. The
  // listing runs on its own, so finishing an upload does not wait for it.
  std::shared_future<std::vector<Difficulty>> list_in_background(const std::string& id,
                                                                 Blob blob) const {
    // The session id in the name keeps listings that run side by side from writing to the same
    // file.
    const fs::path file = dir / ("listing-" + id + ".osz");
    // The blob is moved into the task, so its pieces stay alive until the listing is done, even if
    // the service's maps drop them. The launch policy makes it start now, on another thread.
    return std::async(std::launch::async, list_difficulties, file, std::move(blob)).share();
  }

  void wait_for_listings() const {
    // Holding the mutex while waiting is possible because the listings never need it. Calling this
    // with the mutex already held would deadlock.
    std::lock_guard lock(mutex);
    for (const auto& [sha, c] : contents) {
      if (c.listing.valid()) c.listing.wait();
    }
  }

  std::string add_content(Content content) {
    Held held;
    // The bytes leave content here, before the rest of it is moved into the record. The hashing
    // happens before the lock is taken.
    held.blob = Blob::of(std::move(content.bytes));
    static_cast<Content&>(held) = std::move(content);
    held.bytes.clear();
    const std::string sha = held.blob.sha256;
    std::lock_guard lock(mutex);
    // Both maps get an entry: objects serves the download and contents answers the API. They share
    // the same pieces.
    objects[sha] = held.blob;
    contents[sha] = std::move(held);
    return sha;
  }

  // ---- routes ----

  void storage_routes() {
    route(api, "api", routes::REQUEST_UPLOAD, [this](Call& call) {
      auto token = authorized(call.req);
      if (!token) return unauthorized();
      auto body = call.body();
      // The indexing adds nulls for missing members to the parsed copy, so an absent field fails
      // its type check. A negative or fractional size fails the unsigned check.
      if (!body || !body->is_object() || !(*body)["sha256"].is_string() ||
          !(*body)["file_size"].is_number_unsigned() || !(*body)["content_type"].is_string()) {
        return Reply::error(400, "Invalid upload request");
      }
      // Digests are keyed in lower case throughout, so clients may send either case.
      std::string sha = lower((*body)["sha256"].get<std::string>());
      std::uint64_t size = (*body)["file_size"].get<std::uint64_t>();
      bool multipart = body->value("multipart", false);
      std::lock_guard lock(mutex);
      // Content that is already held needs no upload: no session is made, and the client can go on
      // with the digest.
      if (contents.count(sha)) {
        return Reply::of({{"exists", true}, {"sha256", *call.reported_sha(sha)}});
      }
      Session session;
      session.id = new_uuid();
      session.sha256 = sha;
      session.size = size;
      session.content_type = (*body)["content_type"].get<std::string>();
      session.multipart = multipart;
      session.owner = *token;
      sessions[session.id] = session;
      if (multipart) {
        // No URL yet: the client has to initiate the multipart upload and then have each part
        // signed.
        return Reply::of(
            {{"session_id", session.id}, {"upload_mode", "multipart"}, {"max_size_bytes", size}});
      }
      // With a steered digest the required checksum header is wrong, and the storage then refuses
      // the honest bytes. The session itself keeps the digest the client gave.
      std::string checksum_sha = *call.reported_sha(sha);
      return Reply::of({{"session_id", session.id},
                        {"upload_mode", "single"},
                        {"upload_url", storage_url("upload-" + session.id)},
                        {"method", "PUT"},
                        {"required_headers",
                         {{"Content-Type", "application/octet-stream"},
                          {"Content-Length", std::to_string(size)},
                          {"x-amz-checksum-sha256", checksum_of_digest(checksum_sha)}}},
                        {"max_size_bytes", size}});
    });

    route(api, "api", routes::FINALIZE_UPLOAD, [this](Call& call) {
      auto token = authorized(call.req);
      if (!token) return unauthorized();
      auto body = call.object_with({"session_id"});
      if (!body) return Reply::error(400, "Invalid finalisation request");
      std::lock_guard lock(mutex);
      auto it = sessions.find((*body)["session_id"].get<std::string>());
      if (it == sessions.end()) return Reply::error(404, "Upload session not found");
      Session& session = it->second;
      // Finalising again gives the same reply and changes nothing, so a client may repeat the
      // request after a lost answer.
      if (session.status != "finalized") {
        // Refuses sessions that are still pending or uploading as well as failed and cancelled
        // ones.
        if (session.status != "uploaded") return Reply::error(409, "Upload is not complete");
        // The digest was taken as the bytes came in.
        auto object = objects.find("upload-" + session.id);
        // A missing object gives empty text, which cannot equal a real digest and so ends in the
        // mismatch below.
        std::string actual = object == objects.end() ? "" : object->second.sha256;
        if (actual != session.sha256) {
          // A later attempt then gets 409, since only "uploaded" sessions can be finalised.
          session.status = "failed";
          return Reply::error(400, "Uploaded content does not match its digest");
        }
        Held content;
        content.blob = object->second;
        content.content_type = session.content_type;
        content.title = body->value("title", "");
        content.artist = body->value("artist", "");
        content.creator = body->value("creator", "");
        if (content.content_type == "beatmap") {
          // Started before the record is stored, so whoever finds the content can also wait for
          // its difficulties.
          content.listing = list_in_background(session.id, content.blob);
        }
        // Makes the content downloadable under its digest. The object under the upload key remains
        // and shares its pieces.
        objects[session.sha256] = content.blob;
        contents[session.sha256] = std::move(content);
        session.status = "finalized";
      }
      return Reply::of({{"sha256", *call.reported_sha(session.sha256)}, {"status", "finalized"}});
    });

    route(api, "api", routes::UPLOAD_SESSION, [this](Call& call) {
      if (!authorized(call.req)) return unauthorized();
      std::lock_guard lock(mutex);
      auto it = sessions.find(call.params.at(0));
      if (it == sessions.end()) return Reply::error(404, "Upload session not found");
      // The status is the session's own text, so "failed" and "cancelled" are visible here.
      return Reply::of(
          {{"status", it->second.status}, {"sha256", *call.reported_sha(it->second.sha256)}});
    });

    auto multipart_session = [this](Call& call,
                                    const std::string& id) -> std::variant<Session*, Reply> {
      // Gives a pointer into the sessions map, good only while the caller keeps holding the mutex
      // it took before this call.
      auto it = sessions.find(id);
      if (it == sessions.end()) return Reply::error(404, "Upload session not found");
      if (!it->second.multipart) return Reply::error(400, "Not a multipart session");
      (void)call;
      return &it->second;
    };

    route(api, "api", routes::MULTIPART_INITIATE, [this, multipart_session](Call& call) {
      if (!authorized(call.req)) return unauthorized();
      auto body = call.object_with({"session_id"});
      if (!body) return Reply::error(400, "Invalid request");
      std::lock_guard lock(mutex);
      auto found = multipart_session(call, (*body)["session_id"].get<std::string>());
      if (auto* reply = std::get_if<Reply>(&found)) return *reply;
      Session& s = *std::get<Session*>(found);
      s.part_size = options.part_size;
      // Rounds up: 25 bytes in parts of 10 give (25 + 9) / 10 = 3. An empty file still has one
      // part, of length 0. The configured part size must not be zero.
      s.part_count = s.size == 0 ? 1 : (s.size + s.part_size - 1) / s.part_size;
      s.status = "uploading";
      // Initiating again keeps the chain that is there, so parts already taken in remain counted.
      chains.try_emplace(s.id, std::make_shared<PartChain>());
      return Reply::of(
          {{"session_id", s.id}, {"part_size", s.part_size}, {"part_count", s.part_count}});
    });

    route(api, "api", routes::MULTIPART_STATUS, [this, multipart_session](Call& call) {
      if (!authorized(call.req)) return unauthorized();
      std::lock_guard lock(mutex);
      auto found = multipart_session(call, call.params.at(0));
      if (auto* reply = std::get_if<Reply>(&found)) return *reply;
      Session& s = *std::get<Session*>(found);
      if (s.status == "expired") return Reply::error(410, "Multipart lease expired");
      json parts = json::array();
      for (std::uint64_t n = 1; n <= s.part_count; ++n) {
        // Found by looking for the stored objects, so the list is right in whatever order the
        // parts came, and a client can resume with the missing ones.
        if (objects.count("part-" + s.id + "-" + std::to_string(n))) parts.push_back(n);
      }
      // A finalised session stays completed. All other states, cancelled included, are reported as
      // uploading.
      bool completed = s.status == "uploaded" || s.status == "finalized";
      return Reply::of({{"session_id", s.id},
                        {"status", completed ? "completed" : "uploading"},
                        {"completed", completed},
                        {"part_size", s.part_size},
                        {"part_count", s.part_count},
                        {"uploaded_parts", parts}});
    });

    route(api, "api", routes::MULTIPART_SIGN_PART, [this, multipart_session](Call& call) {
      if (!authorized(call.req)) return unauthorized();
      auto body = call.body();
      if (!body || !body->is_object() || !(*body)["session_id"].is_string() ||
          !(*body)["part_number"].is_number_unsigned()) {
        return Reply::error(400, "Invalid request");
      }
      std::lock_guard lock(mutex);
      auto found = multipart_session(call, (*body)["session_id"].get<std::string>());
      if (auto* reply = std::get_if<Reply>(&found)) return *reply;
      Session& s = *std::get<Session*>(found);
      if (s.status == "expired") return Reply::error(410, "Multipart lease expired");
      auto n = (*body)["part_number"].get<std::uint64_t>();
      if (n < 1 || n > s.part_count) return Reply::error(400, "Part number out of range");
      // Each part has the full size except perhaps the last: with 25 bytes and parts of 10, part 3
      // has min(10, 25 - 20) = 5. The range check above keeps the subtraction from going below
      // zero.
      std::uint64_t length = std::min(s.part_size, s.size - (n - 1) * s.part_size);
      return Reply::of({{"session_id", s.id},
                        {"part_number", n},
                        {"upload_url", storage_url("part-" + s.id + "-" + std::to_string(n))},
                        {"required_headers", {{"Content-Length", std::to_string(length)}}}});
    });

    route(api, "api", routes::MULTIPART_COMPLETE, [this, multipart_session](Call& call) {
      if (!authorized(call.req)) return unauthorized();
      auto body = call.object_with({"session_id"});
      if (!body) return Reply::error(400, "Invalid request");
      std::lock_guard lock(mutex);
      auto found = multipart_session(call, (*body)["session_id"].get<std::string>());
      if (auto* reply = std::get_if<Reply>(&found)) return *reply;
      Session& s = *std::get<Session*>(found);
      // The parts stay as they are, one after another; their digest was taken as they came.
      Blob whole;
      for (std::uint64_t n = 1; n <= s.part_count; ++n) {
        auto part = objects.find("part-" + s.id + "-" + std::to_string(n));
        if (part == objects.end()) return Reply::error(400, "Missing part " + std::to_string(n));
        // Walks the parts by number, not by arrival, so the pieces stand in file order. Only
        // pointers are copied.
        whole.pieces.insert(whole.pieces.end(), part->second.pieces.begin(),
                            part->second.pieces.end());
        whole.size += part->second.size;
      }
      auto chain = chains.find(s.id);
      std::optional<std::string> sha;
      // Usually the digest is already known and nothing is read again. None comes back when the
      // chain broke, or a part is still feeding.
      if (chain != chains.end()) sha = chain->second->whole(s.part_count);
      // The fallback reads every piece once more, with the mutex held, so other requests wait
      // while it runs.
      if (!sha) {
        quarn::digest::Sha256 hasher;
        for (const auto& piece : whole.pieces) {
          if (!piece->each([&](const char* data, std::size_t size) { hasher.update(data, size); }))
            return Reply::error(500, "A part could not be read");
        }
        sha = hasher.finish();
      }
      whole.sha256 = std::move(*sha);
      // Stored under the same key a single upload would use, so finalising treats both kinds
      // alike.
      objects["upload-" + s.id] = std::move(whole);
      // Completing again after finalisation must not set the session back to an earlier state.
      if (s.status != "finalized") s.status = "uploaded";
      return Reply::of({{"session_id", s.id}, {"status", "completed"}});
    });

    route(api, "api", routes::MULTIPART_CANCEL, [this](Call& call) {
      if (!authorized(call.req)) return unauthorized();
      auto body = call.object_with({"session_id"});
      if (!body) return Reply::error(400, "Invalid request");
      std::lock_guard lock(mutex);
      auto it = sessions.find((*body)["session_id"].get<std::string>());
      if (it == sessions.end()) return Reply::error(404, "Upload session not found");
      // Only the state changes. Parts already stored stay in objects.
      it->second.status = "cancelled";
      return Reply::of({{"session_id", it->second.id}, {"status", "cancelled"}});
    });
  }

  void share_routes() {
    route(api, "api", routes::CREATE_SHARE, [this](Call& call) {
      auto token = authorized(call.req);
      if (!token) return unauthorized();
      auto body = call.body();
      if (!body || !body->is_object() || !(*body)["title"].is_string() ||
          !(*body)["items"].is_array() || !(*body)["isPublic"].is_boolean() ||
          !(*body)["expiresInDays"].is_number_unsigned()) {
        return Reply::error(400, "Invalid share request");
      }
      Share share;
      share.title = (*body)["title"].get<std::string>();
      share.is_public = (*body)["isPublic"].get<bool>();
      // The PIN is optional: when absent or null the share has none.
      if ((*body)["pin"].is_string()) share.pin = (*body)["pin"].get<std::string>();
      auto days = (*body)["expiresInDays"].get<std::int64_t>();
      std::lock_guard lock(mutex);
      for (const auto& item : (*body)["items"]) {
        // All items must be held already. One unknown digest refuses the whole share, before
        // anything is stored.
        if (!item.is_string() || !contents.count(lower(item.get<std::string>()))) {
          return Reply::error(400, "Unknown item");
        }
        share.items.push_back(lower(item.get<std::string>()));
      }
      share.code = random_hex(16, true);
      share.created_at = now_text();
      // Days to seconds: 7 days give 604800.
      share.expires_at = now_text(days * 86400);
      share.owner = *token;
      shares[share.code] = share;
      // Times of fixed width sort first by time, and the code behind them keeps two shares of the
      // same second apart.
      share_order[share.created_at + share.code] = share.code;
      return Reply::of({{"share_code", share.code},
                        {"title", share.title},
                        {"expires_at", share.expires_at},
                        {"items_count", share.items.size()}},
                       201);
    });

    route(api, "api", routes::MY_SHARES, [this](Call& call) {
      auto token = authorized(call.req);
      if (!token) return unauthorized();
      std::size_t limit = 20, offset = 0;
      try {
        if (call.req.has_param("limit")) limit = std::stoul(call.req.get_param_value("limit"));
        if (call.req.has_param("offset")) offset = std::stoul(call.req.get_param_value("offset"));
      } catch (const std::exception&) {
        return Reply::error(400, "Invalid pagination");
      }
      std::lock_guard lock(mutex);
      std::vector<const Share*> mine;
      // The index runs oldest first, so walking it backwards gives the newest first without
      // sorting.
      for (auto it = share_order.rbegin(); it != share_order.rend(); ++it) {
        const Share& s = shares.at(it->second);
        if (owns(s.owner, *token)) mine.push_back(&s);
      }
      json results = json::array();
      // With 5 shares, limit 2 and offset 4 this gives one result, and an offset past the end
      // gives an empty list. The count below is the total of the caller's shares, not of this
      // page.
      for (std::size_t i = offset; i < mine.size() && results.size() < limit; ++i) {
        results.push_back(my_share_json(*mine[i]));
      }
      return Reply::of({{"count", mine.size()}, {"results", results}});
    });

    route(api, "api", routes::REVOKE_SHARE, [this](Call& call) {
      auto token = authorized(call.req);
      if (!token) return unauthorized();
      std::lock_guard lock(mutex);
      auto it = shares.find(upper(call.params.at(0)));
      // A share of someone else gets the same answer as one that does not exist, so the caller
      // cannot tell them apart.
      if (it == shares.end() || !owns(it->second.owner, *token)) {
        return Reply::error(404, "Share not found");
      }
      // Repeating the call keeps the time of the first revocation.
      if (!it->second.revoked_at) it->second.revoked_at = now_text();
      return Reply::of({{"share_code", it->second.code}, {"revoked", true}});
    });

    route(api, "api", routes::RESOLVE_SHARE, [this](Call& call) {
      // A body that is missing or not JSON counts as an empty object, so a share without a PIN
      // opens without one. No token is asked for.
      auto body = call.body().value_or(json::object());
      std::lock_guard lock(mutex);
      auto opened = open_share(call.params.at(0), body);
      if (auto* reply = std::get_if<Reply>(&opened)) return *reply;
      const Share& share = std::get<Share>(opened);
      json items = json::array();
      for (const auto& sha : share.items) {
        // at() throws when the content is not held, and answer turns that into a 500. Shares made
        // through the API were checked for this when they were created.
        const Held& c = contents.at(sha);
        items.push_back({{"sha256", sha},
                         {"content_type", c.content_type},
                         {"file_size", c.blob.size},
                         {"title", c.title},
                         {"difficulties", difficulties_json(c)}});
      }
      return Reply::of({{"share_code", share.code},
                        {"title", share.title},
                        {"expires_at", share.expires_at},
                        {"items", items}});
    });

    route(api, "api", routes::SHARE_DOWNLOADS, [this](Call& call) {
      auto body = call.body().value_or(json::object());
      std::lock_guard lock(mutex);
      // Checks the code, revocation and PIN afresh; having resolved the share before gives no
      // right by itself.
      auto opened = open_share(call.params.at(0), body);
      if (auto* reply = std::get_if<Reply>(&opened)) return *reply;
      const Share& share = std::get<Share>(opened);
      if (!body["items"].is_array()) return Reply::error(400, "Invalid selection");
      json grants = json::array();
      for (const auto& item : body["items"]) {
        if (!item.is_string()) return Reply::error(400, "Invalid selection");
        std::string sha = lower(item.get<std::string>());
        // The selection must stay inside the share, even when the service holds the digest for
        // other reasons. One stray item refuses the whole request.
        if (std::find(share.items.begin(), share.items.end(), sha) == share.items.end()) {
          return Reply::error(400, "Item is not in this share");
        }
        grants.push_back(grant_json(sha, contents.at(sha)));
      }
      return Reply::of({{"items", grants}});
    });
  }

  void catalog_routes() {
    route(api, "api", routes::CATALOG_ITEMS, [this](Call& call) {
      std::string q = lower(call.req.get_param_value("q"));
      std::string type = call.req.get_param_value("type");
      std::size_t page = 1, page_size = 20;
      try {
        if (call.req.has_param("page")) page = std::stoul(call.req.get_param_value("page"));
        if (call.req.has_param("page_size"))
          page_size = std::stoul(call.req.get_param_value("page_size"));
      } catch (const std::exception&) {
        return Reply::error(400, "Invalid pagination");
      }
      // Page numbers start at 1; a 0 is read as the first page, which also keeps page - 1 below
      // from wrapping round.
      if (page == 0) page = 1;
      std::lock_guard lock(mutex);
      std::vector<json> matching;
      // The map is ordered by digest, so the items keep their places from one page request to the
      // next while the contents do not change.
      for (const auto& [sha, c] : contents) {
        if (!c.published) continue;
        if (!type.empty() && c.content_type != type) continue;
        // A plain substring search without regard to case for ASCII letters. The joined text also
        // lets a query run from the title into the artist, such as "song band".
        if (!q.empty() &&
            lower(c.title + " " + c.artist + " " + c.creator).find(q) == std::string::npos)
          continue;
        matching.push_back(catalog_item_json(sha, c));
      }
      json results = json::array();
      // Page 2 with 20 per page starts at index 20 and ends at 39 at the latest; a page beyond the
      // end is empty.
      for (std::size_t i = (page - 1) * page_size;
           i < matching.size() && results.size() < page_size; ++i) {
        results.push_back(matching[i]);
      }
      json reply = paged(results);
      // paged() counted this page only, so the count is replaced by the number of all matches.
      reply["count"] = matching.size();
      return Reply::of(reply);
    });

    route(api, "api", routes::CATALOG_ITEM, [this](Call& call) {
      std::lock_guard lock(mutex);
      auto it = contents.find(lower(call.params.at(0)));
      // Content that was uploaded but not published looks the same from here as content that does
      // not exist.
      if (it == contents.end() || !it->second.published) return Reply::error(404, "Not found");
      return Reply::of(catalog_item_json(it->first, it->second));
    });

    route(api, "api", routes::CATALOG_COMMENTS, [this](Call& call) {
      std::lock_guard lock(mutex);
      json results = json::array();
      // Indexing makes an empty entry for a digest without comments, so the reply is an empty list
      // and not a 404.
      for (const auto& c : comments[lower(call.params.at(0))]) {
        results.push_back(comment_json(c));
      }
      return Reply::of(paged(results));
    });

    route(api, "api", routes::CATALOG_COMMENT_CREATE, [this](Call& call) {
      auto token = authorized(call.req);
      if (!token) return unauthorized();
      auto body = call.object_with({"content"});
      if (!body) return Reply::error(400, "Invalid comment");
      std::lock_guard lock(mutex);
      std::string sha = lower(call.params.at(0));
      if (!contents.count(sha)) return Reply::error(404, "Not found");
      // Numbers come from one counter for all contents, taken while the mutex is held, so two
      // comments never share one.
      Comment c{next_comment++, username_of(*token), (*body)["content"].get<std::string>(),
                now_text()};
      comments[sha].push_back(c);
      return Reply::of(comment_json(c), 201);
    });

    route(api, "api", routes::CATALOG_FAVORITE, [this](Call& call) {
      auto token = authorized(call.req);
      if (!token) return unauthorized();
      std::lock_guard lock(mutex);
      std::string sha = lower(call.params.at(0));
      if (!contents.count(sha)) return Reply::error(404, "Not found");
      auto& set = favorites[sha];
      // Each call turns the mark over: the first adds the token, a second removes it again. The
      // reply carries the state after the change.
      bool now = !set.count(*token);
      if (now)
        set.insert(*token);
      else
        set.erase(*token);
      return Reply::of({{"favorited", now}, {"favorite_count", set.size()}});
    });

    route(api, "api", routes::CATALOG_PUBLISH, [this](Call& call) {
      if (!authorized(call.req)) return unauthorized();
      std::lock_guard lock(mutex);
      std::string sha = lower(call.params.at(0));
      auto it = contents.find(sha);
      if (it == contents.end()) return Reply::error(404, "Not found");
      // Publishing again is harmless and gives the same reply. Any accepted token may do it, not
      // only the uploader's.
      it->second.published = true;
      return Reply::of({{"sha256", sha}, {"publication_status", "published"}}, 201);
    });

    route(api, "api", routes::CATALOG_BATCH_DOWNLOAD, [this](Call& call) {
      auto body = call.body();
      if (!body || !body->is_object() || !(*body)["sha256"].is_array()) {
        return Reply::error(400, "Invalid selection");
      }
      std::lock_guard lock(mutex);
      json grants = json::array();
      for (const auto& item : (*body)["sha256"]) {
        if (!item.is_string()) return Reply::error(400, "Invalid selection");
        auto it = contents.find(lower(item.get<std::string>()));
        // An unknown digest is passed over, so the client can get fewer grants than it asked for.
        // A value that is not a string refuses the request.
        if (it == contents.end()) continue;
        grants.push_back({{"sha256", it->first},
                          {"download_url", download_url(it->first)},
                          {"file_size", it->second.blob.size},
                          {"difficulties", difficulties_json(it->second)}});
      }
      return Reply::of({{"grants", grants}});
    });

    route(api, "api", routes::CATALOG_COLLECTIONS, [this](Call& call) {
      // Reads the token without checking it, as the list is open to everyone; a token only adds
      // the private collections it owns.
      auto token = token_of(call.req);
      std::lock_guard lock(mutex);
      json results = json::array();
      for (const auto& [id, c] : collections) {
        if (c.is_public || (token && c.owner == *token)) results.push_back(collection_json(c));
      }
      return Reply::of(paged(results));
    });

    route(api, "api", routes::CATALOG_COLLECTION_CREATE, [this](Call& call) {
      auto token = authorized(call.req);
      if (!token) return unauthorized();
      auto body = call.object_with({"title"});
      if (!body) return Reply::error(400, "Invalid collection");
      std::lock_guard lock(mutex);
      Collection c;
      c.id = new_uuid();
      c.owner = *token;
      c.owner_username = username_of(*token);
      c.title = (*body)["title"].get<std::string>();
      c.description = body->value("description", "");
      c.is_public = body->value("is_public", true);
      c.created_at = c.updated_at = now_text();
      collections[c.id] = c;
      return Reply::of(collection_json(c), 201);
    });

    route(api, "api", routes::CATALOG_COLLECTION, [this](Call& call) {
      std::lock_guard lock(mutex);
      auto it = collections.find(call.params.at(0));
      if (it == collections.end()) return Reply::error(404, "Not found");
      return Reply::of(collection_json(it->second));
    });

    route(api, "api", routes::CATALOG_COLLECTION_ITEMS, [this](Call& call) {
      auto token = authorized(call.req);
      if (!token) return unauthorized();
      auto body = call.body();
      if (!body || !body->is_object()) return Reply::error(400, "Invalid request");
      std::lock_guard lock(mutex);
      auto it = collections.find(call.params.at(0));
      // Another owner's collection is reported as missing, as with shares.
      if (it == collections.end() || it->second.owner != *token)
        return Reply::error(404, "Not found");
      std::vector<std::string> add;
      // Accepts one digest as text or several as an array. Array members that are not strings are
      // skipped.
      const json& given = (*body)["sha256"];
      if (given.is_string())
        add.push_back(lower(given.get<std::string>()));
      else if (given.is_array()) {
        for (const auto& h : given) {
          if (h.is_string()) add.push_back(lower(h.get<std::string>()));
        }
      } else {
        return Reply::error(400, "Invalid request");
      }
      for (const auto& sha : add) {
        if (!contents.count(sha)) return Reply::error(404, "Unknown item");
        // Adding an item that is already there leaves it at its place, so an item appears once in
        // a collection.
        if (std::find(it->second.items.begin(), it->second.items.end(), sha) ==
            it->second.items.end())
          it->second.items.push_back(sha);
      }
      it->second.updated_at = now_text();
      return Reply::of(collection_json(it->second));
    });

    route(api, "api", routes::CATALOG_COLLECTION_DOWNLOAD, [this](Call& call) {
      auto body = call.body();
      if (!body || !body->is_object() || !(*body)["sha256"].is_array()) {
        return Reply::error(400, "Invalid selection");
      }
      std::lock_guard lock(mutex);
      auto it = collections.find(call.params.at(0));
      if (it == collections.end()) return Reply::error(404, "Not found");
      json grants = json::array();
      for (const auto& item : (*body)["sha256"]) {
        if (!item.is_string()) return Reply::error(400, "Invalid selection");
        std::string sha = lower(item.get<std::string>());
        auto c = contents.find(sha);
        // Passes over unknown digests like the batch download, and does not check whether the item
        // belongs to the collection.
        if (c == contents.end()) continue;
        grants.push_back({{"sha256", sha},
                          {"download_url", download_url(sha)},
                          {"file_size", c->second.blob.size},
                          {"difficulties", difficulties_json(c->second)}});
      }
      return Reply::of(
          {{"collection_id", it->first}, {"grants", grants}, {"next_offset", nullptr}});
    });
  }

  // Issues a fresh pair of tokens and records both. It changes the token maps without locking, so
  // the caller must hold the mutex.
  json token_reply(const User& user) {
    std::string token = random_hex(20);
    std::string refresh = random_hex(20);
    access_tokens[token] = user;
    refresh_tokens[refresh] = user;
    // In restricted mode a token from signing in would otherwise be refused at its first use.
    if (restricted) accepted.insert(token);
    return {{"token", token},
            {"refresh_token", refresh},
            {"offline_grant", nullptr},
            {"user", {{"id", user.id}, {"username", user.username}}}};
  }

  void auth_routes() {
    route(api, "api", routes::AUTH_REQUEST_OTP, [](Call& call) {
      auto body = call.object_with({"phone_number"});
      if (!body) return Reply::error(400, "A phone number is required");
      return Reply::of({{"detail", "Code sent"}});
    });

    route(api, "api", routes::AUTH_VERIFY_OTP, [this](Call& call) {
      auto body = call.object_with({"phone_number", "code"});
      if (!body) return Reply::error(400, "Phone number and code are required");
      if ((*body)["code"].get<std::string>() != OTP_CODE) return Reply::error(400, "Invalid code");
      std::string phone = (*body)["phone_number"].get<std::string>();
      std::lock_guard lock(mutex);
      auto it = phones.find(phone);
      // A known number signs in at once. An unknown one gets a registration token that has to be
      // passed to the link route together with a username.
      if (it == phones.end()) {
        std::string registration = random_hex(16);
        registrations[registration] = phone;
        return Reply::of(
            {{"status", "registration_required"}, {"registration_token", registration}});
      }
      json reply = token_reply(it->second);
      reply["status"] = "authenticated";
      return Reply::of(reply);
    });

    route(api, "api", routes::AUTH_LINK_ACCOUNT, [this](Call& call) {
      auto body = call.object_with({"registration_token", "osu_username"});
      if (!body) return Reply::error(400, "Invalid link request");
      std::lock_guard lock(mutex);
      auto it = registrations.find((*body)["registration_token"].get<std::string>());
      if (it == registrations.end()) return Reply::error(400, "Registration expired");
      // The constructor has put one number in, so the first account linked gets id 101.
      User user{std::to_string(100 + phones.size()), (*body)["osu_username"].get<std::string>()};
      phones[it->second] = user;
      // The registration token works once. it->second was used on the line before, as erasing ends
      // the iterator.
      registrations.erase(it);
      return Reply::of(token_reply(user));
    });

    route(api, "api", routes::AUTH_REFRESH, [this](Call& call) {
      auto body = call.object_with({"refresh_token"});
      if (!body) return Reply::error(400, "Invalid refresh request");
      std::lock_guard lock(mutex);
      auto it = refresh_tokens.find((*body)["refresh_token"].get<std::string>());
      if (it == refresh_tokens.end()) return Reply::error(401, "Session expired");
      User user = it->second;
      // A refresh token works once; the reply carries its successor, and a second use of the old
      // one gets 401.
      refresh_tokens.erase(it);
      json reply = token_reply(user);
      // The refresh reply leaves the user out; only the tokens and the offline grant remain.
      reply.erase("user");
      return Reply::of(reply);
    });

    route(api, "api", routes::AUTH_LOGOUT, [this](Call& call) {
      auto token = authorized(call.req);
      if (!token) return unauthorized();
      std::lock_guard lock(mutex);
      // Blocks this access token only. The refresh tokens and other sessions of the same user go
      // on working.
      revoked.insert(*token);
      return Reply::of({{"detail", "Signed out"}});
    });

    route(api, "api", routes::AUTH_PROFILE, [this](Call& call) {
      auto token = authorized(call.req);
      if (!token) return unauthorized();
      std::lock_guard lock(mutex);
      auto it = access_tokens.find(*token);
      // Tokens accepted without a sign-in have no user record and get a fixed profile.
      if (it == access_tokens.end()) return Reply::of({{"id", "1"}, {"username", "fake-player"}});
      return Reply::of({{"id", it->second.id}, {"username", it->second.username}});
    });

    // The page's preflight, answered for its own origin only.
    api.Options(R"(/api/v1/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // Registered directly on the server, so it is logged under the bare key "OPTIONS" and no
      // steer applies.
      log_request("api", "OPTIONS", req);
      res.status = 204;
      if (req.get_header_value("Origin") == PAGE_ORIGIN) {
        add_cors(req, res);
        res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
        res.set_header("Access-Control-Max-Age", "600");
      }
    });
  }

  void object_routes() {
    route(*storage, "storage", routes::STORAGE_PUT, [this](Call& call) {
      const auto& req = call.req;
      // Never null here: PUT routes always pass the received body on.
      Received& got = *call.received;
      const PiecePtr& body = got.body;
      // The permission is in the URL itself, so a client that also sends its API token to the
      // storage is caught.
      if (req.has_header("Authorization"))
        return Reply::error(400, "Unexpected Authorization header");
      const std::string key = call.params.at(0);
      if (key.starts_with("part-")) {
        // part-{session}-{n}
        auto dash = key.rfind('-');
        // Five characters of prefix go, and the last dash ends the id, whose own dashes stay in
        // it.
        std::string id = key.substr(5, dash - 5);
        std::shared_ptr<PartChain> chain;
        std::uint64_t n = 0;
        {
          std::lock_guard lock(mutex);
          // Checked again although signing did so, since the URL could be used for a session that
          // was never initiated. The part count is then 0 and every number is refused.
          auto it = sessions.find(id);
          if (it == sessions.end() || !it->second.multipart)
            return Reply::error(404, "No such upload");
          n = std::stoull(key.substr(dash + 1));
          const Session& s = it->second;
          if (n < 1 || n > s.part_count) return Reply::error(400, "Part out of range");
          std::uint64_t length = std::min(s.part_size, s.size - (n - 1) * s.part_size);
          // Both the declared and the received length must fit, so a part with the wrong size
          // never enters objects.
          if (req.get_header_value("Content-Length") != std::to_string(length) ||
              body->size() != length) {
            return Reply::error(400, "Part length does not match");
          }
          // The digest is left empty: a part has only an MD5, and the SHA-256 is worked out over
          // all the parts together.
          objects[key] = Blob{{body}, body->size(), ""};
          if (auto c = chains.find(id); c != chains.end()) chain = c->second;
        }
        // Called after the mutex is released, because the chain may now read and hash parts that
        // were waiting. It has a lock of its own.
        got.stored_part(n, chain);
        // The ETag is the part's MD5 in quotation marks, which are part of the value.
        return Reply{200, "", "application/xml", {{"ETag", "\"" + got.md5 + "\""}}};
      }
      if (req.get_header_value("Content-Type") != "application/octet-stream") {
        return Reply::error(400, "Content-Type must be application/octet-stream");
      }
      if (req.get_header_value("Content-Length") != std::to_string(body->size())) {
        return Reply::error(400, "Content-Length does not match");
      }
      const std::string& sha = got.sha256;
      // Compares the checksum header with the digest of what really arrived, so damage on the way
      // and a wrong header both end here.
      if (req.get_header_value("x-amz-checksum-sha256") != checksum_of_digest(sha)) {
        return Reply::error(400, "BadDigest");
      }
      std::lock_guard lock(mutex);
      if (key.starts_with("upload-")) {
        auto it = sessions.find(key.substr(7));
        if (it == sessions.end()) return Reply::error(404, "No such upload");
        // The header only proves that the bytes arrived whole; this check ties them to the file
        // the session was opened for.
        if (it->second.sha256 != sha || it->second.size != body->size()) {
          return Reply::error(400, "Content does not match the upload session");
        }
        // Only a pending session moves on, so sending the object again does not reopen one that
        // was finalised or cancelled.
        if (it->second.status == "pending") it->second.status = "uploaded";
      }
      objects[key] = Blob{{body}, body->size(), sha};
      return Reply{200, "", "application/xml", {}};
    });

    route(*storage, "storage", routes::STORAGE_GET, [this](Call& call) {
      std::lock_guard lock(mutex);
      auto it = objects.find(call.params.at(0));
      if (it == objects.end()) return Reply::error(404, "NoSuchKey");
      // The query is not looked at, so the signature in a download URL has no effect here. The
      // whole object is joined in memory first, which also lets a steer alter it.
      return Reply{200, it->second.joined(), "application/octet-stream", {}};
    });
  }

  void control_routes() {
    // The control routes go straight to the server and not through route(), so they do not show in
    // the log and cannot be steered.
    api.Post("/_fake/steer", [this](const httplib::Request& req, httplib::Response& res) {
      try {
        json body = json::parse(req.body);
        Steer s;
        const json& j = body.at("steer");
        if (j.contains("status")) s.status = j["status"].get<int>();
        if (j.contains("body")) s.body = j["body"].get<std::string>();
        if (j.contains("content_type")) s.content_type = j["content_type"].get<std::string>();
        if (j.contains("delay_ms")) s.delay = std::chrono::milliseconds(j["delay_ms"].get<int>());
        s.stall = j.value("stall", false);
        s.stall_body = j.value("stall_body", false);
        std::string fault = j.value("fault", "none");
        // An unknown fault name means no fault.
        s.fault = fault == "truncated"      ? BodyFault::truncated
                  : fault == "extra_byte"   ? BodyFault::extra_byte
                  : fault == "flipped_byte" ? BodyFault::flipped_byte
                                            : BodyFault::none;
        if (j.contains("location")) s.location = j["location"].get<std::string>();
        if (j.contains("declared_length"))
          s.declared_length = j["declared_length"].get<std::uint64_t>();
        s.no_length = j.value("no_length", false);
        s.trickle_bytes = j.value("trickle_bytes", std::size_t{0});
        if (j.contains("trickle_every_ms"))
          s.trickle_every = std::chrono::milliseconds(j["trickle_every_ms"].get<int>());
        if (j.contains("sha256")) s.sha256 = j["sha256"].get<std::string>();
        if (j.contains("pad_to")) s.pad_to = j["pad_to"].get<std::size_t>();
        // Without a count the steer stays for all later requests to its route.
        s.times = j.value("times", 0);
        std::lock_guard lock(mutex);
        // Queued behind earlier steers of the same route. A missing "route" throws and gives 400,
        // with nothing queued.
        steers[body.at("route").get<std::string>()].push_back(std::move(s));
        res.set_content("{}", "application/json");
      } catch (const std::exception& e) {
        res.status = 400;
        res.set_content(json{{"error", e.what()}}.dump(), "application/json");
      }
    });
    // Shares of a signed-in user, for listing tests: {"user", "count", "expires_at"?}.
    api.Post("/_fake/shares", [this](const httplib::Request& req, httplib::Response& res) {
      try {
        json body = json::parse(req.body);
        const std::string owner = "user:" + body.at("user").get<std::string>();
        const int count = body.at("count").get<int>();
        json codes = json::array();
        for (int i = 0; i < count; ++i) {
          Share share;
          share.title = "Share " + std::to_string(i + 1);
          share.owner = owner;
          // Distinct creation times keep the newest-first order the same as the numbering.
          share.created_at = now_text(-(i + 1));
          if (body.contains("expires_at")) share.expires_at = body["expires_at"].get<std::string>();
          codes.push_back(add_share(std::move(share)));
        }
        res.set_content(json{{"codes", codes}}.dump(), "application/json");
      } catch (const std::exception& e) {
        res.status = 400;
        res.set_content(json{{"error", e.what()}}.dump(), "application/json");
      }
    });
    api.Post("/_fake/reset", [this](const httplib::Request&, httplib::Response& res) {
      // Only steering and the log are cleared. Contents, shares, sessions and sign-ins stay.
      std::lock_guard lock(mutex);
      steers.clear();
      requests.clear();
      res.set_content("{}", "application/json");
    });
    api.Get("/_fake/log", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(log_json_locked().dump(), "application/json");
    });
  }

  json log_json_locked() const {
    // Takes the lock itself, so it must not be called with the mutex held.
    std::lock_guard lock(mutex);
    json list = json::array();
    for (const auto& entry : requests) {
      const LoggedRequest r = entry.copy();
      json headers = json::array();
      for (const auto& [k, v] : r.headers) headers.push_back({k, v});
      // A logged body can be any bytes, and the JSON writer throws on text that is not valid
      // UTF-8, so invalid bytes are replaced first.
      list.push_back({{"server", r.server},
                      {"route", r.route},
                      {"method", r.method},
                      {"path", r.path},
                      {"query", r.query},
                      {"target", r.target},
                      {"headers", headers},
                      {"body", quarn::text::decode_utf8_lossy(r.body)}});
    }
    return list;
  }

  void load_seed(const fs::path& seed) {
    // From file name to digest, so that shares.json can name its items by file.
    std::map<std::string, std::string> by_name;
    for (const auto& entry : fs::directory_iterator(seed)) {
      auto ext = lower(entry.path().extension().string());
      // The extension decides the type, without regard to case; all other files are ignored.
      if (ext != ".osz" && ext != ".osk") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      Content c;
      c.bytes.assign(std::istreambuf_iterator<char>(in), {});
      c.content_type = ext == ".osz" ? "beatmap" : "skin";
      c.title = entry.path().stem().string();
      c.artist = "Seed";
      c.creator = "seed";
      c.published = true;
      // The digest is worked out from the bytes, so two files with equal bytes become one content
      // under two names.
      by_name[entry.path().filename().string()] = add_content(std::move(c));
    }
    fs::path shares_file = seed / "shares.json";
    // A seed folder may hold contents only.
    if (!fs::exists(shares_file)) return;
    std::ifstream in(shares_file);
    json list = json::parse(in);
    for (const auto& s : list) {
      Share share;
      // An empty code is filled in by add_share with a random one.
      share.code = s.value("code", "");
      share.title = s.value("title", "Seeded share");
      if (s.contains("pin")) share.pin = s["pin"].get<std::string>();
      share.is_public = s.value("is_public", false);
      for (const auto& name : s.at("items"))
        share.items.push_back(by_name.at(name.get<std::string>()));
      share.owner = s.value("owner", "");
      add_share(std::move(share));
    }
  }

  std::string add_share(Share share) {
    // Fills in what the caller left out: a random code, the present time, and an end seven days
    // from now. Given codes become upper case and digests lower case, which is how the lookups
    // expect them.
    if (share.code.empty()) share.code = random_hex(16, true);
    share.code = upper(share.code);
    if (share.created_at.empty()) share.created_at = now_text();
    if (share.expires_at.empty()) share.expires_at = now_text(7 * 86400);
    for (auto& item : share.items) item = lower(item);
    std::lock_guard lock(mutex);
    // Both maps must get the share: without this entry it could be opened but would not appear in
    // its owner's list.
    share_order[share.created_at + share.code] = share.code;
    // Copied first, because the share is moved into the map on the next line.
    std::string code = share.code;
    shares[code] = std::move(share);
    return code;
  }
};

ShareService::ShareService(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  if (m.options.work_dir.empty()) {
    // mkdtemp replaces the six X characters in this very string, which afterwards holds the real
    // path.
    std::string tmpl = (fs::temp_directory_path() / "quarn-fake-share-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("no temporary folder");
    m.dir = tmpl;
    m.own_dir = true;
  } else {
    m.dir = m.options.work_dir;
    fs::create_directories(m.dir);
  }
  const std::string host = storage_host();
  // Names the bucket host, the provider's domain and its subdomains, so client checks of the
  // storage host name succeed against 127.0.0.1.
  m.certificate = std::make_unique<TestCertificate>(
      std::vector<std::string>{host, "*." + std::string(service_hosts::STORAGE_PROVIDER_DOMAIN),
                               std::string(service_hosts::STORAGE_PROVIDER_DOMAIN), "localhost"});
  {
    // Closed at the end of the scope, so the PEM is complete before a client is told about the
    // file.
    std::ofstream out(m.dir / "storage-ca.pem", std::ios::binary);
    out << m.certificate->pem;
  }
  m.storage = std::make_unique<httplib::SSLServer>(m.certificate->cert, m.certificate->key);
  if (!m.storage->is_valid()) throw std::runtime_error("the storage server could not start TLS");

  for (httplib::Server* server :
       {static_cast<httplib::Server*>(&m.api), static_cast<httplib::Server*>(m.storage.get())}) {
    // Sixteen threads for each server, so a few stalled or delayed replies do not keep other
    // requests waiting.
    server->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // An idle connection holds its thread for at most a second, which keeps stopping the servers
    // short.
    server->set_keep_alive_timeout(1);
    server->set_error_handler([&m](const httplib::Request& req, httplib::Response& res) {
      // Handlers that answer 404 have a body already and were logged. An empty body means that no
      // route matched, so the request is logged here under an empty key.
      if (res.status == 404 && res.body.empty()) {
        m.log_request(req.local_port == m.storage_port ? "storage" : "api", "", req);
        res.set_content(R"({"error":"No such route"})", "application/json");
      }
    });
  }
  // All routes are registered before the servers listen, so no request can meet a half-filled
  // table.
  m.storage_routes();
  m.share_routes();
  m.catalog_routes();
  m.auth_routes();
  m.object_routes();
  m.control_routes();

  // Port 0 asks for any free port. In both cases the result is the port in use, or a value of 0 or
  // less on failure.
  auto bind = [](httplib::Server& server, int port) {
    if (port == 0) return server.bind_to_any_port("127.0.0.1");
    return server.bind_to_port("127.0.0.1", port) ? port : -1;
  };
  m.api_port = bind(m.api, m.options.port);
  m.storage_port = bind(*m.storage, m.options.storage_port);
  // Bound before the threads start, so a port in use is reported as an exception here and the
  // chosen ports are known from now on.
  if (m.api_port <= 0 || m.storage_port <= 0) throw std::runtime_error("could not bind the fake");
  m.api_thread = std::thread([&m] { m.api.listen_after_bind(); });
  m.storage_thread = std::thread([&m] { m.storage->listen_after_bind(); });
  // A stop() that comes before the accept loop runs is lost, so the loops must be running
  // before anyone can destroy the service.
  while (!m.api.is_running() || !m.storage->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  {
    // The servers run already, so from here on the state has to be changed under the lock.
    std::lock_guard lock(m.mutex);
    m.phones["+10000000001"] = User{"1", "fake-player"};
  }
  if (!m.options.seed.empty()) m.load_seed(m.options.seed);

#ifdef QUARN_TEST_BUILD
  // From here the client under test trusts this certificate and reaches the storage host's port
  // 443 at the loopback port.
  quarn::http::testing::set_ca_file(ca_file().string());
  quarn::http::testing::map_host(host, 443, "127.0.0.1", m.storage_port);
#endif
}

ShareService::~ShareService() {
  Impl& m = *impl_;
#ifdef QUARN_TEST_BUILD
  quarn::http::testing::reset();
#endif
  // Set before the servers are stopped, so that handlers inside a stall or delay return soon and
  // the joins below do not wait 30 s for them.
  m.stopping = true;
  m.api.stop();
  m.storage->stop();
  if (m.api_thread.joinable()) m.api_thread.join();
  if (m.storage_thread.joinable()) m.storage_thread.join();
  // After the joins no request can start another listing. The running ones must end before the
  // folder goes, as they write and read files in it.
  m.wait_for_listings();
  if (m.own_dir) {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(m.dir, ec);
  }
}

int ShareService::port() const {
  return impl_->api_port;
}
int ShareService::storage_port() const {
  return impl_->storage_port;
}
std::string ShareService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->api_port);
}
std::string ShareService::storage_host() {
  // One fixed host under the provider's domain; the certificate, the URLs and the client's mapping
  // all have to use this name.
  return "bucket." + std::string(service_hosts::STORAGE_PROVIDER_DOMAIN);
}
std::string ShareService::storage_url(const std::string& key) {
  return "https://" + storage_host() + "/o/" + key;
}
std::string ShareService::download_url(const std::string& sha256) {
  // Content is stored under its digest, so the digest is the object key. The query only gives the
  // URL the look of a signed one.
  return storage_url(sha256) + "?X-Amz-Signature=fake";
}
fs::path ShareService::ca_file() const {
  return impl_->dir / "storage-ca.pem";
}
std::string ShareService::connect_to() const {
  // In the form that curl's --connect-to option takes: host, port, then the address and port to
  // use in their place.
  return storage_host() + ":443:127.0.0.1:" + std::to_string(impl_->storage_port);
}

void ShareService::set_storage_read_timeout(std::chrono::seconds timeout) {
  impl_->storage->set_read_timeout(timeout);
}

void ShareService::steer(const std::string& route, Steer steer) {
  std::lock_guard lock(impl_->mutex);
  // Steers for one route are used in the order in which they were added.
  impl_->steers[route].push_back(std::move(steer));
}
void ShareService::clear_steering() {
  std::lock_guard lock(impl_->mutex);
  impl_->steers.clear();
}

std::vector<LoggedRequest> ShareService::log() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<LoggedRequest> out;
  // Full copies are made under the lock, bodies included, so the result stays as it is while
  // requests go on coming in.
  for (const auto& r : impl_->requests) out.push_back(r.copy());
  return out;
}
std::vector<LoggedRequest> ShareService::log_for(const std::string& route) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<LoggedRequest> out;
  for (const auto& r : impl_->requests) {
    // The comparison is exact, so the same route key is needed as for steering. An empty key finds
    // the requests that matched no route.
    if (r.request.route == route) out.push_back(r.copy());
  }
  return out;
}
void ShareService::clear_log() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}
nlohmann::json ShareService::log_json() const {
  return impl_->log_json_locked();
}

void ShareService::accept_token(const std::string& token) {
  std::lock_guard lock(impl_->mutex);
  // The first call switches the service from taking any token to taking only listed ones, so
  // tokens used until then stop working unless they are added too.
  impl_->restricted = true;
  impl_->accepted.insert(token);
}

std::string ShareService::add_content(Content content) {
  return impl_->add_content(std::move(content));
}
std::optional<Content> ShareService::content(const std::string& sha256) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->contents.find(lower(sha256));
  if (it == impl_->contents.end()) return std::nullopt;
  // Waits for the difficulties if they are still being listed, and copies the bytes, so the caller
  // gets a complete and independent record.
  return it->second.copy();
}
std::string ShareService::add_share(Share share) {
  return impl_->add_share(std::move(share));
}
std::optional<Share> ShareService::share(const std::string& code) const {
  std::lock_guard lock(impl_->mutex);
  // The code is found in either case, and revoked shares are returned as well.
  auto it = impl_->shares.find(upper(code));
  if (it == impl_->shares.end()) return std::nullopt;
  return it->second;
}
std::optional<std::string> ShareService::object(const std::string& key) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->objects.find(key);
  if (it == impl_->objects.end()) return std::nullopt;
  return it->second.joined();
}
void ShareService::put_object(const std::string& key, std::string bytes) {
  // Hashed before the lock is taken, so a large object does not hold up requests.
  Blob blob = Blob::of(std::move(bytes));
  std::lock_guard lock(impl_->mutex);
  // A part set from outside was never hashed in order: its session's completion hashes again.
  if (auto part = Impl::part_key(key)) impl_->chains.erase(part->first);
  // Replaces whatever stood under the key, without the checks a PUT goes through, so a test can
  // plant bytes that do not match their session.
  impl_->objects[key] = std::move(blob);
}

}  // namespace quarn::fake
