// The byte-writer interface of the engine's file formats, and the two plain
// sinks every format needs: a growing byte vector and a discarding counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fulmex/common/io_error.h"

namespace fulmex::common {

// A sink of bytes. Not thread-safe; one writer has one user at a time.
class Write {
 public:
  virtual ~Write() = default;

  // Writes some prefix of `bytes` and returns its length. Returning fewer
  // bytes than offered is not an error; 0 for a non-empty `bytes` means the
  // sink accepts no more.
  virtual IoResult<size_t> write(std::span<const uint8_t> bytes) = 0;
  // Pushes whatever this writer buffers into the layer below it.
  virtual IoResult<void> flush() = 0;
  // Writes all of `bytes`, calling `write` until done. A `write` that accepts
  // nothing fails with kWriteZero "failed to write whole buffer"; kInterrupted
  // is retried. Any other error is returned unchanged, with an unknown part
  // of `bytes` already written.
  virtual IoResult<void> write_all(std::span<const uint8_t> bytes);
};

// A writer that must be finished explicitly: finishing flushes this layer,
// finishes the layer below, and so on; the bottom layer writes its trailer
// and makes the file durable. A writer dropped unfinished leaves an
// unfinished file.
class TerminatingWrite : public Write {
 public:
  // Finishes the writer in place. After success, no more writes are allowed.
  virtual IoResult<void> terminate_ref() = 0;
};

// Finishes `writer` (terminate_ref) and then releases it, whether finishing
// succeeded or not. Its error is returned unchanged.
IoResult<void> terminate(std::unique_ptr<TerminatingWrite> writer);

// Appends to a byte vector it owns. Writing never fails.
class VecWriter final : public Write {
 public:
  VecWriter() = default;
  explicit VecWriter(std::vector<uint8_t> initial) : bytes_(std::move(initial)) {}

  IoResult<size_t> write(std::span<const uint8_t> bytes) override;
  IoResult<void> write_all(std::span<const uint8_t> bytes) override;
  IoResult<void> flush() override { return {}; }

  // The bytes written so far; valid until the next write.
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take() && { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// Accepts every byte and keeps none.
class NullWriter final : public Write {
 public:
  IoResult<size_t> write(std::span<const uint8_t> bytes) override { return bytes.size(); }
  IoResult<void> write_all(std::span<const uint8_t>) override { return {}; }
  IoResult<void> flush() override { return {}; }
};

}  // namespace fulmex::common
