// The block writer beneath a table writer: collects one block's coded keys,
// and writes the block (plain, or zstd-compressed when that pays) to the
// output through an 8 KiB buffer, counting every byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fulmex/common/write.h"
#include "fulmex/sstable/byte_buf.h"
#include "fulmex/ownedbytes/byte_range.h"
#include "fulmex/sstable/value.h"

namespace fulmex::sstable {

// A key section closes once it holds more than this many bytes.
inline constexpr size_t kBlockLen = 4000;
// Payloads up to this size are never compressed: too small to gain.
inline constexpr size_t kCompressMinPayload = 2048;
inline constexpr int kZstdLevel = 3;

// Borrows its output, which must outlive it. Not copyable.
class DeltaWriter {
 public:
  explicit DeltaWriter(common::Write& out);
  ~DeltaWriter();
  DeltaWriter(const DeltaWriter&) = delete;
  DeltaWriter& operator=(const DeltaWriter&) = delete;

  // Appends the entry of a key that shares `keep` bytes with the block's
  // previous key and adds `suffix`.
  void write_key(size_t keep, std::span<const uint8_t> suffix);
  size_t key_section_len() const { return keys_.size(); }

  // Writes the current block with the value section of `values` and clears
  // both; gives the block's byte range, or nothing when the block holds no
  // key. Output and zstd errors are returned.
  IoResult<std::optional<ByteRange>> flush_block(ValueWriter& values);
  // Writes raw bytes (terminator, index, footer) after the blocks.
  IoResult<void> write_raw(std::span<const uint8_t> bytes);
  // Empties the write buffer into the output and flushes the output.
  IoResult<void> flush();
  // Bytes written so far, buffered ones included: the next byte's offset.
  uint64_t position() const { return written_ + buf_.size(); }

 private:
  IoResult<void> drain();

  common::Write* out_;
  ByteBuf keys_{2 * kBlockLen};
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> compressed_;
  std::vector<uint8_t> buf_;
  uint64_t written_ = 0;
  void* cctx_ = nullptr;  // ZSTD_CCtx, kept for speed; reset on every block
};

}  // namespace fulmex::sstable
