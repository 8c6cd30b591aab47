// The value sections of table blocks: what each kind of table stores beside
// its keys, written once per block before the keys.
//
// A value writer collects the values of the current block and serializes
// them as the block's value section. A value reader loads a value section
// from the front of a decoded block and hands out the block's i-th value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/byte_range.h"

namespace fulmex::sstable {

using common::IoResult;
using common::IoError;
using ownedbytes::ByteRange;

// A block's byte range within the table data and the ordinal of its first key.
struct BlockLocation {
  ByteRange byte_range;
  uint64_t first_ordinal = 0;
  friend bool operator==(const BlockLocation&, const BlockLocation&) = default;
};

// What every value writer offers to the block writer.
class ValueWriter {
 public:
  virtual ~ValueWriter() = default;
  // Appends the block's value section to `out`.
  virtual void serialize_block(std::vector<uint8_t>& out) const = 0;
  // Forgets the block's values.
  virtual void clear() = 0;
};

// The value of a keys-only table.
struct VoidValue {
  friend bool operator==(const VoidValue&, const VoidValue&) = default;
};

// Keys-only tables: the value section is empty.
class VoidValueWriter final : public ValueWriter {
 public:
  using Value = VoidValue;
  void write(const VoidValue&) {}
  void serialize_block(std::vector<uint8_t>&) const override {}
  void clear() override {}
};

// Byte-range values; within a block they must be contiguous (each range
// starts where the one before ended), as column blobs written back to back
// are. Value section: LEB128 count of boundaries (values + 1), the first
// start, then each boundary minus the one before.
class RangeValueWriter final : public ValueWriter {
 public:
  using Value = ByteRange;
  // Precondition: the block's first range, or one starting where the
  // previous range ended; anything else stops the process (a caller bug).
  void write(const ByteRange& range);
  void serialize_block(std::vector<uint8_t>& out) const override;
  void clear() override { boundaries_.clear(); }

 private:
  std::vector<uint64_t> boundaries_;
};

// Readers. `load` reads the value section at the front of `block` and gives
// the number of bytes it took; a section that runs past the block is
// invalid data. `has_value(i)` tells whether the section holds an i-th value
// and `value(i)` (precondition: has_value(i)) gives it; a returned reference
// stays valid until the next `load`.

class VoidValueReader {
 public:
  using Value = VoidValue;
  IoResult<size_t> load(std::span<const uint8_t>) { return size_t{0}; }
  bool has_value(size_t) const { return true; }
  const VoidValue& value(size_t) const { return value_; }

 private:
  VoidValue value_;
};

class RangeValueReader {
 public:
  using Value = ByteRange;
  IoResult<size_t> load(std::span<const uint8_t> block);
  bool has_value(size_t i) const { return i < values_.size(); }
  const ByteRange& value(size_t i) const { return values_[i]; }

 private:
  std::vector<ByteRange> values_;
};

// The value section of a version-2 block index: LEB128 entry count k,
// LEB128 start of the first entry's block, then per entry LEB128 block
// length and LEB128 ordinal increment. Starts and ordinals begin anew in
// every index block.
class IndexValueReader {
 public:
  using Value = BlockLocation;
  IoResult<size_t> load(std::span<const uint8_t> block);
  bool has_value(size_t i) const { return i < values_.size(); }
  const BlockLocation& value(size_t i) const { return values_[i]; }

 private:
  std::vector<BlockLocation> values_;
};

}  // namespace fulmex::sstable
