#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "quarn/common/result.hpp"

namespace quarn::zip {

// Up to size bytes of the compressed stream from offset (counted from the stream's start);
// 0 only where the input ends early.
using StreamSource =
    std::function<Result<std::size_t>(std::uint64_t offset, char* out, std::size_t size)>;

// Raw Deflate as a ZIP entry holds it, with the CRC-32 of what came out. ISA-L decodes; a
// stream it refuses or that ends out of place is decoded again from its start with zlib, which
// decides and words the failure, so every failure reads and lands where it always has.
class Inflater {
 public:
  Inflater(StreamSource source, std::uint64_t compressed_size);
  Inflater(Inflater&&) noexcept;
  Inflater& operator=(Inflater&&) noexcept;
  ~Inflater();

  // Up to size bytes; 0 once the stream has ended exactly at the compressed size.
  Result<std::size_t> read(char* out, std::size_t size);
  // Of every byte read so far.
  std::uint32_t crc() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quarn::zip
