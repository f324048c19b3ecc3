#include "quarn/common/digest.hpp"

// GCC 12 takes the placeholder operands inside the vector intrinsics for unset values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "quarn/common/text.hpp"

namespace quarn::digest {
namespace {

constexpr std::size_t BLOCK = 64;

// The sine-derived constants of the 64 steps, as MD5 defines them.
const std::array<std::uint32_t, 64>& step_constants() {
  static const std::array<std::uint32_t, 64> K = [] {
    std::array<std::uint32_t, 64> k{};
    for (std::size_t i = 0; i < k.size(); ++i) {
      k[i] = static_cast<std::uint32_t>(
          std::floor(std::fabs(std::sin(static_cast<double>(i + 1))) * 4294967296.0));
    }
    return k;
  }();
  return K;
}

constexpr std::uint32_t IV[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// The bytes of one lane are read this many at a time: sixteen such chunks stay in the cache
// between the read that brings them and the steps that take them.
constexpr std::size_t CHUNK = 16 * 1024;

// One message's way through a lane: its whole blocks from the lane's chunk as they are read,
// then one or two blocks of its last bytes with the padding and the length.
struct Lane {
  char* chunk = nullptr;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t length = 0;
  bool at_end = false;
  std::size_t tail_blocks = 0;
  std::size_t tail_done = 0;
  std::size_t message = 0;
  bool busy = false;
  alignas(64) unsigned char tail[2 * BLOCK];

  void start(std::size_t index) {
    begin = end = 0;
    length = 0;
    at_end = false;
    tail_done = 0;
    message = index;
    busy = true;
  }
  // The message's next block, read first when the chunk holds less than one; null when the
  // message could not be read.
  const unsigned char* next_block(const ReadInto& read) {
    if (!at_end && end - begin < BLOCK) {
      const std::size_t rest = end - begin;
      std::memmove(chunk, chunk + begin, rest);
      begin = 0;
      end = rest;
      while (end < BLOCK) {
        const auto n = read(message, std::span<char>(chunk + end, CHUNK - end));
        if (!n) return nullptr;
        if (*n == 0) {
          seal();
          break;
        }
        end += *n;
        length += *n;
      }
    }
    if (!at_end) {
      const auto* block = reinterpret_cast<const unsigned char*>(chunk + begin);
      begin += BLOCK;
      return block;
    }
    return tail + BLOCK * tail_done++;
  }
  void seal() {
    at_end = true;
    const std::size_t rest = end - begin;
    tail_blocks = rest + 9 <= BLOCK ? 1 : 2;
    std::memset(tail, 0, sizeof tail);
    if (rest > 0) std::memcpy(tail, chunk + begin, rest);
    tail[rest] = 0x80;
    const std::uint64_t bits = length * 8;
    for (int i = 0; i < 8; ++i) {
      tail[tail_blocks * BLOCK - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    }
  }
  bool finished() const { return at_end && tail_done == tail_blocks; }
};

std::string hex_of(const std::uint32_t words[4]) {
  // The state words go out little-endian, as MD5 defines its digest.
  unsigned char bytes[16];
  for (int w = 0; w < 4; ++w) {
    for (int b = 0; b < 4; ++b) bytes[w * 4 + b] = (words[w] >> (8 * b)) & 0xFF;
  }
  return text::hex_lower(bytes, sizeof bytes);
}

// The four round functions as three-input truth tables.
constexpr int F = 0xCA, G = 0xE4, H = 0x96, I = 0x39;

// The 64 steps of one block over four state registers of any width, through the width's own
// step; the message words and constants are added as the step order asks.
#define QUARN_SIXTY_FOUR_STEPS                     \
  QUARN_FOUR(F, 7, 12, 17, 22, 0, 1, 2, 3, 0)      \
  QUARN_FOUR(F, 7, 12, 17, 22, 4, 5, 6, 7, 4)      \
  QUARN_FOUR(F, 7, 12, 17, 22, 8, 9, 10, 11, 8)    \
  QUARN_FOUR(F, 7, 12, 17, 22, 12, 13, 14, 15, 12) \
  QUARN_FOUR(G, 5, 9, 14, 20, 1, 6, 11, 0, 16)     \
  QUARN_FOUR(G, 5, 9, 14, 20, 5, 10, 15, 4, 20)    \
  QUARN_FOUR(G, 5, 9, 14, 20, 9, 14, 3, 8, 24)     \
  QUARN_FOUR(G, 5, 9, 14, 20, 13, 2, 7, 12, 28)    \
  QUARN_FOUR(H, 4, 11, 16, 23, 5, 8, 11, 14, 32)   \
  QUARN_FOUR(H, 4, 11, 16, 23, 1, 4, 7, 10, 36)    \
  QUARN_FOUR(H, 4, 11, 16, 23, 13, 0, 3, 6, 40)    \
  QUARN_FOUR(H, 4, 11, 16, 23, 9, 12, 15, 2, 44)   \
  QUARN_FOUR(I, 6, 10, 15, 21, 0, 7, 14, 5, 48)    \
  QUARN_FOUR(I, 6, 10, 15, 21, 12, 3, 10, 1, 52)   \
  QUARN_FOUR(I, 6, 10, 15, 21, 8, 15, 6, 13, 56)   \
  QUARN_FOUR(I, 6, 10, 15, 21, 4, 11, 2, 9, 60)
#define QUARN_FOUR(FN, S1, S2, S3, S4, I0, I1, I2, I3, KI) \
  a = step<FN, S1>(a, b, c, d, w[I0], K[KI]);              \
  d = step<FN, S2>(d, a, b, c, w[I1], K[(KI) + 1]);        \
  c = step<FN, S3>(c, d, a, b, w[I2], K[(KI) + 2]);        \
  b = step<FN, S4>(b, c, d, a, w[I3], K[(KI) + 3]);

// N messages hashed side by side, a lane each of one register width: whether this processor
// has the registers, and one block of every lane through the 64 steps.
template <std::size_t N>
struct Wide {
  static constexpr std::size_t LANES = N;
  static bool available();
  static void compress(const unsigned char* const rows[N], std::uint32_t state[4][N],
                       const std::uint32_t* K);
};
// Sixteen lanes in the 512-bit registers.
using Wide16 = Wide<16>;
// Eight lanes in the 256-bit registers, for processors without the 512-bit ones.
using Wide8 = Wide<8>;

template <>
bool Wide16::available() {
  return __builtin_cpu_supports("avx512f");
}
template <>
bool Wide8::available() {
  return __builtin_cpu_supports("avx2");
}

#define QUARN_AVX512 __attribute__((target("avx512f")))

// GCC 12 takes the placeholder operands inside the 512-bit intrinsics for unset values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Sixteen 64-byte blocks, one a lane, turned into the sixteen message words each holding that
// word of every lane.
QUARN_AVX512 void transpose16(const unsigned char* const rows[16], __m512i w[16]) {
  __m512i r[16], t[16];
  for (std::size_t i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(rows[i]);
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // u[4g+m]: word 4k+m of rows 4g..4g+3 in each 128-bit part k.
  __m512i u[16];
  for (int g = 0; g < 4; ++g) {
    u[4 * g + 0] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  for (int m = 0; m < 4; ++m) {
    const __m512i lo01 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x44);
    const __m512i hi01 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xEE);
    const __m512i lo23 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x44);
    const __m512i hi23 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xEE);
    w[0 + m] = _mm512_shuffle_i32x4(lo01, lo23, 0x88);
    w[4 + m] = _mm512_shuffle_i32x4(lo01, lo23, 0xDD);
    w[8 + m] = _mm512_shuffle_i32x4(hi01, hi23, 0x88);
    w[12 + m] = _mm512_shuffle_i32x4(hi01, hi23, 0xDD);
  }
}

template <int Fn, int S>
QUARN_AVX512 inline __m512i step(__m512i a, __m512i b, __m512i c, __m512i d, __m512i w,
                                 std::uint32_t k) {
  const __m512i f = _mm512_ternarylogic_epi32(b, c, d, Fn);
  a = _mm512_add_epi32(a, _mm512_add_epi32(f, _mm512_add_epi32(w, _mm512_set1_epi32(k))));
  return _mm512_add_epi32(b, _mm512_rol_epi32(a, S));
}

template <>
QUARN_AVX512 void Wide16::compress(const unsigned char* const rows[LANES],
                                   std::uint32_t state[4][LANES], const std::uint32_t* K) {
  __m512i w[16];
  transpose16(rows, w);
  __m512i a = _mm512_load_si512(state[0]), b = _mm512_load_si512(state[1]);
  __m512i c = _mm512_load_si512(state[2]), d = _mm512_load_si512(state[3]);
  const __m512i a0 = a, b0 = b, c0 = c, d0 = d;
  QUARN_SIXTY_FOUR_STEPS
  _mm512_store_si512(state[0], _mm512_add_epi32(a, a0));
  _mm512_store_si512(state[1], _mm512_add_epi32(b, b0));
  _mm512_store_si512(state[2], _mm512_add_epi32(c, c0));
  _mm512_store_si512(state[3], _mm512_add_epi32(d, d0));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#define QUARN_AVX2 __attribute__((target("avx2")))

// Eight rows of eight words turned into eight words of eight lanes each.
QUARN_AVX2 void transpose8x8(const __m256i r[8], __m256i* w) {
  __m256i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  // u[4g+m]: word m of rows 4g..4g+3 in the low half, word 4+m in the high half.
  for (int g = 0; g < 2; ++g) {
    u[4 * g + 0] = _mm256_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm256_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm256_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm256_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  for (int m = 0; m < 4; ++m) {
    w[m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x20);
    w[4 + m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x31);
  }
}

template <int Fn>
QUARN_AVX2 inline __m256i round_function8(__m256i b, __m256i c, __m256i d) {
  if constexpr (Fn == F) {
    return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
  } else if constexpr (Fn == G) {
    return _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)));
  } else if constexpr (Fn == H) {
    return _mm256_xor_si256(_mm256_xor_si256(b, c), d);
  } else {
    return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
  }
}

template <int Fn, int S>
QUARN_AVX2 inline __m256i step(__m256i a, __m256i b, __m256i c, __m256i d, __m256i w,
                               std::uint32_t k) {
  const __m256i f = round_function8<Fn>(b, c, d);
  a = _mm256_add_epi32(a, _mm256_add_epi32(f, _mm256_add_epi32(w, _mm256_set1_epi32(k))));
  return _mm256_add_epi32(b,
                          _mm256_or_si256(_mm256_slli_epi32(a, S), _mm256_srli_epi32(a, 32 - S)));
}

template <>
QUARN_AVX2 void Wide8::compress(const unsigned char* const rows[LANES],
                                std::uint32_t state[4][LANES], const std::uint32_t* K) {
  __m256i w[16], r[8];
  for (int half = 0; half < 2; ++half) {
    for (std::size_t i = 0; i < 8; ++i) {
      r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[i] + 32 * half));
    }
    transpose8x8(r, w + 8 * half);
  }
  __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[0]));
  __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[1]));
  __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[2]));
  __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[3]));
  const __m256i a0 = a, b0 = b, c0 = c, d0 = d;
  QUARN_SIXTY_FOUR_STEPS
  _mm256_store_si256(reinterpret_cast<__m256i*>(state[0]), _mm256_add_epi32(a, a0));
  _mm256_store_si256(reinterpret_cast<__m256i*>(state[1]), _mm256_add_epi32(b, b0));
  _mm256_store_si256(reinterpret_cast<__m256i*>(state[2]), _mm256_add_epi32(c, c0));
  _mm256_store_si256(reinterpret_cast<__m256i*>(state[3]), _mm256_add_epi32(d, d0));
}

#undef QUARN_FOUR
#undef QUARN_SIXTY_FOUR_STEPS

// The lanes of one width, each taking the next message as soon as its own is hashed, so that a
// long message does not hold the others up.
template <class Wide>
std::vector<std::string> hash_in_lanes(std::size_t count, const ReadInto& read, std::string& room) {
  constexpr std::size_t LANES = Wide::LANES;
  const std::uint32_t* K = step_constants().data();
  std::vector<std::string> out(count);
  if (room.size() < LANES * CHUNK) room.resize(LANES * CHUNK);
  std::array<Lane, LANES> lanes;
  for (std::size_t lane = 0; lane < LANES; ++lane) lanes[lane].chunk = room.data() + lane * CHUNK;
  alignas(64) std::uint32_t state[4][LANES];
  alignas(64) static const unsigned char IDLE[BLOCK] = {};
  std::size_t next = 0, busy = 0;
  const auto fill = [&](std::size_t lane) {
    if (next == count) {
      lanes[lane].busy = false;
      return;
    }
    lanes[lane].start(next);
    ++next;
    ++busy;
    for (int i = 0; i < 4; ++i) state[i][lane] = IV[i];
  };
  for (std::size_t lane = 0; lane < LANES; ++lane) fill(lane);
  const unsigned char* rows[LANES];
  while (busy > 0) {
    for (std::size_t lane = 0; lane < LANES; ++lane) {
      Lane& l = lanes[lane];
      const unsigned char* block = nullptr;
      while (l.busy && (block = l.next_block(read)) == nullptr) {
        // Unreadable: its digest stays empty and the lane goes on with the next message.
        --busy;
        fill(lane);
      }
      rows[lane] = l.busy ? block : IDLE;
    }
    if (busy == 0) break;
    Wide::compress(rows, state, K);
    for (std::size_t lane = 0; lane < LANES; ++lane) {
      Lane& l = lanes[lane];
      if (!l.busy || !l.finished()) continue;
      const std::uint32_t words[4] = {state[0][lane], state[1][lane], state[2][lane],
                                      state[3][lane]};
      out[l.message] = hex_of(words);
      --busy;
      fill(lane);
    }
  }
  return out;
}

std::vector<std::string> hash_one_by_one(std::size_t count, const ReadInto& read,
                                         std::string& room) {
  std::vector<std::string> out(count);
  if (room.size() < CHUNK) room.resize(CHUNK);
  for (std::size_t message = 0; message < count; ++message) {
    Md5 md5;
    for (;;) {
      const auto n = read(message, std::span<char>(room.data(), CHUNK));
      if (!n) break;
      if (*n == 0) {
        out[message] = md5.finish();
        break;
      }
      md5.update(room.data(), *n);
    }
  }
  return out;
}

const std::vector<std::size_t>& widths() {
  static const std::vector<std::size_t> WIDTHS = [] {
    std::vector<std::size_t> found;
    if (Wide16::available()) found.push_back(Wide16::LANES);
    if (Wide8::available()) found.push_back(Wide8::LANES);
    found.push_back(1);
    return found;
  }();
  return WIDTHS;
}

}  // namespace

namespace detail {

const std::vector<std::size_t>& md5_lane_widths() {
  return widths();
}

std::vector<std::string> md5_hex_each_read(std::size_t width, std::size_t count,
                                           const ReadInto& read, std::string& room) {
  if (count > 1 && width == Wide16::LANES) return hash_in_lanes<Wide16>(count, read, room);
  if (count > 1 && width == Wide8::LANES) return hash_in_lanes<Wide8>(count, read, room);
  return hash_one_by_one(count, read, room);
}

}  // namespace detail

std::vector<std::string> md5_hex_each_read(std::size_t count, const ReadInto& read,
                                           std::string& room) {
  return detail::md5_hex_each_read(widths().front(), count, read, room);
}

std::vector<std::string> md5_hex_each(const std::vector<std::string_view>& messages) {
  if (widths().front() == 1 || messages.size() <= 1) {
    std::vector<std::string> out;
    out.reserve(messages.size());
    for (const auto message : messages) out.push_back(md5_hex(message));
    return out;
  }
  std::vector<std::size_t> taken(messages.size(), 0);
  std::string room;
  return md5_hex_each_read(
      messages.size(),
      [&](std::size_t message, std::span<char> into) -> std::optional<std::size_t> {
        const std::string_view rest = messages[message].substr(taken[message]);
        const std::size_t n = std::min(rest.size(), into.size());
        if (n > 0) std::memcpy(into.data(), rest.data(), n);
        taken[message] += n;
        return n;
      },
      room);
}

}  // namespace quarn::digest
