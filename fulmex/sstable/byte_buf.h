// Small byte helpers of the key coding hot paths (writing and decoding
// prefix-compressed keys).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fulmex/common/short_bytes.h"

namespace fulmex::sstable {

// A growable byte buffer for the hot path: its storage only grows, so
// appending a few bytes is a bounds check and a copy (vector::resize and
// insert are out-of-line calls that dominated key writing).
class ByteBuf {
 public:
  explicit ByteBuf(size_t capacity = 0) : data_(capacity) {}
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::span<const uint8_t> span() const { return {data_.data(), len_}; }
  void clear() { len_ = 0; }
  // Precondition: n <= size().
  void truncate(size_t n) { len_ = n; }
  void push(uint8_t b) {
    reserve_more(1);
    data_[len_++] = b;
  }
  void append(std::span<const uint8_t> bytes) {
    reserve_more(bytes.size());
    common::copy_short(data_.data() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
  }

 private:
  void reserve_more(size_t n) {
    if (data_.size() - len_ < n) data_.resize(std::max(2 * data_.size(), len_ + n));
  }
  std::vector<uint8_t> data_;
  size_t len_ = 0;
};

// The length of the common prefix of a and b, 8 bytes at a time.
inline size_t common_prefix_len(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
      }
      break;
    }
    i += 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace fulmex::sstable
