/*
 * Keeps sets of small integers as 64-bit words and moves them to and from a little-endian byte
 * form. `BitSet` updates its count with each change, whereas `ReadOnlyBitSet` counts once when
 * built. Reads of the serialized words go through `word`, which masks off bits beyond max_value,
 * so count, membership, iteration and intersection see the same members.
 */
#include "fulmex/bitpacker/bit_set.h"

#include <bit>
#include <string>

#include "fulmex/common/binary_serializable.h"
#include "fulmex/common/little_endian.h"
#include "fulmex/common/panic.h"

namespace fulmex::bitpacker {
namespace {

using common::IoError;

// Rounds up: 70 values need (70 + 63) / 64 = 2 words, and 0 needs none. Widening before the
// addition keeps a max_value near 2^32 from wrapping where size_t has 64 bits.
size_t num_words_for(uint32_t max_value) { return (size_t{max_value} + 63) / 64; }

// The bits of word `i` that stand for values below max_value.
uint64_t valid_bits(size_t i, uint32_t max_value) {
  uint64_t first = uint64_t{i} * 64;
  if (first >= max_value) return 0;
  uint64_t room = max_value - first;
  // For max_value 70, word 0 is fully valid and word 1 has room for 6 values, giving 0x3F. A full
  // word is handled apart because a shift by 64 is undefined.
  return room >= 64 ? ~uint64_t{0} : (uint64_t{1} << room) - 1;
}

}  // namespace

BitSet::BitSet(uint32_t max_value, uint64_t fill)
    : words_(num_words_for(max_value), fill), max_value_(max_value) {
  // A nonzero fill is all ones here, so every value is present and the length is max_value. The
  // surplus bits of the last word are cleared to keep them out of the serialized form; max_value 0
  // has no last word.
  if (fill != 0) {
    if (!words_.empty()) words_.back() &= valid_bits(words_.size() - 1, max_value);
    len_ = max_value;
  }
}

BitSet BitSet::with_max_value(uint32_t max_value) { return BitSet(max_value, 0); }

BitSet BitSet::with_max_value_and_full(uint32_t max_value) {
  return BitSet(max_value, ~uint64_t{0});
}

void BitSet::insert(uint32_t v) {
  uint64_t& w = words_[v / 64];
  uint64_t bit = uint64_t{1} << (v % 64);
  // Tested before the bit is set, so inserting a value twice counts it once.
  len_ += (w & bit) == 0;
  w |= bit;
}

void BitSet::remove(uint32_t v) {
  uint64_t& w = words_[v / 64];
  uint64_t bit = uint64_t{1} << (v % 64);
  // Removing an absent value leaves the count unchanged.
  len_ -= (w & bit) != 0;
  w &= ~bit;
}

IoResult<void> BitSet::serialize(common::Write& out) const {
  VORN_RETURN_IF_ERROR(common::serialize(max_value_, out));
  std::vector<uint8_t> bytes(words_.size() * 8);
  for (size_t i = 0; i < words_.size(); ++i) common::store_le64(bytes.data() + 8 * i, words_[i]);
  return out.write_all(bytes);
}

// The word count is read from the member, which is declared first and has already taken over the
// bytes; the parameter has been moved from by then.
ReadOnlyBitSet::ReadOnlyBitSet(OwnedBytes words, uint32_t max_value)
    : words_(std::move(words)), num_words_(words_.len() / 8), max_value_(max_value) {
  uint64_t count = 0;
  for (size_t i = 0; i < num_words_; ++i) count += std::popcount(word(i));
  len_ = static_cast<uint32_t>(count);
}

IoResult<ReadOnlyBitSet> ReadOnlyBitSet::open(OwnedBytes bytes) {
  if (bytes.len() < 4) {
    return IoError(IoError::Kind::kInvalidData,
                   "bit set of " + std::to_string(bytes.len()) +
                       " bytes is shorter than its 4-byte header");
  }
  auto [header, words] = bytes.split(4);
  uint32_t max_value = common::load_le32(header.data());
  if (words.len() % 8 != 0) {
    return IoError(IoError::Kind::kInvalidData,
                   "bit set words take " + std::to_string(words.len()) +
                       " bytes, not a multiple of 8");
  }
  // Surplus words are accepted: they stay in `num_words_`, but `word` masks them to zero.
  if (words.len() / 8 < num_words_for(max_value)) {
    return IoError(IoError::Kind::kInvalidData,
                   "bit set with max_value " + std::to_string(max_value) + " needs " +
                       std::to_string(num_words_for(max_value)) + " words but has " +
                       std::to_string(words.len() / 8));
  }
  return ReadOnlyBitSet(std::move(words), max_value);
}

uint64_t ReadOnlyBitSet::word(size_t i) const {
  return common::load_le64(words_.data() + 8 * i) & valid_bits(i, max_value_);
}

ReadOnlyBitSet::Iterator::Iterator(const ReadOnlyBitSet* set, size_t word_index)
    : set_(set), word_index_(word_index) {
  if (word_index_ < set_->num_words_) bits_ = set_->word(word_index_);
  skip_empty_words();
}

void ReadOnlyBitSet::Iterator::skip_empty_words() {
  // Stops at a word with bits left or at the end, where `bits_` is 0 and the index is
  // `num_words_`. That is exactly the state of `end()`, so the comparison terminates loops.
  while (bits_ == 0 && word_index_ < set_->num_words_) {
    ++word_index_;
    if (word_index_ < set_->num_words_) bits_ = set_->word(word_index_);
  }
}

ReadOnlyBitSet::Iterator& ReadOnlyBitSet::Iterator::operator++() {
  // Clears the lowest set bit, the value just yielded: 0b1010 & 0b1001 leaves 0b1000.
  bits_ &= bits_ - 1;
  skip_empty_words();
  return *this;
}

ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet& left, const ReadOnlyBitSet& right) {
  if (left.max_value() != right.max_value() || left.num_words() != right.num_words()) {
    common::panic("intersect_bitsets: the two bit sets differ in max_value or word count");
  }
  std::vector<uint8_t> bytes(left.num_words() * 8);
  for (size_t i = 0; i < left.num_words(); ++i) {
    common::store_le64(bytes.data() + 8 * i, left.word(i) & right.word(i));
  }
  // The buffer holds words without a header, as the constructor expects, and the constructor
  // recounts the members.
  return ReadOnlyBitSet(OwnedBytes(std::move(bytes)), left.max_value());
}

}  // namespace fulmex::bitpacker
