// `Checkpoint`: the document range of one block and the byte range it
// occupies, the unit of the document store's skip index; and the serialized
// run of up to 8 checkpoints (`CheckpointBlock`) each skip-index layer is
// made of. Byte layout: docs/formats/engine-doc-store.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fulmex/common/io_error.h"

namespace fulmex::store {

using common::IoResult;

struct Checkpoint {
  uint32_t doc_start = 0;  // first document of the block
  uint32_t doc_end = 0;    // one past its last document
  uint64_t byte_start = 0;
  uint64_t byte_end = 0;

  // True when this checkpoint starts exactly where `previous` ended, in both
  // documents and bytes.
  bool follows(const Checkpoint& previous) const {
    return doc_start == previous.doc_end && byte_start == previous.byte_end;
  }

  // "(doc=[0..8), bytes=[0..120))", for test failures and error texts.
  std::string debug_string() const;

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// The most checkpoints one serialized block holds.
inline constexpr size_t kCheckpointBlockCapacity = 8;

// An ordered run of checkpoints, each following the one before.
class CheckpointBlock {
 public:
  CheckpointBlock() { checkpoints_.reserve(kCheckpointBlockCapacity); }

  // Precondition: the block is empty or `cp` follows its last checkpoint
  // (an invariant of the writer: it stops the process otherwise).
  void push(const Checkpoint& cp);
  void clear() { checkpoints_.clear(); }
  size_t len() const { return checkpoints_.size(); }
  bool is_empty() const { return checkpoints_.empty(); }
  const Checkpoint& operator[](size_t i) const { return checkpoints_[i]; }
  std::span<const Checkpoint> checkpoints() const { return checkpoints_; }

  // Appends the serialized block: VInt count, VInt first doc, VInt first
  // byte, then per checkpoint VInt doc count and VInt byte length.
  // Precondition: not empty.
  void serialize(std::vector<uint8_t>& out) const;

  // What `deserialize` found at the front of its input.
  enum class Decoded { kBlock, kEndOfLayer };
  // Replaces the content with the block at the front of `input` and drops
  // its bytes from `input`. A first byte offset that runs past the end is the
  // layer's end (kEndOfLayer, content cleared). Fails with kInvalidData on a
  // count of 0 or above 8, a 32-bit number whose VInt lacks a stop byte within
  // 5 bytes, exceeds 32 bits or runs past the end, or ranges that overflow.
  IoResult<Decoded> deserialize(std::span<const uint8_t>& input);

 private:
  std::vector<Checkpoint> checkpoints_;
};

}  // namespace fulmex::store
