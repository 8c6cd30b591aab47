/*
 * Encodes and decodes runs of contiguous checkpoints as variable-length integers. Only the
 * starting document and byte are stored in full; the rest are lengths that decoding adds up again,
 * which works because push refuses a checkpoint that leaves a gap or overlaps. Decoding works on a
 * copy of the caller's span, so a failure leaves the caller's input where it was.
 */
#include "fulmex/src/store/checkpoint.h"

#include <limits>

#include <fmt/format.h>

#include "fulmex/common/panic.h"
#include "fulmex/common/vint.h"

namespace fulmex::store {

using common::IoError;
using common::VInt;

std::string Checkpoint::debug_string() const {
  return fmt::format("(doc=[{}..{}), bytes=[{}..{}))", doc_start, doc_end, byte_start, byte_end);
}

void CheckpointBlock::push(const Checkpoint& cp) {
  if (!checkpoints_.empty() && !cp.follows(checkpoints_.back())) {
    common::panic("doc store checkpoint " + cp.debug_string() + " does not follow " +
                  checkpoints_.back().debug_string());
  }
  checkpoints_.push_back(cp);
}

// Documents 0 to 8 in bytes 0 to 120, then 8 to 10 in bytes 120 to 150, give the numbers 2, 0, 0,
// 8, 120, 2, 30.
void CheckpointBlock::serialize(std::vector<uint8_t>& out) const {
  const Checkpoint& first = checkpoints_.front();
  VInt::serialize_into_vec(checkpoints_.size(), out);
  VInt::serialize_into_vec(first.doc_start, out);
  VInt::serialize_into_vec(first.byte_start, out);
  for (const Checkpoint& cp : checkpoints_) {
    VInt::serialize_into_vec(cp.doc_end - cp.doc_start, out);
    VInt::serialize_into_vec(cp.byte_end - cp.byte_start, out);
  }
}

namespace {

IoError corrupt(std::string what) {
  return IoError(IoError::Kind::kInvalidData, "doc store skip index corrupted: " + what);
}

// A 32-bit number of a checkpoint block: its stop byte must come within the
// 5 bytes that 32 bits need, and inside the layer.
IoResult<uint32_t> read_vint32(std::span<const uint8_t>& input) {
  uint64_t value = 0;
  for (size_t i = 0; i < 5; ++i) {
    if (i == input.size()) return corrupt("a 32-bit VInt runs past the end of its layer");
    const uint8_t b = input[i];
    // Seven bits per byte, lowest first, with the high bit marking the last: 0x2C 0x82 gives 44 +
    // 2 * 128 = 300.
    value |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) != 0) {
      // Five bytes carry 35 bits, so a stop byte in time does not prove that the value fits.
      if (value > std::numeric_limits<uint32_t>::max()) {
        return corrupt(fmt::format("{} does not fit in 32 bits", value));
      }
      input = input.subspan(i + 1);
      return static_cast<uint32_t>(value);
    }
  }
  return corrupt("a 32-bit VInt has no stop byte within 5 bytes");
}

}  // namespace

IoResult<CheckpointBlock::Decoded> CheckpointBlock::deserialize(std::span<const uint8_t>& input) {
  checkpoints_.clear();
  std::span<const uint8_t> rest = input;
  VORN_ASSIGN_OR_RETURN(const uint32_t count, read_vint32(rest));
  if (count == 0 || count > kCheckpointBlockCapacity) {
    return corrupt(fmt::format("a checkpoint block holds {} checkpoints", count));
  }
  VORN_ASSIGN_OR_RETURN(uint32_t doc, read_vint32(rest));
  auto first_byte = VInt::deserialize_u64(rest);
  if (!first_byte.ok()) {
    input = rest;
    return Decoded::kEndOfLayer;
  }
  uint64_t byte = first_byte.value();
  for (uint32_t i = 0; i < count; ++i) {
    VORN_ASSIGN_OR_RETURN(const uint32_t num_docs, read_vint32(rest));
    VORN_ASSIGN_OR_RETURN(const uint64_t num_bytes, VInt::deserialize_u64(rest));
    // Compared against the room left, since the sums themselves would wrap and yield ranges that
    // end before they start.
    if (num_docs > std::numeric_limits<uint32_t>::max() - doc ||
        num_bytes > std::numeric_limits<uint64_t>::max() - byte) {
      return corrupt("a checkpoint range overflows");
    }
    checkpoints_.push_back(Checkpoint{doc, doc + num_docs, byte, byte + num_bytes});
    doc += num_docs;
    byte += num_bytes;
  }
  input = rest;
  return Decoded::kBlock;
}

}  // namespace fulmex::store
