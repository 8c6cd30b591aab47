// Order-preserving mappings between value types and their stored codes, and
// the numeric conversions that present one numeric type as another.
//
// A mapping M is a stateless type with `In`, `Out`, `static Out map(In)` and
// `static In inverse(Out)`, and `static std::optional<std::pair<In, In>>
// inverse_range(Out lo, Out hi)`: the inclusive range of inputs whose mapped
// value lies in [lo, hi], or nothing when no input does. None of them ever
// decreases, so min and max map to min and max.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "fulmex/columnar/column_values/value_types.h"

namespace fulmex::columnar::column_values {

using u128 = unsigned __int128;

// to_u64 / from_u64: code(a) < code(b) exactly when a < b (floats: in code
// order, -0.0 just below +0.0, NaNs at the ends).
template <typename T>
struct MonotonicallyMappableToU64;

template <>
struct MonotonicallyMappableToU64<uint64_t> {
  static uint64_t to_u64(uint64_t v) { return v; }
  static uint64_t from_u64(uint64_t c) { return c; }
};

template <>
struct MonotonicallyMappableToU64<uint32_t> {
  static uint64_t to_u64(uint32_t v) { return v; }
  static uint32_t from_u64(uint64_t c) { return static_cast<uint32_t>(c); }
};

template <>
struct MonotonicallyMappableToU64<int64_t> {
  static constexpr uint64_t kTopBit = uint64_t{1} << 63;
  static uint64_t to_u64(int64_t v) { return static_cast<uint64_t>(v) ^ kTopBit; }
  static int64_t from_u64(uint64_t c) { return static_cast<int64_t>(c ^ kTopBit); }
};

template <>
struct MonotonicallyMappableToU64<double> {
  static constexpr uint64_t kTopBit = uint64_t{1} << 63;
  static uint64_t to_u64(double v) {
    uint64_t b = std::bit_cast<uint64_t>(v);
    return (b & kTopBit) == 0 ? b ^ kTopBit : ~b;
  }
  static double from_u64(uint64_t c) {
    return std::bit_cast<double>((c & kTopBit) != 0 ? c ^ kTopBit : ~c);
  }
};

template <>
struct MonotonicallyMappableToU64<bool> {
  static uint64_t to_u64(bool v) { return v ? 1 : 0; }
  static bool from_u64(uint64_t c) { return c != 0; }
};

template <>
struct MonotonicallyMappableToU64<DateTime> {
  static uint64_t to_u64(DateTime v) {
    return MonotonicallyMappableToU64<int64_t>::to_u64(v.timestamp_nanos);
  }
  static DateTime from_u64(uint64_t c) {
    return DateTime{MonotonicallyMappableToU64<int64_t>::from_u64(c)};
  }
};

template <typename T>
struct MonotonicallyMappableToU128;

// The big-endian number of the 16 bytes.
template <>
struct MonotonicallyMappableToU128<Ipv6Addr> {
  static u128 to_u128(const Ipv6Addr& a) {
    u128 v = 0;
    for (uint8_t b : a.octets) v = (v << 8) | b;
    return v;
  }
  static Ipv6Addr from_u128(u128 v) {
    Ipv6Addr a;
    for (int i = 15; i >= 0; --i) {
      a.octets[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
      v >>= 8;
    }
    return a;
  }
};

// For the strictly monotonic (bijective) mappings: the range maps straight.
template <typename M>
struct BijectiveRange {
  // Deduced at the call, when M is complete.
  template <typename Out>
  static auto inverse_range(const Out& lo, const Out& hi) {
    return std::optional{std::pair{M::inverse(lo), M::inverse(hi)}};
  }
};

// T to its internal code: to_u64 (or to_u128 for IPv6 addresses).
template <typename T>
struct StrictlyMonotonicMappingToInternal
    : BijectiveRange<StrictlyMonotonicMappingToInternal<T>> {
  using In = T;
  using Out = uint64_t;
  static Out map(In v) { return MonotonicallyMappableToU64<T>::to_u64(v); }
  static In inverse(Out c) { return MonotonicallyMappableToU64<T>::from_u64(c); }
};

template <>
struct StrictlyMonotonicMappingToInternal<Ipv6Addr>
    : BijectiveRange<StrictlyMonotonicMappingToInternal<Ipv6Addr>> {
  using In = Ipv6Addr;
  using Out = u128;
  static Out map(const In& v) { return MonotonicallyMappableToU128<Ipv6Addr>::to_u128(v); }
  static In inverse(Out c) { return MonotonicallyMappableToU128<Ipv6Addr>::from_u128(c); }
};

// Swaps a mapping's direction: how a codec reader's codes become values.
template <typename M>
struct StrictlyMonotonicMappingInverter : BijectiveRange<StrictlyMonotonicMappingInverter<M>> {
  using In = typename M::Out;
  using Out = typename M::In;
  static Out map(In v) { return M::inverse(v); }
  static In inverse(Out v) { return M::map(v); }
};

namespace detail {

// The smallest integer whose mapped value is >= lo, and the largest whose
// mapped value is <= hi, by binary search over the integer type (the map
// never decreases). Exact where the float conversion rounds, unlike a
// truncated bound.
template <typename Int, typename Map>
std::optional<std::pair<Int, Int>> int_range_mapping_into(double lo, double hi, Map map) {
  if (std::isnan(lo) || std::isnan(hi) || lo > hi) return std::nullopt;
  using L = std::numeric_limits<Int>;
  // a + (b - a) / 2, rounded down or up, in unsigned arithmetic so the full
  // range of Int cannot overflow.
  auto midpoint = [](Int a, Int b, bool round_up) {
    uint64_t diff = static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
    return static_cast<Int>(static_cast<uint64_t>(a) + diff / 2 + (round_up ? diff % 2 : 0));
  };
  if (map(L::max()) < lo || map(L::min()) > hi) return std::nullopt;
  auto first_at_least = [&](double bound) {  // smallest x with map(x) >= bound
    Int a = L::min(), b = L::max();
    while (a < b) {
      Int mid = midpoint(a, b, false);
      if (map(mid) >= bound) b = mid; else a = mid + 1;
    }
    return a;
  };
  auto last_at_most = [&](double bound) {  // largest x with map(x) <= bound
    Int a = L::min(), b = L::max();
    while (a < b) {
      Int mid = midpoint(a, b, true);
      if (map(mid) <= bound) a = mid; else b = mid - 1;
    }
    return a;
  };
  Int from = first_at_least(lo);
  Int to = last_at_most(hi);
  if (from > to) return std::nullopt;
  return std::pair{from, to};
}

}  // namespace detail

// Unsigned integers seen as floats (rounded to nearest). The inverse
// truncates toward zero (NaN and negatives give 0, saturating at the top);
// range bounds are mapped exactly instead, so [1.5, 3.0] finds 2 and 3 only.
struct MapU64ToF64 {
  using In = uint64_t;
  using Out = double;
  static Out map(In v) { return static_cast<double>(v); }
  static In inverse(Out f) {
    if (!(f > 0)) return 0;  // NaN too
    if (f >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(f);
  }
  static std::optional<std::pair<In, In>> inverse_range(Out lo, Out hi) {
    return detail::int_range_mapping_into<uint64_t>(lo, hi, map);
  }
};

// Signed integers seen as floats; the inverse truncates toward zero (NaN
// gives 0, saturating at the limits); range bounds are mapped exactly.
struct MapI64ToF64 {
  using In = int64_t;
  using Out = double;
  static Out map(In v) { return static_cast<double>(v); }
  static In inverse(Out f) {
    if (std::isnan(f)) return 0;
    if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (f < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(f);
  }
  static std::optional<std::pair<In, In>> inverse_range(Out lo, Out hi) {
    return detail::int_range_mapping_into<int64_t>(lo, hi, map);
  }
};

// The 64 bits unchanged, both ways. A column is presented this way only when
// all its values fit the other type (a signed column of non-negative values
// seen as unsigned, an unsigned one below 2^63 seen as signed), where the
// bits keep their order; range bounds outside that common part are cut to
// it, so a query spanning 2^63 still finds every row.
struct MapI64ToU64 {
  using In = int64_t;
  using Out = uint64_t;
  static constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  static Out map(In v) { return static_cast<uint64_t>(v); }
  static In inverse(Out v) { return static_cast<int64_t>(v); }
  static std::optional<std::pair<In, In>> inverse_range(Out lo, Out hi) {
    if (lo > hi || lo > kI64Max) return std::nullopt;
    return std::pair{static_cast<int64_t>(lo), static_cast<int64_t>(std::min(hi, kI64Max))};
  }
};

struct MapU64ToI64 {
  using In = uint64_t;
  using Out = int64_t;
  static Out map(In v) { return static_cast<int64_t>(v); }
  static In inverse(Out v) { return static_cast<uint64_t>(v); }
  static std::optional<std::pair<In, In>> inverse_range(Out lo, Out hi) {
    if (lo > hi || hi < 0) return std::nullopt;
    return std::pair{static_cast<uint64_t>(std::max<int64_t>(lo, 0)), static_cast<uint64_t>(hi)};
  }
};

}  // namespace fulmex::columnar::column_values
