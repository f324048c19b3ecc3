// A small coverage-guided fuzzing loop for a target built with -fsanitize-coverage=trace-pc
// (g++ gives no libFuzzer): an input that reaches a new edge, or an edge a new number of times,
// joins the corpus; mutated corpus inputs run until the time is up. An input that aborts the
// target, trips a sanitizer or hangs is written to the findings folder.
//
//   fuzz_TARGET SECONDS CORPUS_DIR QUEUE_DIR FINDINGS_DIR [DICTIONARY]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_target.hpp"

namespace {

// Must stay a power of two, because the trace hook masks with MAP_SIZE - 1 to pick a slot.
// Different edges can share a slot, so edge figures are counts of slots.
constexpr std::size_t MAP_SIZE = 1 << 16;
// Bounds mutated inputs only; files loaded from the folders run at their full size.
constexpr std::size_t LARGEST_INPUT = 1 << 20;
constexpr auto HANG_LIMIT = std::chrono::seconds(10);

// Hit counts of the current run, cleared by run() before each input.
std::uint8_t HITS[MAP_SIZE];
std::uint8_t SEEN[MAP_SIZE];  // hit-count buckets seen so far, one bit each
// Kept per thread, so code on another thread does not break into the chain of edges followed here.
thread_local std::uintptr_t PREVIOUS_PC = 0;

// The input being run, for the signal and sanitizer handlers.
const char* CURRENT = nullptr;
// The bytes stay owned by the string given to run(), which must outlive the call into the target.
std::size_t CURRENT_SIZE = 0;
// Filled once in main before the handlers are installed, so they can build a path without touching
// a std::string.
char FINDING_PATH[4096];
// Steady-clock time at which the current run began, or 0 between runs; atomic because the watchdog
// thread reads it.
std::atomic<std::int64_t> RUN_STARTED_NS{0};

// The name is made of the kind and the process id, such as crash-4242, so a second save of the
// same kind in one process overwrites the first.
__attribute__((no_sanitize_coverage)) void save_current(const char* kind) {
  char path[4200];
  std::snprintf(path, sizeof path, "%s/%s-%d", FINDING_PATH, kind, static_cast<int>(::getpid()));
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from the first unwritten byte; an
  // error or a zero return ends it.
  while (done < CURRENT_SIZE) {
    const ssize_t n = ::write(fd, CURRENT + done, CURRENT_SIZE - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const char note[] = "fuzz: the failing input was saved to the findings folder\n";
  (void)!::write(2, note, sizeof note - 1);
}

// Once the input is saved, the default action is restored and the signal raised again, so the
// process still dies of the original signal and its parent sees that.
__attribute__((no_sanitize_coverage)) void on_signal(int signal) {
  save_current("crash");
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

__attribute__((no_sanitize_coverage)) void on_sanitizer_death() {
  save_current("crash");
}

// Gives each range of counts its own bit, so one SEEN byte can hold several. A loop going from 5
// to 6 passes stays in bit 8 and is nothing new; going to 9 passes sets bit 16 and is.
std::uint8_t bucket(std::uint8_t hits) {
  if (hits == 0) return 0;
  if (hits == 1) return 1;
  if (hits == 2) return 2;
  if (hits == 3) return 4;
  if (hits < 8) return 8;
  if (hits < 16) return 16;
  if (hits < 32) return 32;
  if (hits < 128) return 64;
  return 128;
}

// Runs one input; true when it reached something new.
bool run(const std::string& input) {
  std::memset(HITS, 0, sizeof HITS);
  // Starting each run from the same value makes the same path fall on the same slots.
  PREVIOUS_PC = 0;
  CURRENT = input.data();
  CURRENT_SIZE = input.size();
  // Set after the pointer and size, so when the watchdog sees a non-zero time the input is already
  // in place to be saved.
  RUN_STARTED_NS = std::chrono::steady_clock::now().time_since_epoch().count();
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  RUN_STARTED_NS = 0;
  bool fresh = false;
  for (std::size_t i = 0; i < MAP_SIZE; ++i) {
    if (HITS[i] == 0) continue;
    const std::uint8_t b = bucket(HITS[i]);
    // With SEEN at 1 from a single hit, three hits give bucket 4: the input is fresh and SEEN
    // becomes 5. The scan goes on after the first find so that every new bit is recorded.
    if ((SEEN[i] & b) == 0) {
      SEEN[i] |= b;
      fresh = true;
    }
  }
  return fresh;
}

std::size_t edges_seen() {
  return static_cast<std::size_t>(
      std::count_if(std::begin(SEEN), std::end(SEEN), [](std::uint8_t b) { return b != 0; }));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One token a line; \xNN stands for a byte.
std::vector<std::string> read_dictionary(const std::filesystem::path& path) {
  std::vector<std::string> tokens;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // A token that begins with # has to be written with \x23, since such a line is skipped as a
    // comment.
    if (line.empty() || line[0] == '#') continue;
    std::string token;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // The bound makes sure both digits are there; a cut-off \x4 at the end of a line is kept as
      // plain text. std::stoi throws when the two characters do not begin with a hex digit.
      if (line[i] == '\\' && i + 3 < line.size() && line[i + 1] == 'x') {
        token.push_back(static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
        i += 3;
      } else {
        token.push_back(line[i]);
      }
    }
    tokens.push_back(token);
  }
  return tokens;
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::vector<std::string> dictionary)
      : random_(seed), dictionary_(std::move(dictionary)) {}

  // The corpus must not be empty. The chosen entry is copied, then changed by 1, 2, 4, 8 or 16
  // steps; the size limit is applied only after the last one.
  std::string mutate(const std::vector<std::string>& corpus) {
    std::string data = corpus[below(corpus.size())];
    const std::size_t steps = std::size_t{1} << below(5);
    for (std::size_t i = 0; i < steps; ++i) step(data, corpus);
    if (data.size() > LARGEST_INPUT) data.resize(LARGEST_INPUT);
    return data;
  }

 private:
  // Gives 0 to n - 1; zero is handled apart because the remainder would divide by it.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : random_() % n; }

  std::uint64_t interesting() {
    static constexpr std::array<std::uint64_t, 14> VALUES = {0,
                                                             1,
                                                             2,
                                                             0x7F,
                                                             0x80,
                                                             0xFF,
                                                             0x100,
                                                             0x7FFF,
                                                             0xFFFF,
                                                             0x10000,
                                                             0x7FFFFFFF,
                                                             0xFFFFFFFF,
                                                             0xFFFFFFFFFFFFFFFF,
                                                             1000};
    return VALUES[below(VALUES.size())];
  }

  // Writes the low byte first and stops at the end of the data, so it never grows the input; value
  // bits beyond the width are dropped.
  void put_le(std::string& data, std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width && at + i < data.size(); ++i) {
      data[at + i] = static_cast<char>(value >> (8 * i));
    }
  }

  // Bytes past the end count as zero. The cast to unsigned char keeps bytes from 0x80 up from
  // sign-extending over the higher ones.
  std::uint64_t get_le(const std::string& data, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width && at + i < data.size(); ++i) {
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
    }
    return value;
  }

  // Applies one change in place. Changes that need existing bytes leave an empty input as it is,
  // while inserting, dictionary tokens and splicing can make it grow again.
  void step(std::string& data, const std::vector<std::string>& corpus) {
    const std::size_t widths[] = {1, 2, 4, 8};
    switch (below(12)) {
      case 0:
        if (!data.empty()) data[below(data.size())] ^= static_cast<char>(1 << below(8));
        break;
      case 1:
        if (!data.empty()) data[below(data.size())] = static_cast<char>(random_());
        break;
      case 2:
        if (!data.empty()) put_le(data, below(data.size()), interesting(), widths[below(4)]);
        break;
      case 3:
        if (!data.empty()) {
          const std::size_t at = below(data.size());
          const std::size_t width = widths[below(3) + 1];
          // Ranges from -16 to 16, with negatives as wrapped unsigned values: 5 with a delta of
          // -16 at width 2 is stored as F5 FF.
          const auto delta = static_cast<std::uint64_t>(below(33)) - 16;
          put_le(data, at, get_le(data, at, width) + delta, width);
        }
        break;
      case 4:
        if (!data.empty()) {
          const std::size_t at = below(data.size());
          data.erase(at, 1 + below(std::min<std::size_t>(data.size() - at, 64)));
        }
        break;
      case 5: {
        const std::size_t at = below(data.size() + 1);
        const std::size_t n = 1 + below(16);
        data.insert(at,
                    below(2) ? std::string(n, static_cast<char>(random_())) : std::string(n, '\0'));
        break;
      }
      case 6:
        if (!data.empty()) {
          const std::size_t from = below(data.size());
          const std::size_t n = 1 + below(std::min<std::size_t>(data.size() - from, 256));
          const std::string block = data.substr(from, n);
          data.insert(below(data.size() + 1), block);
        }
        break;
      case 7:
      case 8:
        if (!dictionary_.empty()) {
          const std::string& token = dictionary_[below(dictionary_.size())];
          const std::size_t at = below(data.size() + 1);
          if (below(2) != 0) {
            data.insert(at, token);
          } else {
            // Near the end fewer bytes are replaced than the token holds, so the data grows: a
            // 5-byte token at position 8 of 10 bytes gives 13.
            data.replace(at, std::min(token.size(), data.size() - at), token);
          }
        }
        break;
      case 9: {
        const std::string& other = corpus[below(corpus.size())];
        // Joins a front part of this input to a tail of a corpus entry; either part may be empty
        // or whole.
        data = data.substr(0, below(data.size() + 1)) + other.substr(below(other.size() + 1));
        break;
      }
      case 10: {
        const std::string& other = corpus[below(corpus.size())];
        if (other.empty() || data.empty()) break;
        const std::size_t from = below(other.size());
        const std::size_t n = 1 + below(std::min<std::size_t>(other.size() - from, 512));
        const std::size_t at = below(data.size());
        data.replace(at, std::min(n, data.size() - at), other.substr(from, n));
        break;
      }
      default:
        if (data.size() > 1) data.resize(below(data.size()));
        break;
    }
  }

  std::mt19937_64 random_;
  std::vector<std::string> dictionary_;
};

}  // namespace

// Instrumented code calls this as it runs, and the return address tells where from. It must not be
// instrumented itself, or it would call itself without end.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++HITS[(pc ^ PREVIOUS_PC) & (MAP_SIZE - 1)];
  // The shift keeps direction apart: from 0x40 to 0x60 gives slot 0x40, the way back gives 0x70.
  // Without it both would share a slot, and a block jumping to itself would always give slot 0.
  PREVIOUS_PC = pc >> 1;
}

// Weak, so the program also links without a sanitizer runtime; the address is then null, which
// main tests before calling.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: %s SECONDS CORPUS_DIR QUEUE_DIR FINDINGS_DIR [DICTIONARY]\n",
                 argv[0]);
    return 2;
  }
  const auto seconds = std::chrono::seconds(std::stol(argv[1]));
  const fs::path corpus_dir = argv[2];
  const fs::path queue_dir = argv[3];
  const fs::path findings_dir = argv[4];
  fs::create_directories(queue_dir);
  fs::create_directories(findings_dir);
  std::snprintf(FINDING_PATH, sizeof FINDING_PATH, "%s", findings_dir.c_str());
  for (const int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(s, on_signal);
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(on_sanitizer_death);

  // Looks once a second, so a hang is caught a little after the limit. The main thread is stuck in
  // the target by then, so _Exit ends the process without running destructors or exit handlers.
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::int64_t started = RUN_STARTED_NS;
      const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      if (started != 0 && std::chrono::nanoseconds(now - started) > HANG_LIMIT) {
        save_current("hang");
        std::_Exit(3);
      }
    }
  }).detach();

  std::vector<std::string> corpus;
  // Running the stored inputs first marks their edges as seen, so only mutations that go beyond
  // them are added. All are kept, even those that reach nothing new.
  for (const fs::path& dir : {corpus_dir, queue_dir}) {
    for (const auto& item : fs::directory_iterator(dir)) {
      if (!item.is_regular_file()) continue;
      std::string input = read_file(item.path());
      run(input);
      corpus.push_back(std::move(input));
    }
  }
  // mutate() needs an entry to start from; an empty one can still grow.
  if (corpus.empty()) corpus.emplace_back();
  std::fprintf(stderr, "fuzz: %zu corpus inputs, %zu edges\n", corpus.size(), edges_seen());

  Mutator mutator(
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
      argc > 5 ? read_dictionary(argv[5]) : std::vector<std::string>{});
  const auto start = std::chrono::steady_clock::now();
  auto next_report = start + std::chrono::seconds(30);
  std::uint64_t runs = 0;
  std::size_t added = 0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Tested between runs only, so an input under way is finished first.
    if (now - start >= seconds) break;
    if (now >= next_report) {
      std::fprintf(stderr, "fuzz: %llu runs, %zu corpus inputs, %zu edges\n",
                   static_cast<unsigned long long>(runs), corpus.size(), edges_seen());
      next_report += std::chrono::seconds(30);
    }
    std::string input = mutator.mutate(corpus);
    ++runs;
    if (!run(input)) continue;
    // Naming by content hash makes an input found again write to the same file; later campaigns
    // given this queue folder load it as a starting input.
    const std::size_t name = std::hash<std::string>{}(input);
    std::ofstream(queue_dir / std::to_string(name), std::ios::binary) << input;
    // Must follow the write above, since the move gives up the contents of input.
    corpus.push_back(std::move(input));
    ++added;
  }
  // Reached only when no run ended the process. The time printed is the one asked for, not a
  // measured one.
  std::printf(
      "fuzz: %llu runs in %lld s, %zu inputs added, %zu corpus inputs, %zu edges, "
      "no failure\n",
      static_cast<unsigned long long>(runs), static_cast<long long>(seconds.count()), added,
      corpus.size(), edges_seen());
  return 0;
}
