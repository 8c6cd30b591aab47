// The byte-reader interface the engine's formats are decoded from, and the
// reader over bytes in memory that almost every decoder uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "fulmex/common/io_error.h"

namespace fulmex::common {

// A source of bytes consumed from the front. Not thread-safe.
class Read {
 public:
  virtual ~Read() = default;

  // Copies up to `buf.size()` bytes into `buf` and returns how many; 0 for a
  // non-empty `buf` means the end of the input.
  virtual IoResult<size_t> read(std::span<uint8_t> buf) = 0;
  // Fills all of `buf`, or fails with kUnexpectedEof "failed to fill whole
  // buffer" when the input ends first (what was read is lost then).
  // kInterrupted is retried; other errors are returned unchanged.
  IoResult<void> read_exact(std::span<uint8_t> buf);
};

// Reads from a byte span it does not own; the span must outlive the reader.
// Reading never fails other than by reaching the end.
class SliceReader final : public Read {
 public:
  explicit SliceReader(std::span<const uint8_t> bytes) : rest_(bytes) {}

  IoResult<size_t> read(std::span<uint8_t> buf) override;

  // The bytes not read yet; a view into the span given at construction.
  std::span<const uint8_t> remaining() const { return rest_; }
  // Skips `n` bytes of the front; `n` must not exceed `remaining().size()`.
  void advance(size_t n) { rest_ = rest_.subspan(n); }

 private:
  std::span<const uint8_t> rest_;
};

}  // namespace fulmex::common
