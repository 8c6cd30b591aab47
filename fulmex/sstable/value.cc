/*
 * Encodes byte ranges and decodes byte ranges and block locations as value sections of LEB128
 * differences. Each load drops the previous block's values, checks the count against the bytes
 * left, and rebuilds absolute positions by running sums. It returns the bytes consumed, which is
 * where the rest of the block begins.
 */
#include "fulmex/sstable/value.h"

#include <string>

#include "fulmex/common/panic.h"
#include "fulmex/sstable/leb128.h"

namespace fulmex::sstable {
namespace {

common::IoError corrupt_values(const char* what) {
  return common::IoError(common::IoError::Kind::kInvalidData,
                         std::string("corrupt ") + what + " value section");
}

}  // namespace

// Neighbours share a boundary, which is stored once: 10..15 and 15..22 become 10, 15, 22.
void RangeValueWriter::write(const ByteRange& range) {
  if (boundaries_.empty()) {
    boundaries_.push_back(range.start);
  } else if (range.start != boundaries_.back()) {
    common::panic("range values of a block must be contiguous: a range starts where the "
                  "previous one ended");
  }
  boundaries_.push_back(range.end);
}

// Boundaries 10, 15, 22 are written as 3, 10, 5, 7. A block without ranges gets only a count of 0.
void RangeValueWriter::serialize_block(std::vector<uint8_t>& out) const {
  leb128_append(out, boundaries_.size());
  uint64_t prev = 0;
  for (size_t i = 0; i < boundaries_.size(); ++i) {
    // The first boundary is absolute: prev is 0 for it.
    leb128_append(out, boundaries_[i] - prev);
    prev = boundaries_[i];
  }
}

IoResult<size_t> RangeValueReader::load(std::span<const uint8_t> block) {
  values_.clear();
  size_t pos = 0;
  auto count = leb128_read(block, pos);
  // Every boundary takes at least one byte: check before reserving.
  if (!count || *count > block.size() - pos) return corrupt_values("range");
  if (*count == 0) return pos;
  auto prev = leb128_read(block, pos);
  if (!prev) return corrupt_values("range");
  // Zero has already returned, so the subtraction cannot wrap.
  values_.reserve(*count - 1);
  for (uint64_t i = 1; i < *count; ++i) {
    auto delta = leb128_read(block, pos);
    if (!delta) return corrupt_values("range");
    const uint64_t next = *prev + *delta;
    values_.push_back(ByteRange{*prev, next});
    prev = next;
  }
  return pos;
}

// Numbers 2, 100, 50, 0, 30, 40 give 100..150 at ordinal 0 and 150..180 at ordinal 40. The start
// is read even when the count is 0.
IoResult<size_t> IndexValueReader::load(std::span<const uint8_t> block) {
  values_.clear();
  size_t pos = 0;
  auto count = leb128_read(block, pos);
  // Two numbers of at least one byte each per entry.
  if (!count || *count > (block.size() - pos) / 2) return corrupt_values("index");
  auto start = leb128_read(block, pos);
  if (!start) return corrupt_values("index");
  values_.reserve(*count);
  uint64_t ordinal = 0;
  for (uint64_t i = 0; i < *count; ++i) {
    auto len = leb128_read(block, pos);
    // A failed length skips the second read, so testing `inc` covers both.
    auto inc = len ? leb128_read(block, pos) : std::nullopt;
    if (!inc) return corrupt_values("index");
    ordinal += *inc;
    const uint64_t end = *start + *len;
    values_.push_back(BlockLocation{ByteRange{*start, end}, ordinal});
    start = end;
  }
  return pos;
}

}  // namespace fulmex::sstable
