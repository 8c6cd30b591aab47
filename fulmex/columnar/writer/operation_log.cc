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
  op.len = 1;
  append_shortest_le(op, term_id);
  set_meta(op, kValueKind);
  return op;
}

common::IoResult<std::optional<column_operation::ColumnOperation<std::array<uint8_t, 16>>>>
IpOperationDecoder::next() {
  using Addr = std::array<uint8_t, 16>;
  using Op = std::optional<column_operation::ColumnOperation<Addr>>;
  auto broken = [](const char* what) {
    return common::IoError(common::IoError::Kind::kOther,
                           std::string("Internal error: broken column operation log: ") + what);
  };
  if (rest_.empty()) return Op();
  uint8_t meta = rest_[0];
  if (meta & 0x80) return broken("metadata byte with bit 7 set");
  size_t len = meta & 0x3F;
  if (len > rest_.size() - 1) return broken("payload runs past the end of the log");
  std::span<const uint8_t> payload = rest_.subspan(1, len);
  rest_ = rest_.subspan(1 + len);
  if ((meta & kValueKind) == 0) {
    if (len > 4) return broken("row id longer than 4 bytes");
    uint32_t row = 0;
    for (size_t i = 0; i < len; ++i) row |= uint32_t{payload[i]} << (8 * i);
    return Op(column_operation::NewRow{row});
  }
  if (len != 16) return broken("IP address value not 16 bytes long");
  Addr addr;
  std::memcpy(addr.data(), payload.data(), 16);
  return Op(column_operation::ColumnOperation<Addr>(std::in_place_index<1>, addr));
}

}  // namespace fulmex::columnar::writer
