// `NumericalValue`: one number of a numerical column before the column's
// type is settled: a signed, unsigned or floating-point 64-bit value.
#pragma once

#include <bit>
#include <cstdint>
#include <variant>

namespace fulmex::columnar {

enum class NumericalType : uint8_t { kI64 = 0, kU64 = 1, kF64 = 2 };

class NumericalValue {
 public:
  static NumericalValue i64(int64_t v) { return NumericalValue(v); }
  static NumericalValue u64(uint64_t v) { return NumericalValue(v); }
  static NumericalValue f64(double v) { return NumericalValue(v); }

  NumericalType type() const { return static_cast<NumericalType>(value_.index()); }
  // Precondition: type() is the matching kind.
  int64_t as_i64() const { return std::get<int64_t>(value_); }
  uint64_t as_u64() const { return std::get<uint64_t>(value_); }
  double as_f64() const { return std::get<double>(value_); }

  // Same kind and same bits (NaN equals NaN of the same bits).
  friend bool operator==(const NumericalValue& a, const NumericalValue& b) {
    if (a.type() != b.type()) return false;
    if (a.type() == NumericalType::kF64) {
      return std::bit_cast<uint64_t>(a.as_f64()) == std::bit_cast<uint64_t>(b.as_f64());
    }
    return a.value_ == b.value_;
  }

 private:
  template <typename T>
  explicit NumericalValue(T v) : value_(v) {}

  std::variant<int64_t, uint64_t, double> value_;
};

}  // namespace fulmex::columnar
