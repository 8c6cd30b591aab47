// `PositionReader`: random access to the position deltas of one term,
// decoding only the 128-value blocks that hold the asked positions. Reads
// are cheapest at increasing indexes; a smaller index than the reader's
// anchor rewinds it to the start.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/owned_bytes.h"
#include "fulmex/src/postings/block_packer.h"

namespace fulmex::postings {

class PositionReader {
 public:
  // Over the bytes of one term's positions range. The block count, the
  // widths and the tail are checked against the bytes before anything is
  // allocated or decoded: a cut VInt gives "Reach end of buffer while
  // reading VInt", blocks that do not fit or a bad width kInvalidData.
  static common::IoResult<PositionReader> open(ownedbytes::OwnedBytes bytes);

  // Fills `out` with the deltas at indexes `index`, `index` + 1, ... among
  // the term's positions. Asking for more than the term holds gives
  // kInvalidData (`out` is then partly filled).
  common::IoResult<void> read(uint64_t index, std::span<uint32_t> out);

  // Number of deltas the term holds.
  uint64_t num_positions() const { return total_; }

 private:
  static constexpr uint64_t kNothingLoaded = (uint64_t{1} << 63) - 1;
  PositionReader() = default;
  void skip_blocks(uint64_t m);
  void load_block(uint64_t k);

  ownedbytes::OwnedBytes widths_;
  ownedbytes::OwnedBytes packed_;
  ownedbytes::OwnedBytes all_widths_;
  ownedbytes::OwnedBytes all_packed_;
  std::array<uint32_t, kBlockLen> buffer_{};
  size_t buffer_count_ = 0;
  uint64_t buffer_start_ = kNothingLoaded;
  uint64_t anchor_ = 0;
  uint64_t total_ = 0;
};

}  // namespace fulmex::postings
