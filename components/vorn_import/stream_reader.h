// A small buffered reader over a ByteSource: exact reads that fail with
// "early eof" when the stream ends inside them, and a test for the end of
// the stream at a field's first byte. Reads of at least the buffer's size go
// straight into the caller's memory, so a large value is copied once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vorn_import/byte_source.h"

namespace vorn::importing {

inline constexpr std::string_view kEarlyEof = "early eof";
inline constexpr size_t kStreamBufferSize = 256 * 1024;

// The error of a stream that ended inside a field.
base::Error early_eof();

class StreamReader {
 public:
  explicit StreamReader(std::unique_ptr<ByteSource> source, size_t buffer_size = kStreamBufferSize);
  StreamReader(StreamReader&&) noexcept = default;
  StreamReader& operator=(StreamReader&&) noexcept = default;
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Fills [dst, dst+n) completely; "early eof" when the stream ends first,
  // or the source's read error.
  boost::asio::awaitable<base::Status> read_exact(char* dst, size_t n);

  // True when the stream has no byte left; reads ahead at most one buffer.
  boost::asio::awaitable<base::Result<bool>> at_end();

  // The bytes buffered and not yet taken; valid until the next read.
  std::string_view buffered() const { return {buf_.data() + pos_, end_ - pos_}; }
  // Takes `n` buffered bytes (n <= buffered().size()).
  void consume(size_t n) { pos_ += n; }

 private:
  // One read of the source into the free end of the buffer; false at the end.
  boost::asio::awaitable<base::Result<bool>> refill();

  std::unique_ptr<ByteSource> source_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Big-endian unsigned 64-bit number of the first 8 bytes of `p`.
inline uint64_t load_be64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace vorn::importing
