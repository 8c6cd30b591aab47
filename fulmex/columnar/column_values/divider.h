// `DividerU64`: exact unsigned 64-bit division by a divisor fixed in advance,
// with a multiply-high, a subtraction and two shifts instead of a hardware
// division (the codecs divide every code by the column's gcd).
#pragma once

#include <bit>
#include <cstdint>

namespace fulmex::columnar::column_values {

class DividerU64 {
 public:
  // Precondition: divisor >= 1.
  explicit DividerU64(uint64_t divisor) : divisor_(divisor) {
    if ((divisor & (divisor - 1)) == 0) {
      // Powers of two (1 included): a plain shift.
      power_of_two_ = true;
      shift2_ = static_cast<uint8_t>(std::countr_zero(divisor));
      return;
    }
    // Granlund and Montgomery's round-down method: l = ceil(log2 d),
    // m = floor(2^64 (2^l - d) / d) + 1, q = (t + ((n - t) >> 1)) >> (l - 1)
    // with t = mulhi(m, n); exact for every 64-bit n.
    unsigned l = static_cast<unsigned>(std::bit_width(divisor - 1));
    unsigned __int128 two_l = static_cast<unsigned __int128>(1) << l;
    multiplier_ = static_cast<uint64_t>(((two_l - divisor) << 64) / divisor + 1);
    shift2_ = static_cast<uint8_t>(l - 1);
  }

  uint64_t divisor() const { return divisor_; }

  uint64_t divide(uint64_t n) const {
    if (power_of_two_) return n >> shift2_;
    uint64_t t = static_cast<uint64_t>((static_cast<unsigned __int128>(multiplier_) * n) >> 64);
    return (t + ((n - t) >> 1)) >> shift2_;
  }

  bool divides(uint64_t n) const { return divide(n) * divisor_ == n; }

 private:
  uint64_t divisor_;
  uint64_t multiplier_ = 0;
  uint8_t shift2_ = 0;
  bool power_of_two_ = false;
};

}  // namespace fulmex::columnar::column_values
