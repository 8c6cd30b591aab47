// A writer that counts the bytes the writer below it accepted. Formats use
// the count as the offset of the next byte (section starts, block offsets).
#pragma once

#include <cstdint>
#include <memory>

#include "fulmex/common/write.h"

namespace fulmex::common {

// Wraps a writer, either owned (handed back by `into_inner`) or borrowed
// (the wrapped writer must outlive this one). Not copyable.
class CountingWriter final : public TerminatingWrite {
 public:
  explicit CountingWriter(std::unique_ptr<Write> inner)
      : owned_(std::move(inner)), inner_(owned_.get()) {}
  // Borrows `inner`; it must outlive the counting writer.
  static CountingWriter borrowing(Write& inner) { return CountingWriter(&inner); }

  CountingWriter(CountingWriter&&) = default;
  CountingWriter& operator=(CountingWriter&&) = default;
  CountingWriter(const CountingWriter&) = delete;
  CountingWriter& operator=(const CountingWriter&) = delete;

  // Passes to the wrapped writer; adds what it reports as written. A failed
  // write leaves the count unchanged.
  IoResult<size_t> write(std::span<const uint8_t> bytes) override;
  // Adds the whole length once the wrapped writer accepted all of it.
  IoResult<void> write_all(std::span<const uint8_t> bytes) override;
  IoResult<void> flush() override { return inner_->flush(); }
  // Terminates the wrapped writer when it is a TerminatingWrite; a plain
  // writer has no trailer to write, so it is only flushed.
  IoResult<void> terminate_ref() override;

  uint64_t bytes_written() const { return count_; }
  // The owned wrapped writer; null when it was borrowed. Leaves this writer
  // without a target: only destruction is allowed afterwards.
  std::unique_ptr<Write> into_inner() && { inner_ = nullptr; return std::move(owned_); }

 private:
  explicit CountingWriter(Write* inner) : inner_(inner) {}

  std::unique_ptr<Write> owned_;
  Write* inner_;
  uint64_t count_ = 0;
};

}  // namespace fulmex::common
