/*
 * Fills a struct from a JSON object or array, driven by a table of field descriptions and one
 * callback. read_record peeks at the next value and picks the object or the array walk, and both
 * hand each field's value to read_one. The record and out pointers are only passed through to
 * read_member, which knows their real types. The first error ends the read and may leave out
 * partly filled.
 */
#include "json/record.h"

#include <bitset>

namespace vorn::json::detail {

using base::Status;

namespace {

std::optional<std::size_t> find_field(const RecordShape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].key == key) return i;
  }
  return std::nullopt;
}

Status read_one(Reader& r, const RecordShape& shape, std::size_t index, const void* record,
                void* out, ReadMemberFn read_member) {
  // A null is consumed here without calling read_member, so the member keeps the value it started
  // with.
  if (shape.fields[index].null_is_absent) {
    VORN_ASSIGN_OR_RETURN(ValueKind kind, r.peek_kind());
    if (kind == ValueKind::kNull) return r.read_null();
  }
  return read_member(record, out, index, r);
}

Status read_object_form(Reader& r, const RecordShape& shape, const void* record, void* out,
                        ReadMemberFn read_member) {
  VORN_RETURN_IF_ERROR(r.begin_object(shape.expected));
  std::bitset<kMaxRecordFields> seen;
  while (true) {
    VORN_ASSIGN_OR_RETURN(auto key, r.next_key());
    if (!key) break;
    std::optional<std::size_t> index = find_field(shape, *key);
    if (!index) {
      VORN_RETURN_IF_ERROR(r.skip_value());
      continue;
    }
    if (seen[*index]) return r.error_at_last(duplicate_field_message(*key));
    // Set before the value is read, so a null also makes a later repeat a duplicate.
    seen.set(*index);
    VORN_RETURN_IF_ERROR(read_one(r, shape, *index, record, out, read_member));
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i] && shape.fields[i].presence == Presence::kRequired) {
      return r.error_at_last(missing_field_message(shape.fields[i].key));
    }
  }
  return {};
}

Status read_array_form(Reader& r, const RecordShape& shape, const void* record, void* out,
                       ReadMemberFn read_member) {
  VORN_RETURN_IF_ERROR(r.begin_array(shape.expected));
  std::size_t read = 0;
  bool closed = false;
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!closed) {
      VORN_ASSIGN_OR_RETURN(bool more, r.next_element());
      closed = !more;
    }
    if (closed) {
      // Only defaulted fields may lack an element; an optional one must be given, if only as null.
      if (shape.fields[i].presence == Presence::kDefaulted) continue;
      return r.error_at_last(
          invalid_length_message(read, struct_with_elements(shape.name, shape.fields.size())));
    }
    VORN_RETURN_IF_ERROR(read_one(r, shape, i, record, out, read_member));
    ++read;
  }
  // If the loop saw the end, next_element has already taken the bracket. Otherwise end_array must
  // find it, which rejects extra elements.
  if (!closed) return r.end_array();
  return {};
}

}  // namespace

Status read_record(Reader& r, const RecordShape& shape, const void* record, void* out,
                   ReadMemberFn read_member) {
  VORN_ASSIGN_OR_RETURN(ValueKind kind, r.peek_kind());
  if (kind == ValueKind::kObject) return read_object_form(r, shape, record, out, read_member);
  if (kind == ValueKind::kArray) return read_array_form(r, shape, record, out, read_member);
  return r.invalid_type(shape.expected);
}

}  // namespace vorn::json::detail
