/*
 * Frames a record while its fields are written directly into the caller's string, with one flag
 * deciding which punctuation is due.
 */
#include "vorn_grpc/lib/record_writer.h"

#include "text/debug_str.h"

namespace vorn::grpc {

RecordWriter::RecordWriter(std::string& out, std::string_view name) : out_(out) {
  out_.append(name);
}

RecordWriter::~RecordWriter() {
  // Without a field no brace was opened, so none is closed.
  if (has_fields_) out_.append(" }");
}

std::string& RecordWriter::begin_field(std::string_view label) {
  out_.append(has_fields_ ? ", " : " { ");
  has_fields_ = true;
  out_.append(label);
  out_.append(": ");
  return out_;
}

void RecordWriter::raw(std::string_view label, std::string_view value) {
  begin_field(label).append(value);
}

void RecordWriter::text(std::string_view label, std::string_view value) {
  begin_field(label).append(system::text::debug_quote(value));
}

}  // namespace vorn::grpc
