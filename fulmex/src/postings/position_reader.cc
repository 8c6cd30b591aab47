/*
 * Decodes one term's position deltas, laid out as a block count, one width byte per block, packed
 * blocks of 128 values and a tail of VInts. The whole layout is checked at opening, so later
 * decoding needs no error paths. A read drops the blocks before the asked index from the widths
 * and the packed bytes together, moves the anchor by the same number of values, and decodes blocks
 * counted from that anchor into one buffer. Dropping goes forward only, so an index below the
 * anchor first restores the full views.
 */
#include "fulmex/src/postings/position_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "fulmex/common/vint.h"

namespace fulmex::postings {
namespace {

using common::IoError;
using common::VInt;

IoError corrupt(std::string message) { return IoError(IoError::Kind::kInvalidData, std::move(message)); }

}  // namespace

common::IoResult<PositionReader> PositionReader::open(ownedbytes::OwnedBytes bytes) {
  std::span<const uint8_t> rest = bytes.as_span();
  VORN_ASSIGN_OR_RETURN(uint64_t num_blocks, VInt::deserialize_u64(rest));
  // Each block owns one width byte, so a larger count can't be true; this also bounds the loop
  // below.
  if (num_blocks > rest.size()) {
    return corrupt(fmt::format("positions claim {} blocks but only {} bytes follow", num_blocks,
                               rest.size()));
  }
  const size_t header = bytes.len() - rest.size();
  uint64_t packed_len = 0;
  for (uint64_t b = 0; b < num_blocks; ++b) {
    const uint8_t w = rest[b];
    if (w > kMaxBlockWidth) return corrupt(fmt::format("positions block {} has width {}", b, w));
    packed_len += packed_block_len(w);
  }
  const size_t packed_at = header + static_cast<size_t>(num_blocks);
  if (packed_len > bytes.len() - packed_at) {
    return corrupt(fmt::format("positions blocks need {} bytes but only {} exist", packed_len,
                               bytes.len() - packed_at));
  }
  // The tail: whole VInts up to the end, at most one block of them.
  std::span<const uint8_t> tail = bytes.as_span().subspan(packed_at + packed_len);
  uint64_t tail_len = 0;
  while (!tail.empty()) {
    VORN_ASSIGN_OR_RETURN(uint64_t v, VInt::deserialize_u64(tail));
    if (v > 0xFFFFFFFFu) return corrupt("position delta does not fit 32 bits");
    if (++tail_len > kBlockLen) return corrupt("positions tail holds more than 128 values");
  }
  PositionReader r;
  r.widths_ = bytes.slice(header, packed_at);
  // The tail stays behind the blocks in packed_, so the offset after the last block is where
  // load_block finds it.
  r.packed_ = bytes.slice(packed_at, bytes.len());
  r.all_widths_ = r.widths_;
  r.all_packed_ = r.packed_;
  r.total_ = num_blocks * kBlockLen + tail_len;
  return r;
}

void PositionReader::skip_blocks(uint64_t m) {
  uint64_t bytes = 0;
  // The widths give the byte length to drop, so they are summed before they are dropped
  // themselves.
  for (uint64_t i = 0; i < m; ++i) bytes += packed_block_len(widths_[i]);
  packed_.drop_front(bytes);
  widths_.drop_front(m);
  anchor_ += kBlockLen * m;
}

void PositionReader::load_block(uint64_t k) {
  uint64_t offset = 0;
  for (uint64_t i = 0; i < k; ++i) offset += packed_block_len(widths_[i]);
  if (widths_.len() > k) {
    unpack_block(packed_.data() + offset, widths_[k], buffer_.data());
    buffer_count_ = kBlockLen;
  } else {
    // Checked at opening: whole VInts of 32 bits, at most 128.
    std::span<const uint8_t> tail = packed_.as_span().subspan(offset);
    buffer_count_ = 0;
    while (!tail.empty() && buffer_count_ < kBlockLen) {
      buffer_[buffer_count_++] = static_cast<uint32_t>(VInt::deserialize_u64(tail).value());
    }
  }
  buffer_start_ = anchor_ + kBlockLen * k;
}

common::IoResult<void> PositionReader::read(uint64_t index, std::span<uint32_t> out) {
  if (out.empty()) return {};
  // Comparing with total_ - index avoids the sum index + out.size(), which could wrap.
  if (index >= total_ || out.size() > total_ - index) {
    return corrupt(fmt::format("positions {}..{} asked for, but the term holds {}", index,
                               index + out.size(), total_));
  }
  if (index < anchor_) {
    widths_ = all_widths_;
    packed_ = all_packed_;
    buffer_start_ = kNothingLoaded;
    anchor_ = 0;
  }
  if (buffer_start_ != kNothingLoaded && index >= buffer_start_ && index - buffer_start_ < kBlockLen) {
    // The wanted block is already decoded, so only the anchor moves up to it. Both branches leave
    // anchor_ equal to buffer_start_, which is what makes block 1 the next one in the loop below.
    skip_blocks((buffer_start_ - anchor_) / kBlockLen);
  } else {
    skip_blocks((index - anchor_) / kBlockLen);
    load_block(0);
  }
  size_t slot = static_cast<size_t>(index - buffer_start_);
  size_t done = 0;
  uint64_t next = 1;
  while (true) {
    // A read of 20 values at index 120 takes 8 here, then 12 from slot 0 of the next block.
    const size_t take = std::min(out.size() - done, buffer_count_ - slot);
    std::copy_n(buffer_.begin() + static_cast<ptrdiff_t>(slot), take, out.begin() + static_cast<ptrdiff_t>(done));
    done += take;
    if (done == out.size()) return {};
    load_block(next++);
    slot = 0;
  }
}

}  // namespace fulmex::postings
