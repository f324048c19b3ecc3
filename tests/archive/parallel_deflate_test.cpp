#include "quarn/archive/parallel_deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace quarn::zip {
namespace {

std::string random_bytes(std::size_t size, std::uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Text that compresses well but not to nothing: numbered lines of a hit-object list.
std::string text_bytes(std::size_t size) {
  std::mt19937_64 rng(3);
  std::string out;
  while (out.size() < size) {
    out += std::to_string(rng() % 512) + "," + std::to_string(rng() % 384) + "," +
           std::to_string(out.size()) + ",1,0,0:0:0:0:\n";
  }
  out.resize(size);
  return out;
}

struct Inflated {
  std::string content;
  bool ended_at_the_last_byte = false;
};

// Raw inflate of one whole stream; it must end exactly where the bytes do.
Inflated inflate_raw(const std::string& compressed) {
  z_stream z{};
  EXPECT_EQ(::inflateInit2(&z, -MAX_WBITS), Z_OK);
  Inflated out;
  std::vector<char> buffer(65536);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    rc = ::inflate(&z, Z_NO_FLUSH);
    out.content.append(buffer.data(), buffer.size() - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  out.ended_at_the_last_byte = rc == Z_STREAM_END && z.avail_in == 0;
  ::inflateEnd(&z);
  return out;
}

std::uint32_t crc_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

struct Written {
  std::string bytes;  // everything the sink received
  // For each stream: where its compressed bytes lie in `bytes`, and its totals.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::vector<StreamTotals> totals;
};

// Every input as one stream, each preceded by a marker step, written in pieces of `piece` bytes.
Written deflate_all(const std::vector<std::string>& inputs, std::size_t threads,
                    std::size_t piece) {
  Written out;
  {
    ParallelDeflater deflater(
        [&](const char* data, std::size_t size) {
          out.bytes.append(data, size);
          return ok();
        },
        threads);
    for (const auto& input : inputs) {
      EXPECT_TRUE(deflater.then([&]() -> Status {
        out.bytes += "<entry>";
        out.spans.emplace_back(out.bytes.size(), 0);
        return ok();
      }));
      for (std::size_t at = 0; at < input.size(); at += piece) {
        EXPECT_TRUE(deflater.write(input.data() + at, std::min(piece, input.size() - at)));
      }
      EXPECT_TRUE(deflater.end_stream([&](const StreamTotals& totals) -> Status {
        out.spans.back().second = out.bytes.size();
        out.totals.push_back(totals);
        out.bytes += "</entry>";
        return ok();
      }));
    }
    EXPECT_TRUE(deflater.drain());
  }
  return out;
}

TEST(ParallelDeflate, StreamsInflateBackWithTheirTotalsAndSameBytesOnAnyThreadCount) {
  const std::vector<std::string> inputs{
      "",
      "x",
      text_bytes(DEFLATE_BLOCK),
      text_bytes(DEFLATE_BLOCK + 1),
      text_bytes(10 * DEFLATE_BLOCK + 12345),
      random_bytes(3 * DEFLATE_BLOCK + 777),
      "a small file between large ones",
      std::string(DEFLATE_BLOCK * 2, '\0'),
  };
  const Written reference = deflate_all(inputs, 4, 65536);
  ASSERT_EQ(reference.spans.size(), inputs.size());
  ASSERT_EQ(reference.totals.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    const auto [begin, end] = reference.spans[i];
    const std::string compressed = reference.bytes.substr(begin, end - begin);
    const Inflated back = inflate_raw(compressed);
    EXPECT_TRUE(back.ended_at_the_last_byte);
    EXPECT_EQ(back.content, inputs[i]);
    EXPECT_EQ(reference.totals[i].crc32, crc_of(inputs[i]));
    EXPECT_EQ(reference.totals[i].uncompressed, inputs[i].size());
    EXPECT_EQ(reference.totals[i].compressed, compressed.size());
  }

  // The bytes follow from the input alone: not from the number of threads, nor from how the
  // input was cut into writes.
  struct Variant {
    std::size_t threads;
    std::size_t piece;
  };
  for (const auto& v : std::vector<Variant>{
           {1, 65536}, {8, 65536}, {8, 7}, {3, DEFLATE_BLOCK}, {2, 5 * DEFLATE_BLOCK + 3}}) {
    SCOPED_TRACE(std::to_string(v.threads) + " threads, writes of " + std::to_string(v.piece));
    EXPECT_EQ(deflate_all(inputs, v.threads, v.piece).bytes, reference.bytes);
  }
}

TEST(ParallelDeflate, EachBlockStartsFromTheEndOfTheBlockBefore) {
  // A random 16 KiB pattern repeated over eight blocks: with the dictionary only its first copy
  // costs literals; without it every block would begin with 16 KiB of them.
  const std::string pattern = random_bytes(16 * 1024);
  std::string input;
  while (input.size() < 8 * DEFLATE_BLOCK) input += pattern;
  const Written written = deflate_all({input}, 4, 65536);
  ASSERT_EQ(written.totals.size(), 1u);
  EXPECT_LT(written.totals[0].compressed, pattern.size() + 8 * 1024);
  const auto [begin, end] = written.spans[0];
  EXPECT_EQ(inflate_raw(written.bytes.substr(begin, end - begin)).content, input);
}

TEST(ParallelDeflate, HoldsNoMoreThanTheBlocksInFlight) {
  // Incompressible blocks come out at least as large as they went in, so the bytes sunk show how
  // many blocks can still be held.
  std::uint64_t sunk = 0;
  ParallelDeflater deflater(
      [&](const char*, std::size_t size) {
        sunk += size;
        return ok();
      },
      2);
  const std::string block = random_bytes(DEFLATE_BLOCK);
  const std::size_t blocks = BLOCKS_IN_FLIGHT + 20;
  for (std::size_t i = 0; i < blocks; ++i) {
    ASSERT_TRUE(deflater.write(block.data(), block.size()));
  }
  EXPECT_GE(sunk, (blocks - BLOCKS_IN_FLIGHT) * DEFLATE_BLOCK);
  ASSERT_TRUE(deflater.end_stream([](const StreamTotals&) { return ok(); }));
  ASSERT_TRUE(deflater.drain());
  EXPECT_GE(sunk, blocks * DEFLATE_BLOCK);
}

TEST(ParallelDeflate, TheFirstFailureEndsEverything) {
  struct Case {
    std::string label;
    int failing_sink_call;  // 0: the sink never fails
    bool failing_step;
  };
  for (const auto& c : std::vector<Case>{
           {"sink at once", 1, false}, {"sink in the middle", 5, false}, {"step", 0, true}}) {
    SCOPED_TRACE(c.label);
    int sink_calls = 0;
    int calls_after_failure = 0;
    bool failed = false;
    ParallelDeflater deflater(
        [&](const char*, std::size_t) -> Status {
          if (failed) ++calls_after_failure;
          if (++sink_calls == c.failing_sink_call) {
            failed = true;
            return fail("pipe closed");
          }
          return ok();
        },
        4);
    const std::string input = random_bytes(3 * DEFLATE_BLOCK);
    Status status = ok();
    int steps_after_failure = 0;
    for (int i = 0; i < 20 && status; ++i) {
      status = deflater.then([&, i]() -> Status {
        if (failed) ++steps_after_failure;
        if (c.failing_step && i == 3) {
          failed = true;
          return fail("step failed");
        }
        return ok();
      });
      if (status) status = deflater.write(input.data(), input.size());
      if (status) status = deflater.end_stream([](const StreamTotals&) { return ok(); });
    }
    if (status) status = deflater.drain();
    const std::string expected = c.failing_step ? "step failed" : "pipe closed";
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), expected);
    // Every later call gives the same failure and nothing more reaches the sink or runs.
    EXPECT_EQ(deflater.write("x", 1).error(), expected);
    EXPECT_EQ(deflater.drain().error(), expected);
    EXPECT_EQ(calls_after_failure, 0);
    EXPECT_EQ(steps_after_failure, 0);
  }
}

}  // namespace
}  // namespace quarn::zip
