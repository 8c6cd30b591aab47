// The block index of a table: finds the block that may hold a key, the block
// that holds an ordinal, and each block's location. Three forms: version 3
// (a transducer from separator keys to block numbers plus a
// BlockAddrStore), the single-block form of version-3 tables with at most
// one block, and the read-only version-2 list of (separator, location).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "fulmex/fulmex-fst/raw/fst.h"
#include "fulmex/ownedbytes/owned_bytes.h"
#include "fulmex/sstable/block_addr_store.h"
#include "fulmex/sstable/value.h"

namespace fulmex::sstable {

// Collects one entry per finished block while a table is written.
class SSTableIndexBuilder {
 public:
  // Appends a block; `last_key` is copied and may later be shortened.
  void add_block(std::span<const uint8_t> last_key, ByteRange range, uint64_t first_ordinal);
  size_t num_blocks() const { return blocks_.size(); }
  // Shortens the last block's separator against `next_key`, the first key
  // of the next block (precondition: greater than the separator and at
  // least one block recorded).
  void shorten_last_separator(std::span<const uint8_t> next_key);
  const std::vector<uint8_t>& last_separator() const { return blocks_.back().key; }

  // With 2 or more blocks appends the version-3 index (transducer, then the
  // block address store) to `out` and gives the transducer's length;
  // otherwise appends nothing and gives 0. A transducer error is kOther.
  IoResult<uint64_t> serialize(std::vector<uint8_t>& out) const;

 private:
  struct Entry {
    std::vector<uint8_t> key;
    BlockLocation loc;
  };
  std::vector<Entry> blocks_;
};

// Shortens `sep` (>= the last key of a block) against `next` (the first
// key of the next block, > sep): past their common prefix p, the first byte
// after position p that is not 0xFF is raised by one and `sep` is cut after
// it; with no such byte `sep` stays as it is. The result s keeps
// last key <= s < next.
void shorten_separator(std::vector<uint8_t>& sep, std::span<const uint8_t> next);

class SSTableIndex {
 public:
  // The single-block form: one block over `data_len` bytes, ordinal 0.
  static SSTableIndex single_block(uint64_t data_len);
  // Version 3 from the index area without its trailing transducer length.
  // kInvalidData "SSTable corruption" when it does not load.
  static IoResult<SSTableIndex> load_v3(ownedbytes::OwnedBytes bytes, uint64_t fst_len);
  // Version 2 from the whole index area; "SSTable corruption" likewise.
  static IoResult<SSTableIndex> load_v2(ownedbytes::OwnedBytes bytes);

  // The first block whose separator is >= `key`; nothing past the last one.
  std::optional<uint64_t> locate_with_key(std::span<const uint8_t> key) const;
  // The location of block `b`, nothing past the last block.
  std::optional<BlockLocation> get_block(uint64_t b) const;
  // The location of the block locate_with_key gives.
  std::optional<BlockLocation> get_block_with_key(std::span<const uint8_t> key) const;
  // The last block whose first ordinal is <= `ord` (the last block for an
  // ordinal past the key count), with its location; nothing when the index
  // is corrupt.
  std::optional<std::pair<uint64_t, BlockLocation>> locate_with_ord(uint64_t ord) const;

 private:
  struct Single {
    BlockLocation loc;
  };
  struct V2 {
    std::vector<std::pair<std::vector<uint8_t>, BlockLocation>> entries;
  };
  struct V3 {
    fst::raw::Fst fst;
    BlockAddrStore store;
  };
  explicit SSTableIndex(std::variant<Single, V2, V3> v) : v_(std::move(v)) {}

  std::variant<Single, V2, V3> v_;
};

}  // namespace fulmex::sstable
