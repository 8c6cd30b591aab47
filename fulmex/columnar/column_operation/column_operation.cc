/*
 * Decodes a column's operation log from front to back, one operation per call. Each decoder hands
 * its remaining bytes to next_operation, which frames the operation with next_raw_operation, reads
 * new rows itself and leaves value payloads to the decoder's own lambda. The shrinking span is the
 * decoder's whole position, so a log can be read once per decoder.
 */
#include "fulmex/columnar/column_operation/column_operation.h"

#include <bit>
#include <cstring>
#include <string>

namespace fulmex::columnar::column_operation {
namespace {

using common::IoError;

IoError broken(const std::string& what) { return broken_log(what); }

// 0 to `width` little-endian bytes, missing high bytes 0.
uint64_t read_le(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  // Bytes 0x34, 0x12 give 0x1234, and no bytes give 0. Callers must cap the length at 8 first,
  // because a shift by 64 or more is undefined.
  for (size_t i = 0; i < bytes.size(); ++i) v |= uint64_t{bytes[i]} << (8 * i);
  return v;
}

IoResult<uint32_t> read_u32(std::span<const uint8_t> bytes, const char* what) {
  if (bytes.size() > 4) return broken(std::string(what) + " longer than 4 bytes");
  return static_cast<uint32_t>(read_le(bytes));
}

}  // namespace

IoError broken_log(const std::string& what) {
  return IoError(IoError::Kind::kOther, "Internal error: broken column operation log: " + what);
}

IoResult<std::optional<RawOperation>> next_raw_operation(std::span<const uint8_t>& rest) {
  if (rest.empty()) return std::optional<RawOperation>();
  uint8_t meta = rest[0];
  if (meta & 0x80) return broken("metadata byte with bit 7 set");
  size_t len = meta & 0x3F;
  // `rest` is not empty here, so size() - 1 cannot wrap.
  if (len > rest.size() - 1) return broken("payload runs past the end of the log");
  RawOperation op{(meta & 0x40) != 0, rest.subspan(1, len)};
  // Moves on only after the frame has passed its checks. A payload refused later, by new_row_id or
  // the value lambda, has already been stepped over.
  rest = rest.subspan(1 + len);
  return std::optional<RawOperation>(op);
}

IoResult<uint32_t> new_row_id(std::span<const uint8_t> payload) { return read_u32(payload, "row id"); }

IoResult<std::optional<ColumnOperation<bool>>> BoolOperationDecoder::next() {
  return next_operation<bool>(rest_, [](std::span<const uint8_t> payload) -> IoResult<bool> {
    if (payload.empty()) return broken("empty bool value");
    return payload[0] == 1;
  });
}

IoResult<std::optional<ColumnOperation<uint32_t>>> DictionaryOperationDecoder::next() {
  auto value_of = [this](std::span<const uint8_t> payload) -> IoResult<uint32_t> {
    VORN_ASSIGN_OR_RETURN(uint32_t id, read_u32(payload, "dictionary id"));
    // With positions {5, 6, 7}, id 2 becomes 7 and id 3 is an error.
    if (id >= remap_.size()) {
      return broken("dictionary id " + std::to_string(id) + " outside the dictionary of " +
                    std::to_string(remap_.size()));
    }
    return remap_[id];
  };
  return next_operation<uint32_t>(rest_, value_of);
}

IoResult<std::optional<ColumnOperation<NumericalValue>>> NumericalOperationDecoder::next() {
  auto value_of = [](std::span<const uint8_t> payload) -> IoResult<NumericalValue> {
    if (payload.empty()) return broken("numerical value without its type byte");
    // One type byte and up to 8 value bytes, the most that read_le can take.
    if (payload.size() > 9) return broken("numerical payload longer than 9 bytes");
    uint64_t u = read_le(payload.subspan(1));
    switch (payload[0]) {
      case 0:  // zigzag
        // The low bit holds the sign: 0 - 1 is all ones and flips the rest, so 1 gives -1, 2 gives
        // 1 and 3 gives -2.
        return NumericalValue::i64(static_cast<int64_t>((u >> 1) ^ (0 - (u & 1))));
      case 1:
        return NumericalValue::u64(u);
      case 2:
        return NumericalValue::f64(std::bit_cast<double>(u));
      default:
        return broken("numerical type byte " + std::to_string(payload[0]));
    }
  };
  return next_operation<NumericalValue>(rest_, value_of);
}

}  // namespace fulmex::columnar::column_operation
