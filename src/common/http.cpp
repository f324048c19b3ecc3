/*
 * Runs one HTTP transfer per call on libcurl's multi interface, driven by a loop on the calling
 * thread. Client::stream checks the headers, sets up a Transfer on its stack and passes it to the
 * curl callbacks, which feed the head and body to the caller's handlers. A callback that wants to
 * end the transfer records why in the Transfer and returns a value curl treats as an error. After
 * the loop, stream reads those flags before curl's own code to choose the result. Client::fetch
 * sits on top and gathers the body in memory.
 */
#include "quarn/common/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "quarn/common/test_switches.hpp"
#include "quarn/common/text.hpp"

namespace quarn::http {

namespace {

std::once_flag GLOBAL_INIT;
CURLcode GLOBAL_INIT_RESULT = CURLE_OK;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' is 0x41 and becomes 0x61, 'a'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Accepts only a whole decimal number: "12" gives 12, while "12abc", "-1" and a value too large
// for 64 bits give nothing, which leaves the length unknown.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  text = quarn::text::trim_ascii(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

#ifdef QUARN_TEST_BUILD
struct Seam {
  std::mutex mutex;
  std::string ca_file;
  std::vector<std::string> connect_to;
};
Seam& seam() {
  static Seam SEAM;
  return SEAM;
}
#endif

struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    // On failure curl returns null and leaves the old list intact, so list is replaced only on
    // success and the destructor can still free it.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// Everything one transfer's callbacks share.
struct Transfer {
  const Request* request = nullptr;
  const HeadHandler* on_head = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  std::optional<std::uint64_t> cap;
  std::stop_token stop;
  CURL* easy = nullptr;

  std::size_t body_offset = 0;  // into request->body when there is no source
  Head head;
  bool head_done = false;
  // Means the head handler wanted no body; stream still returns the head as a success.
  bool declined = false;
  bool too_large = false;
  bool stopped = false;
  bool idle_expired = false;
  bool head_expired = false;
  std::optional<Failure> handler_error;
  std::uint64_t received = 0;
  // Start of the current silence, which the idle limit is measured against.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();

  void touch() { last_activity = std::chrono::steady_clock::now(); }
};

// Checked in every callback so that a stop ends the transfer at its next byte.
bool stop_seen(Transfer& t) {
  if (t.stop.stop_requested()) t.stopped = true;
  return t.stopped;
}

// Closes the head, either at its blank line or, if that has not happened, at the first body bytes.
// The handler is asked before the cap is applied, so a declined reply is not reported as too
// large. With a cap of 1000, a declared length of 1500 fails here before any body is read.
bool finish_head(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  t.head.status = static_cast<int>(status);
  if (auto length = t.head.headers.get("content-length")) {
    t.head.content_length = parse_length(*length);
  }
  t.head_done = true;
  if (t.on_head && *t.on_head && !(*t.on_head)(t.head)) {
    t.declined = true;
    return false;
  }
  if (t.cap && t.head.content_length && *t.head.content_length > *t.cap) {
    t.too_large = true;
    return false;
  }
  return true;
}

// curl passes one complete header line per call, and returning anything but its full size ends the
// transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (stop_seen(t)) return 0;
  t.touch();
  if (t.head_done) return n;  // trailers
  // Counted before the line end is trimmed and not reset by a new status line, so interim heads
  // are included.
  t.head.bytes += n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line opens a new head, so fields of an interim head before it are dropped.
  if (line.starts_with("HTTP/")) {
    t.head.headers = Headers();
    return n;
  }
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return n;  // an interim head; the real one follows
    return finish_head(t) ? n : 0;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.head.headers.add(std::string(line.substr(0, colon)),
                     std::string(quarn::text::trim_ascii(line.substr(colon + 1))));
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (stop_seen(t)) return 0;
  t.touch();
  if (!t.head_done && !finish_head(t)) return 0;
  // Written as a subtraction so that adding n cannot overflow; the first test keeps the
  // subtraction from wrapping. With a cap of 10 and 8 received, a chunk of 3 exceeds the 2 left
  // and none of it reaches the handler.
  if (t.cap && (t.received > *t.cap || n > *t.cap - t.received)) {
    t.too_large = true;
    return 0;
  }
  t.received += n;
  if (t.on_chunk && *t.on_chunk) {
    if (auto status = (*t.on_chunk)(std::string_view(data, n)); !status) {
      t.handler_error = Failure{Fault::handler, status.error()};
      return 0;
    }
    // Time the handler spent (a rate limiter's wait) is not silence on the link.
    t.touch();
  }
  return n;
}

// Fills curl's buffer from the source or from the body string; returning 0 tells curl the upload
// is complete. A 10-byte body read through a 4-byte buffer goes out as 4, 4 and 2, then 0.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (stop_seen(t)) return CURL_READFUNC_ABORT;
  t.touch();
  if (t.request->source) {
    auto got = t.request->source(buffer, n);
    if (!got) {
      t.handler_error = Failure{Fault::handler, got.error()};
      return CURL_READFUNC_ABORT;
    }
    // A source that claims more than the buffer holds is cut to n.
    return std::min(*got, n);
  }
  const std::string& body = t.request->body;
  const std::size_t take = std::min(n, body.size() - t.body_offset);
  std::copy_n(body.data() + t.body_offset, take, buffer);
  t.body_offset += take;
  return take;
}

// Called by curl even when no data moves, so a stop is noticed during connecting or silence too. A
// nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return stop_seen(*static_cast<Transfer*>(user)) ? 1 : 0;
}

}  // namespace

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields)
    : fields_(fields) {}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Removes every field of that name, whatever its case, and appends the new one at the end, so its
// position may change.
void Headers::set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return quarn::text::ascii_iequals(f.first, name); });
  add(std::move(name), std::move(value));
}

// With repeated fields the first one added wins; count tells whether there are more.
std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (quarn::text::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(), [&](const auto& f) {
    return quarn::text::ascii_iequals(f.first, name);
  }));
}

bool success_status(int status) {
  return status >= 200 && status <= 299;
}
bool valid_field_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// Refuses control characters other than tab, above all CR and LF, which would end the line and let
// a value start a header of its own. An empty value passes.
bool valid_field_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and wrongly fall below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool sendable_header(std::string_view name, std::string_view value) {
  return valid_field_name(name) && valid_field_value(value);
}

bool initialize() {
  // The result is kept beside the flag, so after a failed setup later calls report the failure and
  // do not try again.
  std::call_once(GLOBAL_INIT, [] { GLOBAL_INIT_RESULT = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return GLOBAL_INIT_RESULT == CURLE_OK;
}

Result<Client> Client::create(Limits limits) {
  if (!initialize()) return fail("The transfer library could not be set up");
  return Client(limits);
}

// Blocks until the transfer ends, with both handlers run on the calling thread. Success means a
// head arrived, whatever its status: a 404 is a result, not a failure.
HttpResult<Head> Client::stream(const Request& request, const HeadHandler& on_head,
                                const ChunkHandler& on_chunk, std::stop_token stop) const {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto failure = [](Fault kind, std::string detail) {
    return std::unexpected(Failure{kind, std::move(detail)});
  };

  for (const auto& [name, value] : request.headers.fields()) {
    if (!sendable_header(name, value))
      return failure(Fault::send, "header cannot be sent: " + name);
  }
  // Spares the setup when the stop came before the call.
  if (stop.stop_requested()) return failure(Fault::stopped, "stopped");

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!easy || !multi) return failure(Fault::send, "no transfer handle");

  Transfer t;
  t.request = &request;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  t.cap = limits_.reply_cap;
  t.stop = stop;
  t.easy = easy.get();

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed; a 3xx reply comes back to the caller like any other.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for timeouts, which is unsafe in a program with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
  if (limits_.connect) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect->count()));
  }
  // Keeps a proxy's answer to CONNECT away from on_header, where it would look like the reply's
  // head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // Progress is off by default, and on_progress would not be called without this.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  // POST and PUT count as having a body even when it is empty, so they still announce a length of
  // 0.
  const bool has_body = request.source || !request.body.empty() || request.method == "POST" ||
                        request.method == "PUT";
  // -1 tells curl the size is unknown, and over HTTP/1.1 it then sends the body in chunks.
  const curl_off_t body_size =
      request.source ? (request.source_size ? static_cast<curl_off_t>(*request.source_size) : -1)
                     : static_cast<curl_off_t>(request.body.size());
  if (has_body) {
    curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    // No post fields are set, so curl fetches the body through on_read.
    if (request.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
    } else {
      // Upload mode implies PUT, so another method with a body, such as PATCH, needs its name set
      // as well.
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, body_size);
      if (request.method != "PUT")
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Setting only the method name would leave curl waiting for a body that a HEAD reply does not
    // have.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Only the caller's headers go out: curl's own Expect, Accept and form content type are
  // switched off (an empty value removes a header curl would add).
  CurlList headers;
  for (const auto& [name, value] : request.headers.fields()) {
    // In curl's list syntax "Name;" sends the header with an empty value, while "Name:" would
    // remove it.
    if (!headers.append(value.empty() ? name + ";" : name + ": " + value)) {
      return failure(Fault::send, "out of memory");
    }
  }
  for (const char* name : {"Expect", "Accept", "Content-Type"}) {
    if (request.headers.count(name) == 0 && !headers.append(std::string(name) + ":")) {
      return failure(Fault::send, "out of memory");
    }
  }
  // curl keeps the pointer and does not copy the list, so headers must outlive the transfer.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);

#ifdef QUARN_TEST_BUILD
  CurlList connect_to;
  {
    std::lock_guard lock(seam().mutex);
    const auto& switches = quarn::test_build::test_switches();
    // A file set through the seam takes precedence over the one from the switches, while the host
    // mappings of both are used together.
    const std::string& ca = seam().ca_file.empty() ? switches.ca_file : seam().ca_file;
    if (!ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    for (const auto& map : seam().connect_to) connect_to.append(map);
    for (const auto& map : switches.connect_to) connect_to.append(map);
    if (connect_to.list) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.list);
  }
#endif

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return failure(Fault::send, "transfer could not start");
  }
  CURLcode code = CURLE_OK;
  {
    // A stop wakes the wait below at once instead of at its next round.
    CURLM* raw_multi = multi.get();
    // The callback may run on another thread, which curl_multi_wakeup allows. Its destructor waits
    // for a running call to finish, so the block must end before multi is cleaned up.
    std::stop_callback wake(stop, [raw_multi] { curl_multi_wakeup(raw_multi); });
    const auto started = std::chrono::steady_clock::now();
    int running = 1;
    bool aborted = false;
    while (running > 0) {
      if (curl_multi_perform(raw_multi, &running) != CURLM_OK) break;
      if (running == 0) break;
      if (stop.stop_requested()) {
        t.stopped = true;
        aborted = true;
        break;
      }
      // Each round sleeps at most 100 ms, or less if a limit is nearer: with an idle limit of 30 s
      // and 29,960 ms of silence, the wait is 40 ms.
      auto wait = milliseconds(100);
      if (limits_.idle) {
        auto quiet =
            duration_cast<milliseconds>(std::chrono::steady_clock::now() - t.last_activity);
        if (quiet >= *limits_.idle) {
          t.idle_expired = true;
          aborted = true;
          break;
        }
        wait = std::min(wait, *limits_.idle - quiet);
      }
      // Counted from the start of the loop, so connecting uses up part of the head limit, and
      // activity does not extend it.
      if (limits_.head && !t.head_done) {
        auto taken = duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
        if (taken >= *limits_.head) {
          t.head_expired = true;
          aborted = true;
          break;
        }
        wait = std::min(wait, *limits_.head - taken);
      }
      curl_multi_poll(raw_multi, nullptr, 0, static_cast<int>(std::max<long>(1, wait.count())),
                      nullptr);
    }
    // An unfinished transfer leaves no completion message, so after an abort the code is set by
    // hand.
    if (!aborted) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(raw_multi, &left)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      }
    } else {
      code = CURLE_ABORTED_BY_CALLBACK;
    }
    curl_multi_remove_handle(raw_multi, e);
  }

  // The order decides which reason wins. A declined body makes curl report a write error, yet it
  // is a success, so it comes first.
  if (t.declined) return t.head;
  // Checks the token again, so a stop that arrives by now wins even over a transfer that
  // completed.
  if (t.stopped || stop.stop_requested()) return failure(Fault::stopped, "stopped");
  if (t.handler_error) return std::unexpected(*t.handler_error);
  if (t.too_large) return failure(Fault::too_large, "reply body above the cap");
  if (t.head_expired) return failure(Fault::send, "no reply head within the head limit");
  if (t.idle_expired) {
    // The fault tells how far things got: send before the head was complete, read after it. The
    // same split applies to curl's own errors below.
    return failure(t.head_done ? Fault::read : Fault::send, "no data moved within the idle limit");
  }
  if (code != CURLE_OK) {
    return failure(t.head_done ? Fault::read : Fault::send, curl_easy_strerror(code));
  }
  if (!t.head_done) return failure(Fault::send, "no reply");
  return t.head;
}

// Gathers the whole body in memory, bounded only by the client's reply cap. If wanted rejects the
// status, the result is still a success, with an empty body and body_read false; with no wanted
// function the body is always read. On failure the part already received is dropped.
HttpResult<Response> Client::fetch(const Request& request, const BodyWanted& wanted,
                                   std::stop_token stop) const {
  Response response;
  HeadHandler on_head = [&](const Head& head) {
    response.body_read = !wanted || wanted(head.status);
    return response.body_read;
  };
  ChunkHandler on_chunk = [&](std::string_view chunk) -> Status {
    response.body.append(chunk);
    return ok();
  };
  auto head = stream(request, on_head, on_chunk, stop);
  if (!head) return std::unexpected(std::move(head).error());
  response.head = std::move(*head);
  return response;
}

#ifdef QUARN_TEST_BUILD
namespace testing {
void set_ca_file(std::string path) {
  std::lock_guard lock(seam().mutex);
  seam().ca_file = std::move(path);
}
void map_host(std::string host, int port, std::string address, int target_port) {
  std::lock_guard lock(seam().mutex);
  // curl's format is host, port, target host and target port, so "a", 443, "b", 8443 becomes
  // "a:443:b:8443".
  seam().connect_to.push_back(host + ":" + std::to_string(port) + ":" + address + ":" +
                              std::to_string(target_port));
}
// Clears only what the two setters above stored; values from the test switches still apply.
void reset() {
  std::lock_guard lock(seam().mutex);
  seam().ca_file.clear();
  seam().connect_to.clear();
}
}  // namespace testing
#endif

}  // namespace quarn::http
