/*
 * Converts between a list of top-level Arrow fields and the base64 text stored in a Parquet file,
 * and derives such a list from the Parquet schema itself. To encode, Builder lays out the
 * flatbuffer, a marker and length go in front, and the result is base64-encoded. Decoding runs the
 * same steps backwards, with FlatReader checking positions before it reads through them. The
 * derived list uses no flatbuffer: it walks the flattened Parquet elements and steps over nested
 * children.
 */
#include "parquet/arrow_schema.h"

#include <cstring>

#include <fmt/format.h>

#include "codec/base64.h"

namespace vorn::parquet {

using base::Error;
using base::ErrorKind;
using base::Result;

std::string arrow_type_name(uint8_t tag) {
  // Indexed by union tag, so the order must match ArrowType: tag 5 gives "Utf8". With 27 names,
  // tag 27 is the first to come out as "type 27".
  static constexpr std::string_view kNames[] = {
      "None",  "Null",      "Int",   "FloatingPoint",   "Binary",        "Utf8",         "Bool",
      "Decimal", "Date",    "Time",  "Timestamp",       "Interval",      "List",         "Struct",
      "Union", "FixedSizeBinary", "FixedSizeList", "Map", "Duration",    "LargeBinary",  "LargeUtf8",
      "LargeList", "RunEndEncoded", "BinaryView", "Utf8View", "ListView", "LargeListView"};
  if (tag < std::size(kNames)) return std::string(kNames[tag]);
  return fmt::format("type {}", tag);
}

// ---- the flatbuffer, written front to back ------------------------------------
//
// Flatbuffers need every offset to point forward, except a table's signed
// offset to its vtable; so each object is laid out before the ones it
// refers to, with the referring slots patched once the target's place is
// known. Scalars equal to their default are still written: readers accept
// both, and it keeps the layout fixed.

namespace {

// Hands out byte positions, not pointers, because an append may move the storage. The order of use
// is to write a table, keep the field positions it returns, write what the table refers to, then
// patch the slots with `point`.
class Builder {
 public:
  size_t pos() const { return buf_.size(); }
  void align(size_t a) { while (buf_.size() % a) buf_.push_back(0); }
  void u8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) { put(&v, 2); }
  void u32(uint32_t v) { put(&v, 4); }
  // A uoffset slot whose target comes later; fill it with `point`.
  size_t slot() {
    align(4);
    size_t at = pos();
    u32(0);
    return at;
  }
  void point(size_t slot_at, size_t target) {
    // An offset counts from its own slot, not from the start of the buffer: slot 24 pointing at 36
    // stores 12. It is unsigned, so the target must not lie before the slot.
    const uint32_t rel = static_cast<uint32_t>(target - slot_at);
    std::memcpy(&buf_[slot_at], &rel, 4);
  }
  // A table of `sizes` (one per vtable slot, 0 = absent). Returns the
  // position of each field's bytes; the caller writes them in order.
  std::vector<size_t> table(std::initializer_list<uint8_t> sizes) {
    // Field offsets inside the table, after the 4-byte vtable offset, each
    // aligned to its own size.
    std::vector<uint16_t> offs;
    // The first 4 bytes hold the offset to the vtable, so fields start at 4. Sizes {2, 1, 4} land
    // at 4, 6 and 8, with a padding byte at 7, and the table takes 12 bytes.
    size_t inline_size = 4;
    for (uint8_t s : sizes) {
      if (s == 0) {
        // The absent field keeps its vtable entry, so that the fields after it keep their index.
        offs.push_back(0);
        continue;
      }
      while (inline_size % s) ++inline_size;
      offs.push_back(static_cast<uint16_t>(inline_size));
      inline_size += s;
    }
    while (inline_size % 4) ++inline_size;
    align(4);
    const size_t vtable = pos();
    // The vtable opens with its own size and the table's inline size, then has one 2-byte entry
    // per field: three fields make 10 bytes.
    u16(static_cast<uint16_t>(4 + 2 * offs.size()));
    u16(static_cast<uint16_t>(inline_size));
    for (uint16_t o : offs) u16(o);
    align(4);
    const size_t table = pos();
    // Readers subtract this from the table's position to find the vtable. It is positive because
    // the vtable is written first: vtable at 4 and table at 16 store 12.
    const int32_t back = static_cast<int32_t>(table - vtable);
    put(&back, 4);
    // Zero-fills the fields, so one the caller never sets reads as 0; the schema's endianness
    // relies on that.
    buf_.resize(table + inline_size, 0);
    std::vector<size_t> at;
    // Position 0 stands for an absent field and must not be written through.
    for (uint16_t o : offs) at.push_back(o == 0 ? 0 : table + o);
    table_ = table;
    return at;
  }
  // `table` returns only field positions, so the start of the table is kept for the `point` call
  // that follows. The next `table` call overwrites it.
  size_t last_table() const { return table_; }
  void set_u8(size_t at, uint8_t v) { buf_[at] = static_cast<char>(v); }
  void set_u16(size_t at, uint16_t v) { std::memcpy(&buf_[at], &v, 2); }
  size_t string(std::string_view s) {
    align(4);
    size_t at = pos();
    // The length leaves out the terminating zero byte.
    u32(static_cast<uint32_t>(s.size()));
    buf_.append(s);
    u8(0);
    return at;
  }
  std::string take() { return std::move(buf_); }

 private:
  // Copies the value as it lies in memory; flatbuffers are little-endian, so this relies on a host
  // of that byte order.
  void put(const void* p, size_t n) { buf_.append(static_cast<const char*>(p), n); }
  std::string buf_;
  size_t table_ = 0;
};

constexpr uint16_t kMetadataV5 = 4;
constexpr uint8_t kHeaderSchema = 1;

}  // namespace

std::string encode_arrow_schema_message(std::span<const std::pair<ArrowField, ArrowType>> fields) {
  Builder b;
  const size_t root = b.slot();
  // Message { version, header_type, header }
  auto msg = b.table({2, 1, 4});
  b.point(root, b.last_table());
  b.set_u16(msg[0], kMetadataV5);
  b.set_u8(msg[1], kHeaderSchema);
  // Schema { endianness (Little = 0), fields }
  auto schema = b.table({2, 4});
  b.point(msg[2], b.last_table());
  b.align(4);
  b.point(schema[1], b.pos());
  b.u32(static_cast<uint32_t>(fields.size()));
  std::vector<size_t> elems;
  // All slots are reserved before the first field table is written, because the elements of a
  // vector must be contiguous.
  for (size_t i = 0; i < fields.size(); ++i) elems.push_back(b.slot());
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& [field, type] = fields[i];
    // Field { name, nullable, type_type, type, dictionary (absent), children }
    auto f = b.table({4, 1, 1, 4, 0, 4});
    b.point(elems[i], b.last_table());
    b.set_u8(f[1], field.nullable ? 1 : 0);
    b.set_u8(f[2], static_cast<uint8_t>(type));
    b.point(f[0], b.string(field.name));
    b.table({});  // the type's own table: none of these types has members
    b.point(f[3], b.last_table());
    b.align(4);
    // Points at the zero count written next: the children are an empty vector, not an absent one.
    b.point(f[5], b.pos());
    b.u32(0);
  }
  // Padding comes before the length is taken, so the length counts it. With 8 bytes of marker and
  // length in front, the whole message is a multiple of 8 too.
  b.align(8);
  std::string fb = b.take();
  std::string out;
  const uint32_t marker = 0xFFFFFFFFu;
  const uint32_t len = static_cast<uint32_t>(fb.size());
  out.append(reinterpret_cast<const char*>(&marker), 4);
  out.append(reinterpret_cast<const char*>(&len), 4);
  out += fb;
  return out;
}

std::string arrow_schema_value(std::string_view name, ArrowType type, bool nullable) {
  // The encoder takes the type from the pair's second member; it does not read the name in the
  // ArrowField.
  const std::pair<ArrowField, ArrowType> one{ArrowField{std::string(name), arrow_type_name(static_cast<uint8_t>(type)), nullable}, type};
  return codec::base64_encode(encode_arrow_schema_message(std::span(&one, 1)));
}

// ---- the flatbuffer, read with every offset checked ----------------------------

namespace {

class FlatReader {
 public:
  explicit FlatReader(std::string_view buf) : buf_(buf) {}

  Result<uint32_t> u32(size_t at) const {
    // Testing `at` first keeps the subtraction from wrapping.
    if (at > buf_.size() || buf_.size() - at < 4) return bad("read past the end");
    uint32_t v;
    std::memcpy(&v, buf_.data() + at, 4);
    return v;
  }
  Result<uint16_t> u16(size_t at) const {
    if (at > buf_.size() || buf_.size() - at < 2) return bad("read past the end");
    uint16_t v;
    std::memcpy(&v, buf_.data() + at, 2);
    return v;
  }
  Result<size_t> follow(size_t at) const {
    VORN_ASSIGN_OR_RETURN(uint32_t rel, u32(at));
    // The read above proved 4 bytes at `at`, so the subtraction cannot wrap. The result may equal
    // the buffer's size; a read there is then refused.
    if (rel > buf_.size() - at) return bad("offset past the end");
    return at + rel;
  }
  // The position of field `index` of the table at `table`, 0 when absent.
  Result<size_t> field(size_t table, size_t index) const {
    VORN_ASSIGN_OR_RETURN(uint32_t raw, u32(table));
    // The offset is signed, so the vtable may lie on either side of the table. In 64 bits, a
    // position before the buffer shows up as negative.
    const int64_t vtable = static_cast<int64_t>(table) - static_cast<int32_t>(raw);
    if (vtable < 0 || static_cast<uint64_t>(vtable) >= buf_.size()) return bad("vtable outside the buffer");
    VORN_ASSIGN_OR_RETURN(uint16_t vsize, u16(vtable));
    VORN_ASSIGN_OR_RETURN(uint16_t tsize, u16(vtable + 2));
    if (vsize < 4 || static_cast<uint64_t>(vtable) + vsize > buf_.size()) return bad("vtable outside the buffer");
    if (tsize < 4 || table + tsize > buf_.size()) return bad("table outside the buffer");
    // A vtable too short to list the field means the field is absent, so messages from writers
    // that know fewer fields still read. Index 2 needs a vtable of at least 10 bytes.
    if (4 + 2 * index + 2 > vsize) return size_t{0};
    VORN_ASSIGN_OR_RETURN(uint16_t off, u16(vtable + 4 + 2 * index));
    if (off == 0) return size_t{0};
    if (off >= tsize) return bad("field outside its table");
    return table + off;
  }
  Result<uint8_t> u8_field(size_t table, size_t index, uint8_t def) const {
    VORN_ASSIGN_OR_RETURN(size_t at, field(table, index));
    if (at == 0) return def;
    if (at >= buf_.size()) return bad("read past the end");
    return static_cast<uint8_t>(buf_[at]);
  }
  // The table or vector a field points at; 0 when the field is absent.
  Result<size_t> ref_field(size_t table, size_t index) const {
    VORN_ASSIGN_OR_RETURN(size_t at, field(table, index));
    // 0 cannot be a real position here, because a present field lies past the start of its table.
    if (at == 0) return size_t{0};
    return follow(at);
  }
  // A vector at `at`: its length, with every element slot inside the buffer.
  Result<uint32_t> vector_len(size_t at, size_t elem_size) const {
    VORN_ASSIGN_OR_RETURN(uint32_t n, u32(at));
    // Dividing avoids an overflowing product of count and size. With 20 bytes after the count and
    // 4-byte elements, at most 5 are accepted, which also bounds the loop in `decode_flatbuffer`.
    if (n > (buf_.size() - at - 4) / elem_size) return bad("vector past the end");
    return n;
  }
  Result<std::string> string(size_t at) const {
    VORN_ASSIGN_OR_RETURN(uint32_t n, vector_len(at, 1));
    return std::string(buf_.substr(at + 4, n));
  }
  static Error bad(std::string_view what) {
    return Error(ErrorKind::kDataCorruption, fmt::format("Arrow schema flatbuffer: {}", what));
  }

 private:
  std::string_view buf_;
};

Result<std::vector<ArrowField>> decode_flatbuffer(std::string_view fb) {
  FlatReader r(fb);
  VORN_ASSIGN_OR_RETURN(size_t msg, r.follow(0));
  VORN_ASSIGN_OR_RETURN(uint8_t header_type, r.u8_field(msg, 1, 0));
  // An absent header type reads as 0 and is refused as well.
  if (header_type != kHeaderSchema) {
    return FlatReader::bad(fmt::format("message header is of type {}, not a schema", header_type));
  }
  VORN_ASSIGN_OR_RETURN(size_t schema, r.ref_field(msg, 2));
  if (schema == 0) return FlatReader::bad("message without its schema");
  VORN_ASSIGN_OR_RETURN(size_t vec, r.ref_field(schema, 1));
  std::vector<ArrowField> out;
  // A schema without a fields vector is an empty list, not an error.
  if (vec == 0) return out;
  VORN_ASSIGN_OR_RETURN(uint32_t n, r.vector_len(vec, 4));
  for (uint32_t i = 0; i < n; ++i) {
    VORN_ASSIGN_OR_RETURN(size_t f, r.follow(vec + 4 + 4 * size_t{i}));
    ArrowField field;
    VORN_ASSIGN_OR_RETURN(size_t name, r.ref_field(f, 0));
    if (name != 0) {
      VORN_ASSIGN_OR_RETURN(field.name, r.string(name));
    }
    VORN_ASSIGN_OR_RETURN(uint8_t nullable, r.u8_field(f, 1, 0));
    VORN_ASSIGN_OR_RETURN(uint8_t tag, r.u8_field(f, 2, 0));
    // Only its presence matters, so the offset is not followed. Such a field is reported as
    // "Dictionary" whatever its type tag says.
    VORN_ASSIGN_OR_RETURN(size_t dictionary, r.field(f, 4));
    field.nullable = nullable != 0;
    field.type = dictionary != 0 ? "Dictionary" : arrow_type_name(tag);
    out.push_back(std::move(field));
  }
  return out;
}

}  // namespace

Result<std::vector<ArrowField>> decode_arrow_schema_value(std::string_view value) {
  auto raw = codec::base64_decode(value);
  if (!raw.ok()) return std::move(raw).error().context("ARROW:schema is not base64");
  // A view into `raw`, which lives until the return; the decoded fields own their strings.
  std::string_view msg = *raw;
  auto bad = [](std::string_view what) {
    return Error(ErrorKind::kDataCorruption, fmt::format("ARROW:schema: {}", what));
  };
  if (msg.size() < 4) return bad("shorter than its length prefix");
  uint32_t first;
  std::memcpy(&first, msg.data(), 4);
  size_t start = 4;
  uint32_t len = first;
  // Older writers omit the continuation marker.
  if (first == 0xFFFFFFFFu) {
    if (msg.size() < 8) return bad("shorter than its length prefix");
    std::memcpy(&len, msg.data() + 4, 4);
    start = 8;
  }
  // Bytes beyond the stated length are ignored, while a length beyond the bytes is refused.
  if (len > msg.size() - start) return bad(fmt::format("message of {} bytes in {} bytes", len, msg.size() - start));
  return decode_flatbuffer(msg.substr(start, len));
}

// ---- the schema derived from Parquet's --------------------------------------------

namespace {

std::string leaf_type_name(const SchemaElement& e) {
  // The caller must have checked that `type` is set. Annotations are consulted for BYTE_ARRAY
  // only.
  switch (*e.type) {
    case kBoolean: return "Boolean";
    case kInt32: return "Int32";
    case kInt64: return "Int64";
    case kInt96: return "Timestamp";
    case kFloat: return "Float32";
    case kDouble: return "Float64";
    case kFixedLenByteArray: return "FixedSizeBinary";
    case kByteArray: {
      const bool text = e.logical_type == kLogicalString || e.logical_type == kLogicalEnum ||
                        e.logical_type == kLogicalJson ||
                        (e.converted_type && (*e.converted_type == kUtf8 || *e.converted_type == kEnum ||
                                              *e.converted_type == kJson));
      return text ? "Utf8" : "Binary";
    }
    default: return fmt::format("physical type {}", *e.type);
  }
}

// The index just past the subtree that starts at `i`.
Result<size_t> skip_subtree(const std::vector<SchemaElement>& s, size_t i, int depth) {
  // Bounds the recursion, so deep nesting ends in an error instead of exhausting the stack.
  if (depth > 64) return Error(ErrorKind::kDataCorruption, "Parquet schema nested too deep");
  const int32_t n = s[i].num_children.value_or(0);
  // The tree is flattened depth first, so the end of one child is the start of the next. A group
  // at 4 whose only child is a leaf at 5 returns 6.
  size_t next = i + 1;
  for (int32_t c = 0; c < n; ++c) {
    if (next >= s.size()) break;
    VORN_ASSIGN_OR_RETURN(next, skip_subtree(s, next, depth + 1));
  }
  if (n < 0 || (n > 0 && next > s.size())) return Error(ErrorKind::kDataCorruption, "Parquet schema child counts do not fit its elements");
  return next;
}

}  // namespace

Result<std::vector<ArrowField>> arrow_fields_from_parquet(const FileMetaData& m) {
  if (m.schema.empty()) return Error(ErrorKind::kDataCorruption, "Parquet schema has no root");
  const int32_t n = m.schema[0].num_children.value_or(0);
  if (n < 0 || static_cast<size_t>(n) >= m.schema.size() + 1) {
    return Error(ErrorKind::kDataCorruption, "Parquet schema child counts do not fit its elements");
  }
  std::vector<ArrowField> out;
  size_t i = 1;
  for (int32_t c = 0; c < n; ++c) {
    if (i >= m.schema.size()) return Error(ErrorKind::kDataCorruption, "Parquet schema child counts do not fit its elements");
    const SchemaElement& e = m.schema[i];
    ArrowField f;
    f.name = e.name;
    // A missing repetition type counts as optional, and repeated fields come out nullable too.
    f.nullable = e.repetition_type.value_or(kOptional) != kRequired;
    // Tested first, because a repeated element is a list whether it is a leaf or a group.
    if (e.repetition_type == kRepeated) {
      f.type = "List";
    } else if (!e.type || e.num_children.value_or(0) > 0) {
      const bool list = e.logical_type == kLogicalList || e.converted_type == kList;
      f.type = list ? "List" : "Struct";
    } else {
      f.type = leaf_type_name(e);
    }
    out.push_back(std::move(f));
    // Steps over the whole subtree, so nested children yield no field of their own.
    VORN_ASSIGN_OR_RETURN(i, skip_subtree(m.schema, i, 0));
  }
  return out;
}

std::string describe_arrow_fields(std::span<const ArrowField> fields) {
  std::string out = "Schema { fields: [";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    // {:?} quotes the name and escapes special characters in it; the doubled braces print as
    // single ones.
    fmt::format_to(std::back_inserter(out), "Field {{ name: {:?}, data_type: {}, nullable: {} }}",
                   fields[i].name, fields[i].type, fields[i].nullable);
  }
  out += "] }";
  return out;
}

}  // namespace vorn::parquet
