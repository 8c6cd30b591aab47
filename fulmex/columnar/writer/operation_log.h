// Encoding of the column operation logs the columnar writer keeps per
// column, matching the decoders in column_operation/: a metadata byte (bits
// 7-6 the kind, 0 new row, 1 value; bits 5-0 the payload length) and the
// payload, integers little-endian with their high zero bytes dropped.
// Layout: docs/formats/columnar-file.md.
#pragma once

#include <array>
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
