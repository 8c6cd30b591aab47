// The Thrift compact protocol, as far as Parquet's footer structures use it:
// a writer that emits structs field by field, and a bounds-checked reader
// that skips fields it does not know and refuses nesting past a fixed depth.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorn::parquet::thrift {

// Compact-protocol type codes.
enum Type : uint8_t {
  kStop = 0,
  kTrue = 1,
  kFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

// Appends compact-protocol bytes to `out`. Fields of one struct must be
// written in ascending id order only for the short delta form; any order is
// valid Thrift.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void field_i32(int16_t id, int32_t v) { field(id, kI32); varint(zigzag(v)); }
  void field_i16(int16_t id, int16_t v) { field(id, kI16); varint(zigzag(v)); }
  void field_i64(int16_t id, int64_t v) { field(id, kI64); varint(zigzag(v)); }
  void field_bool(int16_t id, bool v) { field(id, v ? kTrue : kFalse); }
  void field_binary(int16_t id, std::string_view v) { field(id, kBinary); binary(v); }
  // Opens a struct-valued field; close it with `struct_end`.
  void field_struct(int16_t id) { field(id, kStruct); struct_begin(); }
  // Opens a list-valued field of `size` elements of `elem`; the elements
  // follow through the element writers below (no end marker).
  void field_list(int16_t id, Type elem, size_t size) { field(id, kList); list_header(elem, size); }

  void struct_begin() { last_.push_back(0); }
  // Writes the stop byte and returns to the enclosing struct.
  void struct_end() { out_.push_back(0); last_.pop_back(); }

  void list_header(Type elem, size_t size);
  void elem_i32(int32_t v) { varint(zigzag(v)); }
  void elem_i64(int64_t v) { varint(zigzag(v)); }
  void elem_bool(bool v) { out_.push_back(v ? 1 : 2); }
  void binary(std::string_view v);

 private:
  static uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
  void field(int16_t id, Type type);
  void varint(uint64_t v);

  std::string& out_;
  std::vector<int16_t> last_{0};
};

// A field header: its id and compact type code (kStop ends the struct).
struct FieldHeader {
  int16_t id = 0;
  uint8_t type = kStop;
};

struct ListHeader {
  uint8_t elem = kStop;
  uint32_t size = 0;
};

// Reads compact-protocol bytes from a view the caller keeps alive. Every
// failure is a kDataCorruption error saying what was wrong and at which
// offset; sizes are checked against the bytes left before anything is
// reserved for them.
class Reader {
 public:
  // Structs nested deeper than this are refused (Parquet's own go 4 deep).
  static constexpr int kMaxDepth = 32;

  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  size_t offset() const { return pos_; }

  // Enters a struct; pair with a loop over `next_field` until kStop.
  base::Status struct_begin();
  // The next field header of the current struct; kStop leaves the struct.
  base::Result<FieldHeader> next_field();

  base::Result<int32_t> read_i32();
  base::Result<int64_t> read_i64();
  // A field's bool lives in its header's type; a list element in one byte.
  static bool bool_of(const FieldHeader& h) { return h.type == kTrue; }
  base::Result<bool> read_bool_elem();
  // A view into the input, valid as long as the input.
  base::Result<std::string_view> read_binary();
  // A list header; `size` is at most the bytes left (every element takes at
  // least one byte), so a caller may reserve it.
  base::Result<ListHeader> read_list_header();
  // Skips one value of `type`, nested values included.
  base::Status skip(uint8_t type);

  // A kDataCorruption error "{what} at offset {pos}".
  base::Error corrupt(std::string_view what) const;

 private:
  base::Result<uint64_t> varint();
  base::Result<uint8_t> byte();
  base::Status skip_at_depth(uint8_t type, int depth);

  std::string_view bytes_;
  size_t pos_ = 0;
  std::vector<int16_t> last_;
};

}  // namespace vorn::parquet::thrift
