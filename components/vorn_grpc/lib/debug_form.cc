/*
 * Turns any protobuf message into one line of text by walking its descriptor with reflection.
 * append_debug_string first offers the message to the compact forms, and otherwise writes each
 * field through append_field, which settles the shape (map, list, optional message or plain value)
 * and leaves single values to append_value. A nested message leads append_value back to
 * append_debug_string, so the same rules hold at every depth. All of them append to one shared
 * string, so output order is call order.
 */
#include "vorn_grpc/lib/debug_form.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "json/number_format.h"
#include "vorn_grpc/lib/compact_forms.h"
#include "vorn_grpc/lib/record_writer.h"
#include "vorn_grpc/lib/storage_url_redact.h"
#include "text/debug_str.h"

namespace vorn::grpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Fields that hold storage-backend URLs whose query may carry credentials;
// every log form of them goes through the redaction.
bool holds_storage_url(const FieldDescriptor& field) {
  // Matches on the full name of the owning message as well as the field name, so a `frag_prefix`
  // in another message is quoted unchanged. A new message that carries such a URL has to be added
  // here.
  const std::string& owner = field.containing_type()->full_name();
  return field.name() == "frag_prefix" &&
         (owner == "vorn.ImportWriteRequest" || owner == "vorn.ImportWriteStatus");
}

// The shortest digits of the float, read as a double, print the same short
// text as the double form does (0.1f shows 0.1, not 0.100000001490116).
std::string format_float(float value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  // Starts as the plain conversion because from_chars leaves its target untouched when it fails.
  double widened = value;
  std::from_chars(buf, res.ptr, widened);
  return json::format_plain_f64(widened);
}

void append_bytes(std::string& out, const std::string& bytes) {
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.append(", ");
    // Without the cast, a byte such as 0xff would print as -1 where char is signed, instead of
    // 255.
    out.append(std::to_string(static_cast<unsigned char>(bytes[i])));
  }
  out.push_back(']');
}

void append_enum(std::string& out, const FieldDescriptor& field, int number) {
  // Proto3 enums are open, so a parsed or cast number may have no descriptor entry, and the lookup
  // then gives null.
  const auto* value = field.enum_type()->FindValueByNumber(number);
  if (value != nullptr) {
    out.append(value->name());
  } else {
    out.append(std::to_string(number));
  }
}

// One value of `field`: the singular value when `index` is negative, else
// element `index` of the repeated field.
void append_value(std::string& out, const Message& message, const FieldDescriptor& field,
                  int index) {
  const Reflection& r = *message.GetReflection();
  const bool rep = index >= 0;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out.append(std::to_string(rep ? r.GetRepeatedInt32(message, &field, index)
                                    : r.GetInt32(message, &field)));
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      out.append(std::to_string(rep ? r.GetRepeatedInt64(message, &field, index)
                                    : r.GetInt64(message, &field)));
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      out.append(std::to_string(rep ? r.GetRepeatedUInt32(message, &field, index)
                                    : r.GetUInt32(message, &field)));
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      out.append(std::to_string(rep ? r.GetRepeatedUInt64(message, &field, index)
                                    : r.GetUInt64(message, &field)));
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      out.append(json::format_plain_f64(rep ? r.GetRepeatedDouble(message, &field, index)
                                            : r.GetDouble(message, &field)));
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      out.append(format_float(rep ? r.GetRepeatedFloat(message, &field, index)
                                  : r.GetFloat(message, &field)));
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      out.append((rep ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field))
                     ? "true"
                     : "false");
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      append_enum(out, field,
                  rep ? r.GetRepeatedEnumValue(message, &field, index)
                      : r.GetEnumValue(message, &field));
      return;
    case FieldDescriptor::CPPTYPE_STRING: {
      // Reflection may return a reference to the stored string or fill `scratch` and return that,
      // so `scratch` has to live as long as `value`.
      std::string scratch;
      const std::string& value = rep
                                     ? r.GetRepeatedStringReference(message, &field, index, &scratch)
                                     : r.GetStringReference(message, &field, &scratch);
      // Strings and bytes share one C++ type; only the declared type tells them apart. Redaction
      // works on the raw URL, before quoting adds escapes.
      if (field.type() == FieldDescriptor::TYPE_BYTES) {
        append_bytes(out, value);
      } else if (holds_storage_url(field)) {
        out.append(system::text::debug_quote(redact_storage_url(value)));
      } else {
        out.append(system::text::debug_quote(value));
      }
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // List elements and map values reach this directly, so they print without the Some(...) that
      // append_field puts around a singular message.
      append_debug_string(out, rep ? r.GetRepeatedMessage(message, &field, index)
                                   : r.GetMessage(message, &field));
      return;
  }
}

// Map keys are integral, bool or string; entries sort by key so that the same
// map always logs the same way, whatever its hash order.
bool key_less(const Message& a, const Message& b, const FieldDescriptor& key) {
  // Both messages are entries of the same map, so one key descriptor fits both. Numbers compare as
  // numbers, giving -2, 9, 10, and strings compare byte by byte.
  const Reflection& ra = *a.GetReflection();
  const Reflection& rb = *b.GetReflection();
  switch (key.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return ra.GetInt32(a, &key) < rb.GetInt32(b, &key);
    case FieldDescriptor::CPPTYPE_INT64:
      return ra.GetInt64(a, &key) < rb.GetInt64(b, &key);
    case FieldDescriptor::CPPTYPE_UINT32:
      return ra.GetUInt32(a, &key) < rb.GetUInt32(b, &key);
    case FieldDescriptor::CPPTYPE_UINT64:
      return ra.GetUInt64(a, &key) < rb.GetUInt64(b, &key);
    case FieldDescriptor::CPPTYPE_BOOL:
      return ra.GetBool(a, &key) < rb.GetBool(b, &key);
    case FieldDescriptor::CPPTYPE_STRING: {
      // Two scratch strings are needed, since both references are in use during the one
      // comparison.
      std::string sa;
      std::string sb;
      return ra.GetStringReference(a, &key, &sa) < rb.GetStringReference(b, &key, &sb);
    }
    // Protobuf allows no other key type; false treats the entries as equal and keeps the
    // comparison a valid ordering.
    default:
      return false;
  }
}

void append_map(std::string& out, const Message& message, const FieldDescriptor& field) {
  const Reflection& r = *message.GetReflection();
  const FieldDescriptor& key = *field.message_type()->map_key();
  const FieldDescriptor& value = *field.message_type()->map_value();
  std::vector<const Message*> entries;
  const int n = r.FieldSize(message, &field);
  entries.reserve(n);
  // Only pointers into `message` are sorted, so no entry is copied and the message keeps its own
  // order. They are valid as long as the message is not changed.
  for (int i = 0; i < n; ++i) entries.push_back(&r.GetRepeatedMessage(message, &field, i));
  std::stable_sort(entries.begin(), entries.end(), [&](const Message* a, const Message* b) {
    return key_less(*a, *b, key);
  });
  out.push_back('{');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.append(", ");
    // In an entry message, key and value are singular fields, hence the index -1.
    append_value(out, *entries[i], key, -1);
    out.append(": ");
    append_value(out, *entries[i], value, -1);
  }
  out.push_back('}');
}

void append_field(std::string& out, const Message& message, const FieldDescriptor& field) {
  const Reflection& r = *message.GetReflection();
  // Has to come before the is_repeated() test: a map field is also repeated and would otherwise
  // print as a list of entry records.
  if (field.is_map()) {
    append_map(out, message, field);
  } else if (field.is_repeated()) {
    out.push_back('[');
    const int n = r.FieldSize(message, &field);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out.append(", ");
      append_value(out, message, field, i);
    }
    out.push_back(']');
  } else if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    // Presence is asked for messages only. An unset scalar falls to the last branch and prints its
    // default.
    if (!r.HasField(message, &field)) {
      out.append("None");
      return;
    }
    out.append("Some(");
    append_value(out, message, field, -1);
    out.push_back(')');
  } else {
    append_value(out, message, field, -1);
  }
}

}  // namespace

void append_debug_string(std::string& out, const Message& message) {
  // Runs before anything is appended, so on false the generic form starts from an untouched
  // buffer.
  if (append_compact_form_if_any(out, message)) return;
  const Descriptor& type = *message.GetDescriptor();
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(type.field_count());
  for (int i = 0; i < type.field_count(); ++i) fields.push_back(type.field(i));
  // type.field(i) follows declaration order in the proto file, so the fields are sorted by number
  // here.
  std::ranges::sort(fields, {}, &FieldDescriptor::number);
  RecordWriter record(out, type.name());
  for (const FieldDescriptor* field : fields) {
    // begin_field returns `out`, so the value lands right behind its label; the record is closed
    // when `record` goes out of scope.
    append_field(record.begin_field(field->name()), message, *field);
  }
}

std::string debug_string(const Message& message) {
  std::string out;
  append_debug_string(out, message);
  return out;
}

}  // namespace vorn::grpc
