// Decoding table blocks: `BlockReader` cuts a byte range into blocks (and
// decompresses them), `DeltaReader` walks the keys and values of the blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/owned_bytes.h"
#include "fulmex/sstable/byte_buf.h"

namespace fulmex::sstable {

using common::IoError;
using common::IoResult;

// A decompressed block may not grow past this: a corrupt frame header must
// not make the reader allocate gigabytes. Real blocks are a few KiB (one
// very long key aside).
inline constexpr size_t kMaxDecodedBlock = 64u << 20;

// Reads the blocks of a sequence of byte buffers, one after the other.
class BlockReader {
 public:
  BlockReader() = default;
  explicit BlockReader(ownedbytes::OwnedBytes bytes) { buffers_.push_back(std::move(bytes)); }
  void push_buffer(ownedbytes::OwnedBytes bytes) { buffers_.push_back(std::move(bytes)); }

  // Moves to the next block: true when one is in `block()`, false at the
  // end (no bytes left, or a block length below 2). Errors: "failed to read
  // block_len", "failed to read block content", zstd errors.
  IoResult<bool> read_block();
  // The current block's decoded bytes; valid until the next read_block.
  std::span<const uint8_t> block() const { return block_; }

 private:
  std::deque<ownedbytes::OwnedBytes> buffers_;
  std::span<const uint8_t> block_;
  std::vector<uint8_t> decoded_;
  struct DctxFree {
    void operator()(void* p) const;
  };
  std::unique_ptr<void, DctxFree> dctx_owner_;  // a ZSTD_DCtx, reused across blocks
};

// Decodes the key entry at `block[pos]` into `key` (which holds the
// previous key of the block) and moves `pos` past it. False when the entry
// is malformed: a header or suffix past the block, or a keep longer than the
// previous key.
bool decode_long_key_entry(std::span<const uint8_t> block, size_t& pos, ByteBuf& key);
inline bool decode_key_entry(std::span<const uint8_t> block, size_t& pos, ByteBuf& key) {
  if (pos >= block.size()) return false;
  const uint8_t h = block[pos];
  if (h == 0x01) return decode_long_key_entry(block, pos, key);
  const size_t keep = h & 0x0F;
  const size_t add = h >> 4;
  if (keep > key.size() || add > block.size() - pos - 1) return false;
  key.truncate(keep);
  key.append(block.subspan(pos + 1, add));
  pos += 1 + add;
  return true;
}

// Walks the keys of the blocks of a BlockReader with their values, read by a
// value reader VR (see value.h). Not copyable (owns its decoder state).
template <typename VR>
class DeltaReader {
 public:
  using Value = typename VR::Value;
  explicit DeltaReader(BlockReader blocks) : blocks_(std::move(blocks)) {}

  // Moves to the next key: true when there is one, false at the end. A block
  // that fails to read or decode is an error; malformed contents are
  // kInvalidData "corrupt sstable block".
  IoResult<bool> advance() {
    while (pos_ >= block_.size()) {
      VORN_ASSIGN_OR_RETURN(bool more, blocks_.read_block());
      if (!more) return false;
      block_ = blocks_.block();
      VORN_ASSIGN_OR_RETURN(pos_, values_.load(block_));
      key_.clear();
      idx_ = 0;
      started_ = false;
    }
    if (started_) ++idx_;
    started_ = true;
    if (!decode_key_entry(block_, pos_, key_) || !values_.has_value(idx_)) {
      pos_ = block_.size();
      return corrupt();
    }
    return true;
  }
  // The current key; valid until the next advance.
  std::span<const uint8_t> key() const { return key_.span(); }
  // Precondition: the last advance gave true. Valid until the next advance.
  const Value& value() const { return values_.value(idx_); }

 private:
  static IoError corrupt() {
    return IoError(IoError::Kind::kInvalidData, "corrupt sstable block");
  }

  BlockReader blocks_;
  VR values_;
  std::span<const uint8_t> block_;
  size_t pos_ = 0;
  size_t idx_ = 0;
  bool started_ = false;
  ByteBuf key_{64};
};

}  // namespace fulmex::sstable
