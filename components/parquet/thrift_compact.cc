/*
 * Encodes and decodes Thrift compact bytes, with a stack of last field ids, `last_`, on both
 * sides. A struct pushes a zero, each field header is written or read relative to the top entry,
 * and the stop byte pops it, so ids of nested structs do not mix. The reader moves one position
 * forward through the view, and skipping a value uses the same primitives as reading one, so both
 * meet the same bounds checks.
 */
#include "parquet/thrift_compact.h"

#include <fmt/format.h>

namespace vorn::parquet::thrift {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

// The short form packs the id step and the type in one byte: i32 field 3 after 0 is 0x35. A step
// outside 1 to 15 takes the type byte and then the zigzag id, so i64 field 300 after 3 is 06 d8
// 04.
void Writer::field(int16_t id, Type type) {
  const int delta = id - last_.back();
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<char>((delta << 4) | type));
  } else {
    out_.push_back(static_cast<char>(type));
    varint(zigzag(id));
  }
  last_.back() = id;
}

void Writer::varint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

// A size nibble of 15 means that a varint size follows, so 14 is the largest size held in the
// header byte. Sixteen binaries give f8 10.
void Writer::list_header(Type elem, size_t size) {
  if (size < 15) {
    out_.push_back(static_cast<char>((size << 4) | elem));
  } else {
    out_.push_back(static_cast<char>(0xF0 | elem));
    varint(size);
  }
}

void Writer::binary(std::string_view v) {
  varint(v.size());
  out_.append(v);
}

Error Reader::corrupt(std::string_view what) const {
  return Error(ErrorKind::kDataCorruption, fmt::format("thrift: {} at offset {}", what, pos_));
}

Result<uint8_t> Reader::byte() {
  if (pos_ >= bytes_.size()) return corrupt("unexpected end of input");
  return static_cast<uint8_t>(bytes_[pos_++]);
}

Result<uint64_t> Reader::varint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    VORN_ASSIGN_OR_RETURN(uint8_t b, byte());
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return corrupt("varint longer than 10 bytes");
}

Result<int64_t> Reader::read_i64() {
  VORN_ASSIGN_OR_RETURN(uint64_t z, varint());
  // Undoes zigzag: 84 becomes 42, and 13 becomes 6 xor -1, which is -7.
  return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
}

Result<int32_t> Reader::read_i32() {
  VORN_ASSIGN_OR_RETURN(int64_t v, read_i64());
  if (v < INT32_MIN || v > INT32_MAX) return corrupt("i32 value out of range");
  return static_cast<int32_t>(v);
}

Result<bool> Reader::read_bool_elem() {
  VORN_ASSIGN_OR_RETURN(uint8_t b, byte());
  return b == 1;
}

Result<std::string_view> Reader::read_binary() {
  VORN_ASSIGN_OR_RETURN(uint64_t len, varint());
  // Comparing with the bytes left, rather than adding `len` to `pos_`, cannot wrap for a huge
  // length, because `pos_` never passes the end.
  if (len > bytes_.size() - pos_) return corrupt(fmt::format("binary of {} bytes past the end", len));
  std::string_view v = bytes_.substr(pos_, len);
  pos_ += len;
  return v;
}

Result<ListHeader> Reader::read_list_header() {
  VORN_ASSIGN_OR_RETURN(uint8_t b, byte());
  ListHeader h;
  h.elem = b & 0x0F;
  uint64_t size = b >> 4;
  if (size == 15) {
    VORN_ASSIGN_OR_RETURN(size, varint());
  }
  if (size > bytes_.size() - pos_) return corrupt(fmt::format("list of {} elements past the end", size));
  h.size = static_cast<uint32_t>(size);
  return h;
}

Status Reader::struct_begin() {
  if (last_.size() >= kMaxDepth) return corrupt("structs nested too deep");
  last_.push_back(0);
  return {};
}

Result<FieldHeader> Reader::next_field() {
  // The stop byte popped the last entry, so a caller that reads on after the outermost struct gets
  // an error instead of touching an empty stack.
  if (last_.empty()) return corrupt("field read outside a struct");
  VORN_ASSIGN_OR_RETURN(uint8_t b, byte());
  FieldHeader h;
  h.type = b & 0x0F;
  if (h.type == kStop) {
    last_.pop_back();
    return h;
  }
  const int delta = b >> 4;
  if (delta != 0) {
    h.id = static_cast<int16_t>(last_.back() + delta);
  } else {
    VORN_ASSIGN_OR_RETURN(int64_t id, read_i64());
    if (id < INT16_MIN || id > INT16_MAX) return corrupt("field id out of range");
    h.id = static_cast<int16_t>(id);
  }
  if (h.type > kStruct) return corrupt(fmt::format("unknown type code {}", h.type));
  last_.back() = h.id;
  return h;
}

Status Reader::skip(uint8_t type) { return skip_at_depth(type, static_cast<int>(last_.size())); }

// `depth` is passed along because lists and maps nest without pushing on `last_`; counting open
// structs alone would not bound the recursion.
Status Reader::skip_at_depth(uint8_t type, int depth) {
  if (depth >= kMaxDepth) return corrupt("values nested too deep");
  switch (type) {
    case kTrue:
    case kFalse:
      return {};
    case kByte:
      return byte().ok() ? Status{} : Status(corrupt("unexpected end of input"));
    case kI16:
    case kI32:
    case kI64: {
      // Only the length of the varint matters here, so zigzag and the i32 range are not looked at.
      VORN_RETURN_IF_ERROR(varint());
      return {};
    }
    case kDouble:
      if (bytes_.size() - pos_ < 8) return corrupt("unexpected end of input");
      pos_ += 8;
      return {};
    case kBinary: {
      VORN_RETURN_IF_ERROR(read_binary());
      return {};
    }
    case kList:
    case kSet: {
      VORN_ASSIGN_OR_RETURN(ListHeader h, read_list_header());
      for (uint32_t i = 0; i < h.size; ++i) {
        // A bool element is one byte, unlike a bool field.
        if (h.elem == kTrue || h.elem == kFalse) {
          VORN_RETURN_IF_ERROR(byte());
        } else {
          VORN_RETURN_IF_ERROR(skip_at_depth(h.elem, depth + 1));
        }
      }
      return {};
    }
    case kMap: {
      VORN_ASSIGN_OR_RETURN(uint64_t n, varint());
      // An empty map is the single count byte with no type byte after it; reading one would eat
      // the next field's header.
      if (n == 0) return {};
      if (n > bytes_.size() - pos_) return corrupt("map past the end");
      VORN_ASSIGN_OR_RETURN(uint8_t kv, byte());
      for (uint64_t i = 0; i < n; ++i) {
        for (uint8_t t : {static_cast<uint8_t>(kv >> 4), static_cast<uint8_t>(kv & 0x0F)}) {
          if (t == kTrue || t == kFalse) {
            VORN_RETURN_IF_ERROR(byte());
          } else {
            VORN_RETURN_IF_ERROR(skip_at_depth(t, depth + 1));
          }
        }
      }
      return {};
    }
    case kStruct: {
      // The skipped struct needs its own entry in `last_`: its stop byte pops one, and without
      // this push that would be the enclosing struct's.
      VORN_RETURN_IF_ERROR(struct_begin());
      for (;;) {
        VORN_ASSIGN_OR_RETURN(FieldHeader h, next_field());
        if (h.type == kStop) return {};
        VORN_RETURN_IF_ERROR(skip_at_depth(h.type, depth + 1));
      }
    }
    default:
      return corrupt(fmt::format("unknown type code {}", type));
  }
}

}  // namespace vorn::parquet::thrift
