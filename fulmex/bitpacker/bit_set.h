// Bit sets over the values 0 .. max_value - 1 (document ids): the writable
// `BitSet` and the `ReadOnlyBitSet` opened from serialized bytes.
//
// Serialized form: u32 LE max_value, then (max_value + 63) / 64 u64 LE words;
// value v is bit v mod 64 of word v / 64. docs/formats/bitpacker.md.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"
#include "fulmex/ownedbytes/owned_bytes.h"

namespace fulmex::bitpacker {

using common::IoResult;
using ownedbytes::OwnedBytes;

// A writable set, held in memory. Not thread-safe.
class BitSet {
 public:
  // The empty set over 0 .. max_value - 1.
  static BitSet with_max_value(uint32_t max_value);
  // The set holding every value 0 .. max_value - 1.
  static BitSet with_max_value_and_full(uint32_t max_value);

  uint32_t max_value() const { return max_value_; }
  // Number of values present.
  uint32_t len() const { return len_; }
  // Precondition for all three: v < max_value().
  void insert(uint32_t v);
  void remove(uint32_t v);
  bool contains(uint32_t v) const { return (words_[v / 64] >> (v % 64)) & 1; }

  // Writes the serialized form; the writer's error is returned unchanged.
  IoResult<void> serialize(common::Write& out) const;

 private:
  BitSet(uint32_t max_value, uint64_t fill);

  std::vector<uint64_t> words_;
  uint32_t max_value_ = 0;
  uint32_t len_ = 0;
};

// A read-only set over serialized words. Bits at or above max_value, which
// the writer never sets, are ignored by every operation (count, iteration,
// contains), so damaged bytes cannot make the count and the members
// disagree. Cheap to copy; copies share the bytes.
class ReadOnlyBitSet {
 public:
  // Opens the serialized form. Fails with kInvalidData when `bytes` is
  // shorter than the 4-byte header, when the word bytes are not a multiple of
  // 8, or when there are fewer words than max_value needs. The set keeps
  // `bytes` alive.
  static IoResult<ReadOnlyBitSet> open(OwnedBytes bytes);

  uint32_t max_value() const { return max_value_; }
  // Number of values present (below max_value).
  uint32_t len() const { return len_; }
  bool contains(uint32_t v) const { return v < max_value_ && ((word(v / 64) >> (v % 64)) & 1); }
  size_t num_words() const { return num_words_; }
  // Word i with the bits at or above max_value cleared; i < num_words().
  uint64_t word(size_t i) const;

  // The present values in increasing order. Valid while the set lives.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const uint32_t*;
    using reference = uint32_t;

    Iterator() = default;
    uint32_t operator*() const { return static_cast<uint32_t>(word_index_ * 64 + std::countr_zero(bits_)); }
    Iterator& operator++();
    Iterator operator++(int) { Iterator old = *this; ++*this; return old; }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.word_index_ == b.word_index_ && a.bits_ == b.bits_;
    }

   private:
    friend class ReadOnlyBitSet;
    Iterator(const ReadOnlyBitSet* set, size_t word_index);
    void skip_empty_words();

    const ReadOnlyBitSet* set_ = nullptr;
    size_t word_index_ = 0;
    uint64_t bits_ = 0;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, num_words_); }

  // The raw word bytes (without the header), as opened.
  const OwnedBytes& word_bytes() const { return words_; }

 private:
  friend ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet&, const ReadOnlyBitSet&);
  ReadOnlyBitSet(OwnedBytes words, uint32_t max_value);

  OwnedBytes words_;
  size_t num_words_ = 0;
  uint32_t max_value_ = 0;
  uint32_t len_ = 0;
};

// The values present in both sets, in a new in-memory buffer. Precondition:
// both sets have the same max_value and the same number of words (bit sets
// of one segment); otherwise the process stops.
ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet& left, const ReadOnlyBitSet& right);

}  // namespace fulmex::bitpacker
