/*
 * The tests hold `Inflater` to what zlib makes of the same raw deflate stream: the same bytes, the
 * same CRC-32 and the same error text. `zlib_oracle` and `inflate_with` each turn a stream into an
 * `Outcome`, and `expect_same` compares the two. Streams are fed whole and in small pieces, since
 * the way input and output are cut must not change the result. Two further tests drive `Inflater`
 * directly, to see how far it reads ahead of its caller and how it passes on a source that fails
 * or ends early.
 */
#include "quarn/archive/inflater.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>

#include "quarn/archive/zip.hpp"
#include "raw_zip.hpp"

namespace quarn::zip {
namespace {

struct Outcome {
  std::string bytes;
  std::string error;  // empty when the stream ended well
  std::uint32_t crc = 0;
};

// What zlib alone makes of the stream, read the way entries were read before ISA-L.
Outcome zlib_oracle(const std::string& stream) {
  Outcome outcome;
  z_stream z{};
  // Negative window bits select raw deflate, which is what a zip entry holds: no zlib header in
  // front and no checksum behind.
  EXPECT_EQ(::inflateInit2(&z, -MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  char buffer[4096];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    // Output is kept before `rc` is looked at, so bytes made by the failing call are included.
    // `Inflater` drops those, which is why `expect_same` compares a prefix on failure.
    outcome.bytes.append(buffer, sizeof buffer - z.avail_out);
    if (rc == Z_STREAM_END) {
      // Input left after the final block means the stream is shorter than the size it was given:
      // with "PK" appended, `avail_in` is still 2 here.
      if (z.avail_in != 0) {
        outcome.error = "invalid deflate data: stream ends before the entry's compressed size";
      }
      break;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      outcome.error = std::string("invalid deflate data: ") + (z.msg ? z.msg : "corrupt stream");
      break;
    }
    // Input used up with room left in the buffer means zlib wants bytes that do not exist. If the
    // buffer was filled exactly, output may still be pending, so the loop goes round again.
    if (rc == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out != 0)) {
      outcome.error = "invalid deflate data: stream ends before its final block";
      break;
    }
  }
  ::inflateEnd(&z);
  outcome.crc = crc32_update(0, outcome.bytes.data(), outcome.bytes.size());
  return outcome;
}

// Feeds at most `chunk` compressed bytes per call and asks for `step` bytes per read.
Outcome inflate_with(const std::string& stream, std::size_t chunk, std::size_t step,
                     std::uint64_t* asked = nullptr) {
  std::uint64_t taken = 0;
  Inflater inflater(
      [&](std::uint64_t offset, char* out, std::size_t size) -> Result<std::size_t> {
        // At the end of the stream this gives 0. The offset must never pass the end, or the
        // unsigned subtraction would wrap.
        const std::size_t n = std::min({size, chunk, stream.size() - offset});
        std::copy_n(stream.data() + offset, n, out);
        taken = std::max<std::uint64_t>(taken, offset + n);
        return n;
      },
      stream.size());
  Outcome outcome;
  std::string buffer(step, '\0');
  for (;;) {
    const auto n = inflater.read(buffer.data(), buffer.size());
    if (!n) {
      outcome.error = n.error().message();
      break;
    }
    // A read of zero bytes is the clean end of the stream; errors have already left the loop
    // above.
    if (*n == 0) break;
    outcome.bytes.append(buffer.data(), *n);
  }
  outcome.crc = inflater.crc();
  if (asked) *asked = taken;
  return outcome;
}

// One round adds 5168 bytes of text and 3000 random bytes, so a request for 20000 bytes takes
// three rounds, 24504 bytes, and is then cut. The fixed seed keeps the content the same on each
// run.
std::string mixed_content(std::size_t size) {
  std::mt19937 random(7);
  std::string data;
  while (data.size() < size) {
    // Text that repeats, then bytes that do not, so both coded and stored blocks appear.
    for (int i = 0; i < 200; ++i) data += "[HitObjects]\n256,192," + std::to_string(i * 37) + "\n";
    for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>(random()));
  }
  data.resize(size);
  return data;
}

void expect_same(const Outcome& ours, const Outcome& zlib, const std::string& what) {
  EXPECT_EQ(ours.error, zlib.error) << what;
  // A stream zlib accepts must match in full, even if it was damaged and decodes to something
  // other than the original content.
  if (zlib.error.empty()) {
    EXPECT_TRUE(ours.bytes == zlib.bytes) << what;
    EXPECT_EQ(ours.crc, zlib.crc) << what;
  } else {
    // A failing read drops what its call made, so only the common prefix must agree.
    const std::size_t common = std::min(ours.bytes.size(), zlib.bytes.size());
    EXPECT_EQ(ours.bytes.substr(0, common), zlib.bytes.substr(0, common)) << what;
  }
}

TEST(Inflater, AgreesWithZlibOnGoodAndBrokenStreams) {
  const std::string content = mixed_content(700000);
  const std::string good = test::raw_deflate(content);
  std::string corrupt = good;
  // 0x07 is binary 111: the low bit marks the last block and the next two bits give block type 3.
  corrupt[0] = static_cast<char>(0x07);  // a final block of the reserved type
  std::string late_corrupt = good;
  // XOR with a nonzero value is sure to change the byte. This close to the end, most of the
  // content has been decoded before the damage is met.
  late_corrupt[good.size() - 40] ^= static_cast<char>(0x5A);
  struct Case {
    const char* name;
    std::string stream;
    std::string error;  // what zlib says, so the table shows it; "?" when it may vary
  };
  const std::vector<Case> cases = {
      {"good", good, ""},
      {"empty entry", test::raw_deflate(""), ""},
      {"no compressed bytes", "", "invalid deflate data: stream ends before its final block"},
      {"truncated", good.substr(0, good.size() / 2),
       "invalid deflate data: stream ends before its final block"},
      {"truncated by one byte", good.substr(0, good.size() - 1),
       "invalid deflate data: stream ends before its final block"},
      {"corrupt first block", corrupt, "invalid deflate data: invalid block type"},
      {"corrupt after much output", late_corrupt, "?"},
      {"bytes after the stream", good + "PK",
       "invalid deflate data: stream ends before the entry's compressed size"},
      {"one byte after the stream", good + "x",
       "invalid deflate data: stream ends before the entry's compressed size"},
  };
  struct Feed {
    std::size_t chunk;
    std::size_t step;
  };
  // The pairs cover whole buffers, single compressed bytes, single output bytes, a buffer larger
  // than the 700000 bytes of content, and sizes that do not divide one another.
  const std::vector<Feed> feeds = {{65536, 65536}, {1, 7}, {3, 1}, {65536, 1 << 20}, {5000, 333}};
  for (const Case& c : cases) {
    const Outcome zlib = zlib_oracle(c.stream);
    // Pinning zlib's own text first shows which side moved if a later comparison fails.
    if (c.error != "?") {
      EXPECT_EQ(zlib.error, c.error) << c.name;
    }
    if (c.stream == good) {
      EXPECT_TRUE(zlib.bytes == content);
    }
    // The content holds over 255,000 random bytes that deflate cannot shrink, so even the
    // half-length stream is above the 100,000 limit. With a step of 1, just the two tiny cases
    // run: the empty entry and the stream without bytes.
    for (const Feed& feed : feeds) {
      // A byte at a time through 700 KB of output is slow and shows nothing more.
      if (feed.step == 1 && c.stream.size() > 100000) continue;
      expect_same(inflate_with(c.stream, feed.chunk, feed.step), zlib,
                  std::string(c.name) + " chunk " + std::to_string(feed.chunk) + " step " +
                      std::to_string(feed.step));
    }
  }
}

TEST(Inflater, AgreesWithZlibOnDamagedBytesAnywhere) {
  const std::string good = test::raw_deflate(mixed_content(20000));
  std::mt19937 random(11);
  for (int round = 0; round < 400; ++round) {
    std::string stream = good;
    const std::size_t at = random() % stream.size();
    // The mask lies between 1 and 255, never 0, so each round really changes one byte of a fresh
    // copy.
    stream[at] = static_cast<char>(stream[at] ^ (1 + random() % 255));
    const std::string what = "byte " + std::to_string(at) + " round " + std::to_string(round);
    const Outcome zlib = zlib_oracle(stream);
    // The stream fits in one source call here, while the next line cuts it into 97-byte pieces, so
    // the damage is also met across refills.
    expect_same(inflate_with(stream, 65536, 65536), zlib, what);
    expect_same(inflate_with(stream, 97, 1000), zlib, what);
  }
}

TEST(Inflater, StopsWhereTheReaderStopsOnAStreamThatOverrunsItsSize) {
  // 64 MiB of zeros in a few KiB: the caller stops past the declared size after one read, and
  // the inflater must not have run through the rest of the stream to give it.
  const std::string bomb = test::raw_deflate(std::string(std::size_t{64} << 20, '\0'));
  std::uint64_t asked = 0;
  Inflater inflater(
      [&](std::uint64_t offset, char* out, std::size_t size) -> Result<std::size_t> {
        // Handing over at most 512 bytes at a time makes `asked` a fine measure of how far the
        // inflater has read.
        const std::size_t n = std::min<std::size_t>({size, 512, bomb.size() - offset});
        std::copy_n(bomb.data() + offset, n, out);
        asked = offset + n;
        return n;
      },
      bomb.size());
  // Filled with 'x' so that a byte counted in `*n` but never written would show up among the
  // zeros.
  std::string buffer(65536, 'x');
  const auto n = inflater.read(buffer.data(), buffer.size());
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 0u);
  EXPECT_LE(*n, buffer.size());
  EXPECT_EQ(buffer.substr(0, *n), std::string(*n, '\0'));
  // The buffer holds 1/1024 of the content, so a quarter of the stream leaves ample room for
  // reading ahead and still catches an inflater that runs on to the end.
  EXPECT_LT(asked, bomb.size() / 4);
  // Read whole, it is every byte with zlib's CRC-32.
  const Outcome all = inflate_with(bomb, 65536, 1 << 20);
  EXPECT_EQ(all.error, "");
  EXPECT_EQ(all.bytes.size(), std::size_t{64} << 20);
  EXPECT_EQ(all.crc, zlib_oracle(bomb).crc);
}

TEST(Inflater, ASourceFailureOrShortFileIsReported) {
  const std::string good = test::raw_deflate(mixed_content(200000));
  // In both rounds the source gives out half the stream. Then it either fails, and its message
  // must arrive unchanged, or returns zero bytes short of the promised size, which must become an
  // error and not a clean end.
  for (const bool broken : {true, false}) {
    Inflater inflater(
        [&](std::uint64_t offset, char* out, std::size_t size) -> Result<std::size_t> {
          if (offset >= good.size() / 2) {
            if (broken) return fail("Input/output error");
            return std::size_t{0};
          }
          const std::size_t n = std::min(size, good.size() / 2 - static_cast<std::size_t>(offset));
          std::copy_n(good.data() + offset, n, out);
          return n;
        },
        good.size());
    std::string buffer(4096, '\0');
    Result<std::size_t> n;
    // The loop ends on a failure or on a zero read; the assertion after it rules out the zero
    // read.
    while ((n = inflater.read(buffer.data(), buffer.size())) && *n > 0) {
    }
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), broken ? "Input/output error" : "unexpected end of archive");
  }
}

}  // namespace
}  // namespace quarn::zip
