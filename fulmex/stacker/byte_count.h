// `ByteCount`: a number of bytes with a human-readable text in powers of
// 1,000 ("512 B", "1.50 KB", ... "PB"), used in memory and size reports.
#pragma once

#include <compare>
#include <cstdint>
#include <ostream>
#include <string>

namespace fulmex::stacker {

class ByteCount {
 public:
  constexpr ByteCount() = default;
  constexpr explicit ByteCount(std::uint64_t bytes) : bytes_(bytes) {}

  constexpr std::uint64_t get_bytes() const { return bytes_; }

  // Below 1,000: the count and " B". Otherwise the count divided by the
  // largest of 10^3 (KB), 10^6 (MB), 10^9 (GB), 10^12 (TB), 10^15 (PB) not
  // above it, with two decimals: "1.54 KB".
  std::string human_readable() const;
  // The debug form is the same text.
  std::string debug() const { return human_readable(); }

  constexpr ByteCount& operator+=(ByteCount other) {
    bytes_ += other.bytes_;
    return *this;
  }
  friend constexpr ByteCount operator+(ByteCount a, ByteCount b) { return ByteCount(a.bytes_ + b.bytes_); }
  friend constexpr auto operator<=>(ByteCount, ByteCount) = default;

 private:
  std::uint64_t bytes_ = 0;
};

std::ostream& operator<<(std::ostream& os, ByteCount count);

}  // namespace fulmex::stacker
