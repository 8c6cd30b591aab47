// The term-info store: term infos in blocks of 256 by ordinal, the first of
// each block whole in a 39-byte block meta, the others bit-packed as
// differences from it, so one lookup is one meta read and one bit decode.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"
#include "fulmex/ownedbytes/owned_bytes.h"
#include "fulmex/src/termdict/term_info.h"

namespace fulmex::termdict {

inline constexpr size_t BLOCK_LEN = 256;
inline constexpr size_t TERM_INFO_BLOCK_META_LEN = 39;
// Widths above this are written as 64; readers accept up to this.
inline constexpr uint8_t MAX_READ_NBITS = 56;

struct TermInfoBlockMeta {
  uint64_t offset = 0;  // of the block's records inside the term-info bits
  TermInfo ref_term_info;
  uint8_t doc_freq_nbits = 0;
  uint8_t postings_offset_nbits = 0;
  uint8_t positions_offset_nbits = 0;

  uint32_t num_bits() const {
    return uint32_t{doc_freq_nbits} + postings_offset_nbits + positions_offset_nbits;
  }
  // Appends the 39 bytes.
  void serialize(std::vector<uint8_t>& out) const;
  // Reads 39 bytes at `p`. Precondition: they are readable.
  static TermInfoBlockMeta deserialize(const uint8_t* p);
};

// Collects term infos in ordinal order and writes the store. Not copyable.
class TermInfoStoreWriter {
 public:
  TermInfoStoreWriter() { pending_.reserve(BLOCK_LEN); }
  TermInfoStoreWriter(TermInfoStoreWriter&&) = default;
  TermInfoStoreWriter(const TermInfoStoreWriter&) = delete;
  TermInfoStoreWriter& operator=(const TermInfoStoreWriter&) = delete;

  // Adds the next term's info. Precondition: its ranges start where the
  // previous term's end. A postings or positions range of 4 GiB or more
  // cannot be stored and is refused with kInvalidInput.
  common::IoResult<void> write_term_info(const TermInfo& info);
  // Encodes the pending infos as one block; nothing when none is pending.
  void flush_block();
  // Flushes and writes block-meta length, term count, metas and bits;
  // gives the number of bytes written (16 + metas + bits).
  common::IoResult<uint64_t> serialize(common::Write& writer);

 private:
  std::vector<uint8_t> block_meta_bytes_;
  std::vector<uint8_t> term_info_bits_;
  std::vector<TermInfo> pending_;
  uint64_t num_terms_ = 0;
};

// The store's reader over shared bytes; immutable, readable from any thread.
class TermInfoStore {
 public:
  TermInfoStore() = default;
  // Opens the store bytes (from the block-meta length through the bits).
  // Checks that the metas fit, that their count matches the term count and
  // that every width is readable, so lookups of valid ordinals cannot fail.
  static common::IoResult<TermInfoStore> open(ownedbytes::OwnedBytes data);

  uint64_t num_terms() const { return num_terms_; }
  // The info of `ord`. Precondition: ord < num_terms().
  TermInfo get(uint64_t ord) const;

 private:
  uint64_t num_terms_ = 0;
  ownedbytes::OwnedBytes block_meta_bytes_;
  ownedbytes::OwnedBytes term_info_bits_;
};

}  // namespace fulmex::termdict
