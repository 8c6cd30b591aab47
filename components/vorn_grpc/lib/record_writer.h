// The frame of a record's log form: `Name { a: 1, b: 2 }`, or `Name` alone
// when no field is written. Shared by the generic and the compact forms so
// both frame records identically.
#pragma once

#include <string>
#include <string_view>

namespace vorn::grpc {

class RecordWriter {
 public:
  // Appends `name` to `out` at once; the braces follow with the first field
  // and the closing brace when the writer is destroyed. `out` must outlive
  // the writer and must be written only through it meanwhile.
  RecordWriter(std::string& out, std::string_view name);
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Writes the separator and `label: ` and returns the buffer, where the
  // caller appends the field's value before starting the next field.
  std::string& begin_field(std::string_view label);

  // A field whose value is `value` as it stands (numbers, nested forms).
  void raw(std::string_view label, std::string_view value);

  // A field whose value is the text `value`, quoted with escapes.
  void text(std::string_view label, std::string_view value);

 private:
  std::string& out_;
  bool has_fields_ = false;
};

}  // namespace vorn::grpc
