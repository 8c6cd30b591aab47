// `WriteHandle`: the handle of a new file of a directory, a buffered writer
// in front of the terminating writer the directory supplies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"

namespace fulmex::directory {

// Owns the writer below it. Move-only; one user at a time.
//
// The file is complete only after `terminate_ref` succeeded: the buffer is
// written out and then the writer below is terminated (which appends a
// footer, if it writes one, straight to the file: the footer never passes
// through this buffer, and makes the data durable). Destroying an
// unterminated handle writes out the buffered bytes, ignoring errors, and
// releases the writer below without terminating it: no footer, no
// durability.
class WriteHandle final : public common::TerminatingWrite {
 public:
  static constexpr size_t kBufferCapacity = 65536;

  // `writer` must not be null.
  explicit WriteHandle(std::unique_ptr<common::TerminatingWrite> writer);
  WriteHandle(WriteHandle&& other) noexcept;
  WriteHandle& operator=(WriteHandle&&) noexcept;
  WriteHandle(const WriteHandle&) = delete;
  WriteHandle& operator=(const WriteHandle&) = delete;
  ~WriteHandle() override;

  // Buffers `bytes`; a buffer that would overflow is first written out, and
  // writes of a whole buffer or more go straight below. After termination:
  // kOther error.
  common::IoResult<size_t> write(std::span<const uint8_t> bytes) override;
  // As the loop over `write`, with an inline short path for bytes that fit
  // the buffer: files are mostly written in small pieces.
  common::IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    // Whole buffers go straight below (through `write`), never copied.
    if (bytes.empty()) return {};
    if (writer_ && bytes.size() < kBufferCapacity &&
        buffered_ + bytes.size() <= kBufferCapacity) {
      std::memcpy(buffer_.get() + buffered_, bytes.data(), bytes.size());
      buffered_ += bytes.size();
      return {};
    }
    return Write::write_all(bytes);
  }
  // Writes the buffer out and flushes the writer below.
  common::IoResult<void> flush() override;
  // Writes the buffer out, then terminates the writer below. The writer
  // below is released whatever happens; a second call fails with kOther.
  common::IoResult<void> terminate_ref() override;

  // Takes the writer below out of the handle so that another layer can be put
  // in front of it: buffered bytes are written out first (an error there is
  // returned and leaves the handle as it was). The handle is then spent, as
  // after termination. After termination: kOther error.
  common::IoResult<std::unique_ptr<common::TerminatingWrite>> into_inner();

 private:
  // Writes buffered bytes below; on error the unwritten rest stays buffered.
  common::IoResult<void> write_out_buffer();
  void abandon();

  // kBufferCapacity bytes, of which the first `buffered_` are pending.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t buffered_ = 0;
  std::unique_ptr<common::TerminatingWrite> writer_;
};

}  // namespace fulmex::directory
