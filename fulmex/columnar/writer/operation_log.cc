/*
 * Turns one column operation at a time into log bytes, and reads IP address logs back. Bool, IP
 * and term id values fill the payload from byte 1 and set the metadata byte last, because it is
 * derived from the final length. Row markers and numerical values go through the direct writers,
 * which write the metadata themselves.
 */
#include "fulmex/columnar/writer/operation_log.h"

#include <bit>
#include <cstring>

namespace fulmex::columnar::writer {
namespace {

// Bit 6 of the metadata byte is the operation's kind: clear for a new row,
// set for a value.
constexpr uint8_t kValueKind = 0x40;

// Appends the low bytes of `v` up to its highest non-zero one (none for 0).
void append_shortest_le(EncodedOperation& op, uint64_t v) {
  while (v != 0) {
    op.bytes[op.len++] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Needs the final `len`, which counts the metadata byte too: a bool has len 2, giving 0x40 | 1 =
// 0x41.
void set_meta(EncodedOperation& op, uint8_t kind) {
  op.bytes[0] = static_cast<uint8_t>(kind | (op.len - 1));
}

}  // namespace

EncodedOperation encode_new_row(uint32_t row) {
  EncodedOperation op;
  op.len = static_cast<uint8_t>(direct::write_new_row(op.bytes.data(), row));
  return op;
}

EncodedOperation encode_numerical_value(NumericalValue value) {
  static_assert(direct::kMaxNumericalStore <= sizeof(EncodedOperation::bytes));
  EncodedOperation op;
  op.len = static_cast<uint8_t>(direct::write_numerical_value(op.bytes.data(), value));
  return op;
}

EncodedOperation encode_bool_value(bool value) {
  EncodedOperation op;
  op.len = 2;
  op.bytes[1] = value ? 1 : 0;
  set_meta(op, kValueKind);
  return op;
}

EncodedOperation encode_ip_value(const std::array<uint8_t, 16>& octets) {
  EncodedOperation op;
  std::memcpy(op.bytes.data() + 1, octets.data(), 16);
  op.len = 17;
  set_meta(op, kValueKind);
  return op;
}

EncodedOperation encode_term_id_value(uint32_t term_id) {
  EncodedOperation op;
  // Byte 0 is held back for the metadata, so id 256 puts 0x00, 0x01 at bytes 1 and 2.
  op.len = 1;
  append_shortest_le(op, term_id);
  set_meta(op, kValueKind);
  return op;
}

common::IoResult<std::optional<column_operation::ColumnOperation<std::array<uint8_t, 16>>>>
IpOperationDecoder::next() {
  using Addr = std::array<uint8_t, 16>;
  auto value_of = [](std::span<const uint8_t> payload) -> common::IoResult<Addr> {
    // Checked before the copy, which reads 16 bytes whatever the payload's size.
    if (payload.size() != 16) return column_operation::broken_log("IP address value not 16 bytes long");
    Addr addr;
    std::memcpy(addr.data(), payload.data(), 16);
    return addr;
  };
  return column_operation::next_operation<Addr>(rest_, value_of);
}

}  // namespace fulmex::columnar::writer
