// Encoding of the column operation logs the columnar writer keeps per
// column, matching the decoders in column_operation/: a metadata byte (bits
// 7-6 the kind, 0 new row, 1 value; bits 5-0 the payload length) and the
// payload, integers little-endian with their high zero bytes dropped.
// Layout: docs/formats/columnar-file.md.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "fulmex/columnar/column_operation/column_operation.h"
#include "fulmex/columnar/numerical_value.h"
#include "fulmex/common/io_error.h"

namespace fulmex::columnar::writer {

// One encoded operation: at most one metadata byte and 16 payload bytes.
struct EncodedOperation {
  std::array<uint8_t, 17> bytes{};
  uint8_t len = 0;

  std::span<const uint8_t> span() const { return {bytes.data(), len}; }
};

// Writers that put one operation straight at `dst` and return its length.
// They may store garbage past that length, up to the bound each names, so
// `dst` needs that much room; the recording path writes into log blocks
// that have it, and later operations overwrite the garbage.
namespace direct {

// Stores the 8 bytes of `v` little-endian; the shortest form is the first
// returned count of them (0 for 0).
inline size_t put_shortest_le(uint8_t* dst, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, &v, sizeof(v));
  } else {
    for (size_t i = 0; i < 8; ++i) dst[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  return (static_cast<size_t>(std::bit_width(v)) + 7) / 8;
}

// Row marker; stores up to kMaxRowMarkerStore bytes.
inline constexpr size_t kMaxRowMarkerStore = 9;
inline size_t write_new_row(uint8_t* dst, uint32_t row) {
  const size_t n = put_shortest_le(dst + 1, row);
  dst[0] = static_cast<uint8_t>(n);  // kind 0: a new row
  return 1 + n;
}

// Numerical value; stores up to kMaxNumericalStore bytes.
inline constexpr size_t kMaxNumericalStore = 10;
inline size_t write_numerical_value(uint8_t* dst, NumericalValue value) {
  dst[1] = static_cast<uint8_t>(value.type());
  size_t n = 8;
  switch (value.type()) {
    case NumericalType::kI64: {
      const int64_t v = value.as_i64();
      n = put_shortest_le(dst + 2, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
      break;
    }
    case NumericalType::kU64:
      n = put_shortest_le(dst + 2, value.as_u64());
      break;
    case NumericalType::kF64:
      put_shortest_le(dst + 2, std::bit_cast<uint64_t>(value.as_f64()));
      break;
  }
  dst[0] = static_cast<uint8_t>(0x40 | (1 + n));  // kind 1: a value
  return 2 + n;
}

}  // namespace direct

// The row marker that opens the values of `row`.
EncodedOperation encode_new_row(uint32_t row);
// A numerical or date-time value: its type byte, then I64 zigzagged, U64 as
// is, both in their shortest form; F64 always all 8 bytes of its bits.
EncodedOperation encode_numerical_value(NumericalValue value);
EncodedOperation encode_bool_value(bool value);
// The 16 octets of an IPv6 address in network order.
EncodedOperation encode_ip_value(const std::array<uint8_t, 16>& octets);
// The arrival-order id of a text or byte-string value.
EncodedOperation encode_term_id_value(uint32_t term_id);

// Decoder of an IP address column's log (the other kinds have theirs in
// column_operation/). Borrows `log`, which must outlive it. A log this
// process did not write is an internal error (kOther), never read past.
class IpOperationDecoder {
 public:
  explicit IpOperationDecoder(std::span<const uint8_t> log) : rest_(log) {}
  common::IoResult<std::optional<column_operation::ColumnOperation<std::array<uint8_t, 16>>>> next();

 private:
  std::span<const uint8_t> rest_;
};

}  // namespace fulmex::columnar::writer
