/*
 * Converts the footer, page header and page index structures to Thrift compact bytes, and decodes
 * the footer and page headers back. The encoders walk a structure top down through one Writer,
 * which nested helpers share, so each struct or list that is opened must be completed before its
 * parent goes on. The decoders all run on read_struct, which loops over the fields, hands each to
 * a lambda, skips what the lambda declines and then checks the required ids. Errors pass straight
 * up, so a caller gets a whole structure or none. Decoding keeps less than encoding writes, so a
 * round trip can lose optional members.
 */
#include "parquet/metadata.h"

#include <algorithm>

#include <fmt/format.h>

#include "parquet/thrift_compact.h"

namespace vorn::parquet {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using thrift::FieldHeader;
using thrift::Reader;
using thrift::Writer;

// The bounds test comes before the lookup because the number may come from a file: 6 gives "ZSTD",
// while -1 and 8 give "codec -1" and "codec 8".
std::string codec_name(int32_t codec) {
  static constexpr std::string_view kNames[] = {"UNCOMPRESSED", "SNAPPY", "GZIP",  "LZO",
                                                "BROTLI",       "LZ4",    "ZSTD",  "LZ4_RAW"};
  if (codec >= 0 && codec < 8) return std::string(kNames[codec]);
  return fmt::format("codec {}", codec);
}

// ---- encoding ---------------------------------------------------------------

namespace {

// Writes only the fields: the caller opens the struct and ends it. An unset optional produces no
// bytes, so a reader can tell an unknown null count from a count of zero.
void encode_statistics(Writer& w, const Statistics& s) {
  if (s.null_count) w.field_i64(3, *s.null_count);
  if (s.max_value) w.field_binary(5, *s.max_value);
  if (s.min_value) w.field_binary(6, *s.min_value);
  if (s.is_max_value_exact) w.field_bool(7, *s.is_max_value_exact);
  if (s.is_min_value_exact) w.field_bool(8, *s.is_min_value_exact);
}

void encode_schema_element(Writer& w, const SchemaElement& e) {
  w.struct_begin();
  if (e.type) w.field_i32(1, *e.type);
  if (e.repetition_type) w.field_i32(3, *e.repetition_type);
  w.field_binary(4, e.name);
  if (e.num_children) w.field_i32(5, *e.num_children);
  if (e.converted_type) w.field_i32(6, *e.converted_type);
  // The union is a struct with a single member, itself an empty struct. For logical_type 1 this
  // writes field 10 holding field 1 holding nothing; the first struct_end closes the member, the
  // second the union.
  if (e.logical_type != 0) {
    w.field_struct(10);
    w.field_struct(e.logical_type);
    w.struct_end();
    w.struct_end();
  }
  w.struct_end();
}

// Like encode_statistics, this relies on the caller to open and end the struct. A list header
// states its element count first, so exactly that many elements must follow, or the reader would
// take later fields for elements.
void encode_column_metadata(Writer& w, const ColumnMetaData& m) {
  w.field_i32(1, m.type);
  w.field_list(2, thrift::kI32, m.encodings.size());
  for (int32_t e : m.encodings) w.elem_i32(e);
  w.field_list(3, thrift::kBinary, m.path_in_schema.size());
  for (const auto& p : m.path_in_schema) w.binary(p);
  w.field_i32(4, m.codec);
  w.field_i64(5, m.num_values);
  w.field_i64(6, m.total_uncompressed_size);
  w.field_i64(7, m.total_compressed_size);
  w.field_i64(9, m.data_page_offset);
  if (m.dictionary_page_offset) w.field_i64(11, *m.dictionary_page_offset);
  if (m.statistics) {
    w.field_struct(12);
    encode_statistics(w, *m.statistics);
    w.struct_end();
  }
  // An empty list is left out entirely instead of being written with size zero.
  if (!m.encoding_stats.empty()) {
    w.field_list(13, thrift::kStruct, m.encoding_stats.size());
    for (const auto& s : m.encoding_stats) {
      w.struct_begin();
      w.field_i32(1, s.page_type);
      w.field_i32(2, s.encoding);
      w.field_i32(3, s.count);
      w.struct_end();
    }
  }
}

// A row group is a list element, not a field, so it begins with struct_begin and has no field id
// of its own. The same holds for the column chunks inside it.
void encode_row_group(Writer& w, const RowGroup& g) {
  w.struct_begin();
  w.field_list(1, thrift::kStruct, g.columns.size());
  for (const auto& c : g.columns) {
    w.struct_begin();
    if (c.file_path) w.field_binary(1, *c.file_path);
    w.field_i64(2, c.file_offset);
    // A chunk may go without inline metadata; read_column_chunk accepts that too, since it
    // requires only field 2.
    if (c.meta_data) {
      w.field_struct(3);
      encode_column_metadata(w, *c.meta_data);
      w.struct_end();
    }
    if (c.offset_index_offset) w.field_i64(4, *c.offset_index_offset);
    if (c.offset_index_length) w.field_i32(5, *c.offset_index_length);
    if (c.column_index_offset) w.field_i64(6, *c.column_index_offset);
    if (c.column_index_length) w.field_i32(7, *c.column_index_length);
    w.struct_end();
  }
  // These two and the column list are the ids read_row_group requires, so they are written
  // unconditionally, zero values included.
  w.field_i64(2, g.total_byte_size);
  w.field_i64(3, g.num_rows);
  if (g.file_offset) w.field_i64(5, *g.file_offset);
  if (g.total_compressed_size) w.field_i64(6, *g.total_compressed_size);
  if (g.ordinal) w.field_i16(7, *g.ordinal);
  w.struct_end();
}

}  // namespace

// Fields 1 to 4 are written even when empty or zero because decode_file_metadata rejects a footer
// lacking one of them. The later fields are optional and appear only when they carry something.
void encode(const FileMetaData& m, std::string& out) {
  Writer w(out);
  w.field_i32(1, m.version);
  w.field_list(2, thrift::kStruct, m.schema.size());
  for (const auto& e : m.schema) encode_schema_element(w, e);
  w.field_i64(3, m.num_rows);
  w.field_list(4, thrift::kStruct, m.row_groups.size());
  for (const auto& g : m.row_groups) encode_row_group(w, g);
  if (!m.key_value_metadata.empty()) {
    w.field_list(5, thrift::kStruct, m.key_value_metadata.size());
    for (const auto& kv : m.key_value_metadata) {
      w.struct_begin();
      w.field_binary(1, kv.key);
      // A key without a value stays distinct from a key with an empty value: the first has no
      // field 2, the second has one of length zero.
      if (kv.value) w.field_binary(2, *kv.value);
      w.struct_end();
    }
  }
  if (m.created_by) w.field_binary(6, *m.created_by);
  // Each entry is a union whose member 1 is an empty struct, so the inner struct_end closes the
  // member and the outer one the entry. Only the count varies; three leaf columns give three
  // identical entries.
  if (m.type_defined_orders > 0) {
    w.field_list(7, thrift::kStruct, m.type_defined_orders);
    for (size_t i = 0; i < m.type_defined_orders; ++i) {
      w.struct_begin();
      w.field_struct(1);
      w.struct_end();
      w.struct_end();
    }
  }
  // The zero byte is the Thrift stop field. The outermost struct was never opened through the
  // Writer, so its end is added by hand; without it a reader would run on into whatever follows.
  out.push_back(0);
}

// The sub-headers are independent optionals, and whichever are set get written. The caller must
// fill the one that matches the page type, since nothing here compares them.
void encode(const PageHeader& h, std::string& out) {
  Writer w(out);
  w.field_i32(1, h.type);
  w.field_i32(2, h.uncompressed_page_size);
  w.field_i32(3, h.compressed_page_size);
  if (h.data_page_header) {
    const auto& d = *h.data_page_header;
    w.field_struct(5);
    w.field_i32(1, d.num_values);
    w.field_i32(2, d.encoding);
    w.field_i32(3, d.definition_level_encoding);
    w.field_i32(4, d.repetition_level_encoding);
    w.struct_end();
  }
  if (h.dictionary_page_header) {
    w.field_struct(7);
    w.field_i32(1, h.dictionary_page_header->num_values);
    w.field_i32(2, h.dictionary_page_header->encoding);
    w.struct_end();
  }
  if (h.data_page_header_v2) {
    const auto& d = *h.data_page_header_v2;
    w.field_struct(8);
    w.field_i32(1, d.num_values);
    w.field_i32(2, d.num_nulls);
    w.field_i32(3, d.num_rows);
    w.field_i32(4, d.encoding);
    w.field_i32(5, d.definition_levels_byte_length);
    w.field_i32(6, d.repetition_levels_byte_length);
    // Written even when true, although a reader takes true as the default for a missing field 7.
    w.field_bool(7, d.is_compressed);
    w.struct_end();
  }
  out.push_back(0);
}

// The lists are parallel, with one entry per page at the same position, and each is written with
// its own size. The caller must therefore keep their lengths equal and supply a placeholder bound
// for an all-null page.
void encode(const ColumnIndex& c, std::string& out) {
  Writer w(out);
  // Compact lists have one element type for booleans, and kTrue stands for it here; the value of
  // each entry is in its own element.
  w.field_list(1, thrift::kTrue, c.null_pages.size());
  for (bool b : c.null_pages) w.elem_bool(b);
  w.field_list(2, thrift::kBinary, c.min_values.size());
  for (const auto& v : c.min_values) w.binary(v);
  w.field_list(3, thrift::kBinary, c.max_values.size());
  for (const auto& v : c.max_values) w.binary(v);
  w.field_i32(4, c.boundary_order);
  if (!c.null_counts.empty()) {
    w.field_list(5, thrift::kI64, c.null_counts.size());
    for (int64_t n : c.null_counts) w.elem_i64(n);
  }
  out.push_back(0);
}

// Entries keep the order of the vector, so the position of a location is its page number, matching
// the positions in the column index.
void encode(const OffsetIndex& o, std::string& out) {
  Writer w(out);
  w.field_list(1, thrift::kStruct, o.page_locations.size());
  for (const auto& p : o.page_locations) {
    w.struct_begin();
    w.field_i64(1, p.offset);
    w.field_i32(2, p.compressed_page_size);
    w.field_i64(3, p.first_row_index);
    w.struct_end();
  }
  out.push_back(0);
}

// ---- decoding ---------------------------------------------------------------

namespace {

// Walks the fields of one struct: `on_field` returns true for a field it
// consumed, false for one to skip. `required` names the members, by bit
// index = field id, that must have been seen.
template <typename F>
Status read_struct(Reader& r, std::string_view name, uint64_t required, F&& on_field) {
  VORN_RETURN_IF_ERROR(r.struct_begin());
  uint64_t seen = 0;
  for (;;) {
    VORN_ASSIGN_OR_RETURN(FieldHeader h, r.next_field());
    if (h.type == thrift::kStop) break;
    // The callback must read the whole value when it returns true and nothing when it returns
    // false. Otherwise the next field header would be read from the middle of a value.
    VORN_ASSIGN_OR_RETURN(bool used, on_field(h));
    if (used) {
      // Only consumed fields count as seen. A required field that arrives with the wrong type is
      // declined, skipped and later reported as missing. The range test keeps the shift within 64
      // bits.
      if (h.id > 0 && h.id < 64) seen |= uint64_t{1} << h.id;
    } else {
      VORN_RETURN_IF_ERROR(r.skip(h.type));
    }
  }
  // With fields 1, 2 and 3 required (mask 14) and only field 1 seen (mask 2), the missing mask is
  // 12. Its lowest set bit is 2, so the error names field 2. The zero test must come first, as
  // counting trailing zeros of 0 is undefined.
  const uint64_t missing = required & ~seen;
  if (missing != 0) {
    return Error(ErrorKind::kDataCorruption,
                 fmt::format("{} lacks its required field {}", name, __builtin_ctzll(missing)));
  }
  return {};
}

// Builds the mask for read_struct: bits({1, 2, 3}) is 2 + 4 + 8 = 14. Ids must lie between 0 and
// 63.
constexpr uint64_t bits(std::initializer_list<int> ids) {
  uint64_t b = 0;
  for (int i : ids) b |= uint64_t{1} << i;
  return b;
}

// Matching the type together with the id ensures that a value is never read as something other
// than what the header declares.
bool is(const FieldHeader& h, int16_t id, uint8_t type) { return h.id == id && h.type == type; }
// In a compact struct the header's type carries the boolean itself, so either type matches and no
// value bytes follow.
bool is_bool(const FieldHeader& h, int16_t id) {
  return h.id == id && (h.type == thrift::kTrue || h.type == thrift::kFalse);
}

template <typename T, typename F>
Status read_list(Reader& r, uint8_t elem, std::vector<T>& out, F&& read_one) {
  VORN_ASSIGN_OR_RETURN(thrift::ListHeader lh, r.read_list_header());
  // An empty list passes whatever element type it states, since no element will be read by that
  // type.
  if (lh.size > 0 && lh.elem != elem) return r.corrupt("list of an unexpected element type");
  // The claimed size is bounded by the bytes left, not by what an element
  // takes in memory, so only a modest start is reserved.
  out.reserve(std::min<size_t>(lh.size, 64));
  // Each call of read_one must consume exactly one element. The first failure ends the read and is
  // returned to the caller.
  for (uint32_t i = 0; i < lh.size; ++i) {
    VORN_ASSIGN_OR_RETURN(T v, read_one());
    out.push_back(std::move(v));
  }
  return {};
}

// Copies the bytes, because read_binary returns a view and the decoded structures own their
// strings.
Result<std::string> read_string(Reader& r) {
  VORN_ASSIGN_OR_RETURN(std::string_view v, r.read_binary());
  return std::string(v);
}

// Nothing is required, so an empty struct yields all members unset. The exactness flags that
// encode_statistics writes in fields 7 and 8 are skipped here and stay unset.
Result<Statistics> read_statistics(Reader& r) {
  Statistics s;
  VORN_RETURN_IF_ERROR(read_struct(r, "Statistics", 0, [&](const FieldHeader& h) -> Result<bool> {
    if (is(h, 3, thrift::kI64)) {
      VORN_ASSIGN_OR_RETURN(s.null_count, r.read_i64());
    } else if (is(h, 5, thrift::kBinary)) {
      VORN_ASSIGN_OR_RETURN(s.max_value, read_string(r));
    } else if (is(h, 6, thrift::kBinary)) {
      VORN_ASSIGN_OR_RETURN(s.min_value, read_string(r));
    } else {
      return false;
    }
    return true;
  }));
  return s;
}

// Only the name is required. A missing type or child count stays unset, which leaves the caller to
// tell groups from leaves.
Result<SchemaElement> read_schema_element(Reader& r) {
  SchemaElement e;
  VORN_RETURN_IF_ERROR(read_struct(r, "SchemaElement", bits({4}), [&](const FieldHeader& h) -> Result<bool> {
    if (is(h, 1, thrift::kI32)) {
      VORN_ASSIGN_OR_RETURN(e.type, r.read_i32());
    } else if (is(h, 3, thrift::kI32)) {
      VORN_ASSIGN_OR_RETURN(e.repetition_type, r.read_i32());
    } else if (is(h, 4, thrift::kBinary)) {
      VORN_ASSIGN_OR_RETURN(e.name, read_string(r));
    } else if (is(h, 5, thrift::kI32)) {
      VORN_ASSIGN_OR_RETURN(e.num_children, r.read_i32());
    } else if (is(h, 6, thrift::kI32)) {
      VORN_ASSIGN_OR_RETURN(e.converted_type, r.read_i32());
    } else if (is(h, 10, thrift::kStruct)) {
      // A union: the one member's id says which logical type it is.
      VORN_RETURN_IF_ERROR(read_struct(r, "LogicalType", 0, [&](const FieldHeader& m) -> Result<bool> {
        // Only the member's id is kept. Its contents are skipped, so any parameters of the logical
        // type are lost and encoding the element again writes an empty member.
        if (m.type != thrift::kStruct) return false;
        e.logical_type = m.id;
        VORN_RETURN_IF_ERROR(r.skip(m.type));
        return true;
      }));
    } else {
      return false;
    }
    return true;
  }));
  return e;
}

// The required ids mirror the fields encode_column_metadata writes unconditionally. Encoding
// stats, field 13, are skipped. Numbers are stored as read, so an unknown codec is no error at
// this point; decompress_page is what refuses it.
Result<ColumnMetaData> read_column_metadata(Reader& r) {
  ColumnMetaData m;
  VORN_RETURN_IF_ERROR(read_struct(
      r, "ColumnMetaData", bits({1, 2, 3, 4, 5, 6, 7, 9}), [&](const FieldHeader& h) -> Result<bool> {
        if (is(h, 1, thrift::kI32)) {
          VORN_ASSIGN_OR_RETURN(m.type, r.read_i32());
        } else if (is(h, 2, thrift::kList)) {
          VORN_RETURN_IF_ERROR(read_list(r, thrift::kI32, m.encodings, [&] { return r.read_i32(); }));
        } else if (is(h, 3, thrift::kList)) {
          VORN_RETURN_IF_ERROR(read_list(r, thrift::kBinary, m.path_in_schema, [&] { return read_string(r); }));
        } else if (is(h, 4, thrift::kI32)) {
          VORN_ASSIGN_OR_RETURN(m.codec, r.read_i32());
        } else if (is(h, 5, thrift::kI64)) {
          VORN_ASSIGN_OR_RETURN(m.num_values, r.read_i64());
        } else if (is(h, 6, thrift::kI64)) {
          VORN_ASSIGN_OR_RETURN(m.total_uncompressed_size, r.read_i64());
        } else if (is(h, 7, thrift::kI64)) {
          VORN_ASSIGN_OR_RETURN(m.total_compressed_size, r.read_i64());
        } else if (is(h, 9, thrift::kI64)) {
          VORN_ASSIGN_OR_RETURN(m.data_page_offset, r.read_i64());
        } else if (is(h, 11, thrift::kI64)) {
          VORN_ASSIGN_OR_RETURN(m.dictionary_page_offset, r.read_i64());
        } else if (is(h, 12, thrift::kStruct)) {
          VORN_ASSIGN_OR_RETURN(m.statistics, read_statistics(r));
        } else {
          return false;
        }
        return true;
      }));
  return m;
}

// Only the file offset is required. Absent metadata or index positions stay unset, so callers must
// test these optionals before using them.
Result<ColumnChunk> read_column_chunk(Reader& r) {
  ColumnChunk c;
  VORN_RETURN_IF_ERROR(read_struct(r, "ColumnChunk", bits({2}), [&](const FieldHeader& h) -> Result<bool> {
    if (is(h, 1, thrift::kBinary)) {
      VORN_ASSIGN_OR_RETURN(c.file_path, read_string(r));
    } else if (is(h, 2, thrift::kI64)) {
      VORN_ASSIGN_OR_RETURN(c.file_offset, r.read_i64());
    } else if (is(h, 3, thrift::kStruct)) {
      VORN_ASSIGN_OR_RETURN(c.meta_data, read_column_metadata(r));
    } else if (is(h, 4, thrift::kI64)) {
      VORN_ASSIGN_OR_RETURN(c.offset_index_offset, r.read_i64());
    } else if (is(h, 5, thrift::kI32)) {
      VORN_ASSIGN_OR_RETURN(c.offset_index_length, r.read_i32());
    } else if (is(h, 6, thrift::kI64)) {
      VORN_ASSIGN_OR_RETURN(c.column_index_offset, r.read_i64());
    } else if (is(h, 7, thrift::kI32)) {
      VORN_ASSIGN_OR_RETURN(c.column_index_length, r.read_i32());
    } else {
      return false;
    }
    return true;
  }));
  return c;
}

// File offset, compressed size and ordinal, fields 5 to 7, are skipped, so they are unset in a
// decoded row group even if the footer has them.
Result<RowGroup> read_row_group(Reader& r) {
  RowGroup g;
  VORN_RETURN_IF_ERROR(read_struct(r, "RowGroup", bits({1, 2, 3}), [&](const FieldHeader& h) -> Result<bool> {
    if (is(h, 1, thrift::kList)) {
      VORN_RETURN_IF_ERROR(read_list(r, thrift::kStruct, g.columns, [&] { return read_column_chunk(r); }));
    } else if (is(h, 2, thrift::kI64)) {
      VORN_ASSIGN_OR_RETURN(g.total_byte_size, r.read_i64());
    } else if (is(h, 3, thrift::kI64)) {
      VORN_ASSIGN_OR_RETURN(g.num_rows, r.read_i64());
    } else {
      return false;
    }
    return true;
  }));
  return g;
}

// The value stays unset when field 2 is absent, which preserves the distinction the encoder makes
// from an empty string.
Result<KeyValue> read_key_value(Reader& r) {
  KeyValue kv;
  VORN_RETURN_IF_ERROR(read_struct(r, "KeyValue", bits({1}), [&](const FieldHeader& h) -> Result<bool> {
    if (is(h, 1, thrift::kBinary)) {
      VORN_ASSIGN_OR_RETURN(kv.key, read_string(r));
    } else if (is(h, 2, thrift::kBinary)) {
      VORN_ASSIGN_OR_RETURN(kv.value, read_string(r));
    } else {
      return false;
    }
    return true;
  }));
  return kv;
}

}  // namespace

// Nested lists are decoded by the element readers above, all advancing the same Reader. Field 7 is
// skipped, so type_defined_orders remains 0 whatever the footer says. Nothing in the result refers
// to the input bytes afterwards.
Result<FileMetaData> decode_file_metadata(std::string_view bytes) {
  Reader r(bytes);
  FileMetaData m;
  VORN_RETURN_IF_ERROR(
      read_struct(r, "FileMetaData", bits({1, 2, 3, 4}), [&](const FieldHeader& h) -> Result<bool> {
        if (is(h, 1, thrift::kI32)) {
          VORN_ASSIGN_OR_RETURN(m.version, r.read_i32());
        } else if (is(h, 2, thrift::kList)) {
          VORN_RETURN_IF_ERROR(read_list(r, thrift::kStruct, m.schema, [&] { return read_schema_element(r); }));
        } else if (is(h, 3, thrift::kI64)) {
          VORN_ASSIGN_OR_RETURN(m.num_rows, r.read_i64());
        } else if (is(h, 4, thrift::kList)) {
          VORN_RETURN_IF_ERROR(read_list(r, thrift::kStruct, m.row_groups, [&] { return read_row_group(r); }));
        } else if (is(h, 5, thrift::kList)) {
          VORN_RETURN_IF_ERROR(
              read_list(r, thrift::kStruct, m.key_value_metadata, [&] { return read_key_value(r); }));
        } else if (is(h, 6, thrift::kBinary)) {
          VORN_ASSIGN_OR_RETURN(m.created_by, read_string(r));
        } else {
          return false;
        }
        return true;
      }));
  return m;
}

// The input may run past the header, as decoding ends at the stop field and the offset reached
// there tells where the page body starts. That length is stored only on success; after an error
// the caller's variable is unchanged.
Result<PageHeader> decode_page_header(std::string_view bytes, size_t* consumed) {
  Reader r(bytes);
  PageHeader p;
  // Wraps the read as a Status so that a destination can be picked at run time, as the pointer
  // tables below do.
  auto i32_into = [&](int32_t& dst) -> Status {
    VORN_ASSIGN_OR_RETURN(dst, r.read_i32());
    return {};
  };
  VORN_RETURN_IF_ERROR(read_struct(r, "PageHeader", bits({1, 2, 3}), [&](const FieldHeader& h) -> Result<bool> {
    if (is(h, 1, thrift::kI32)) {
      VORN_RETURN_IF_ERROR(i32_into(p.type));
    } else if (is(h, 2, thrift::kI32)) {
      VORN_RETURN_IF_ERROR(i32_into(p.uncompressed_page_size));
    } else if (is(h, 3, thrift::kI32)) {
      VORN_RETURN_IF_ERROR(i32_into(p.compressed_page_size));
    } else if (is(h, 5, thrift::kStruct)) {
      DataPageHeader d;
      VORN_RETURN_IF_ERROR(
          read_struct(r, "DataPageHeader", bits({1, 2, 3, 4}), [&](const FieldHeader& f) -> Result<bool> {
            // The id range must be checked before the id indexes the table below. The table lists
            // members in field id order, so id 3 picks entry 2, the definition level encoding;
            // reordering it would silently swap values.
            if (f.type != thrift::kI32 || f.id < 1 || f.id > 4) return false;
            int32_t* dst[] = {&d.num_values, &d.encoding, &d.definition_level_encoding,
                              &d.repetition_level_encoding};
            VORN_RETURN_IF_ERROR(i32_into(*dst[f.id - 1]));
            return true;
          }));
      p.data_page_header = d;
    } else if (is(h, 7, thrift::kStruct)) {
      DictionaryPageHeader d;
      VORN_RETURN_IF_ERROR(
          read_struct(r, "DictionaryPageHeader", bits({1, 2}), [&](const FieldHeader& f) -> Result<bool> {
            if (is(f, 1, thrift::kI32)) {
              VORN_RETURN_IF_ERROR(i32_into(d.num_values));
            } else if (is(f, 2, thrift::kI32)) {
              VORN_RETURN_IF_ERROR(i32_into(d.encoding));
            } else {
              return false;
            }
            return true;
          }));
      p.dictionary_page_header = d;
    } else if (is(h, 8, thrift::kStruct)) {
      DataPageHeaderV2 d;
      VORN_RETURN_IF_ERROR(read_struct(
          r, "DataPageHeaderV2", bits({1, 2, 3, 4, 5, 6}), [&](const FieldHeader& f) -> Result<bool> {
            // Tested before the integer check, which would decline a boolean. Field 7 is not in
            // the required mask: when it is absent, is_compressed keeps its default of true.
            if (is_bool(f, 7)) {
              d.is_compressed = Reader::bool_of(f);
              return true;
            }
            if (f.type != thrift::kI32 || f.id < 1 || f.id > 6) return false;
            int32_t* dst[] = {&d.num_values, &d.num_nulls, &d.num_rows, &d.encoding,
                              &d.definition_levels_byte_length, &d.repetition_levels_byte_length};
            VORN_RETURN_IF_ERROR(i32_into(*dst[f.id - 1]));
            return true;
          }));
      p.data_page_header_v2 = d;
    } else {
      return false;
    }
    return true;
  }));
  *consumed = r.offset();
  return p;
}

}  // namespace vorn::parquet
