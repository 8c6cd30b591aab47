#include "proto_wire/text_form.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "proto_wire/map_order.h"
#include "quaro_util/escape.h"

namespace vorn::proto_wire {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

void open_item(std::string& out) {
  if (!out.empty()) out.push_back(' ');
}

void append_named(std::string& out, std::string_view name, std::string_view value) {
  open_item(out);
  out.append(name);
  out.append(": ");
  out.append(value);
}

std::string quoted(std::string_view bytes) { return "\"" + quaro_util::escape(bytes) + "\""; }

// Appends element `index` (or the singular value when -1) of scalar field
// `f`, unless it holds its default.
void append_scalar(std::string& out, const Message& m, const Reflection& r,
                   const FieldDescriptor& f, int index) {
  const bool rep = index >= 0;
  const std::string_view name = f.name();
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      const int32_t v = rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f);
      if (v != 0) append_named(out, name, fmt::format("{}", v));
      return;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      const int64_t v = rep ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f);
      if (v != 0) append_named(out, name, fmt::format("{}", v));
      return;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      const uint32_t v = rep ? r.GetRepeatedUInt32(m, &f, index) : r.GetUInt32(m, &f);
      if (v != 0) append_named(out, name, fmt::format("{}", v));
      return;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      const uint64_t v = rep ? r.GetRepeatedUInt64(m, &f, index) : r.GetUInt64(m, &f);
      if (v != 0) append_named(out, name, fmt::format("{}", v));
      return;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      const double v = rep ? r.GetRepeatedDouble(m, &f, index) : r.GetDouble(m, &f);
      if (v != 0.0) append_named(out, name, fmt::format("{}", v));
      return;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      const float v = rep ? r.GetRepeatedFloat(m, &f, index) : r.GetFloat(m, &f);
      if (v != 0.0f) append_named(out, name, fmt::format("{}", v));
      return;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      const bool v = rep ? r.GetRepeatedBool(m, &f, index) : r.GetBool(m, &f);
      if (v) append_named(out, name, "true");
      return;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int v = rep ? r.GetRepeatedEnumValue(m, &f, index) : r.GetEnumValue(m, &f);
      append_enum_field(out, name, *f.enum_type(), v);
      return;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& v = rep ? r.GetRepeatedStringReference(m, &f, index, &scratch)
                                 : r.GetStringReference(m, &f, &scratch);
      if (!v.empty()) append_named(out, name, quoted(v));
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return;
  }
}

std::vector<const FieldDescriptor*> by_number(const google::protobuf::Descriptor& d) {
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(static_cast<size_t>(d.field_count()));
  for (int i = 0; i < d.field_count(); ++i) fields.push_back(d.field(i));
  std::sort(fields.begin(), fields.end(),
            [](const FieldDescriptor* a, const FieldDescriptor* b) {
              return a->number() < b->number();
            });
  return fields;
}

}  // namespace

void append_enum_field(std::string& out, std::string_view name,
                       const google::protobuf::EnumDescriptor& type, int number) {
  if (number == 0) return;
  open_item(out);
  out.append(name);
  if (!name.empty()) out.append(": ");
  const auto* value = type.FindValueByNumber(number);
  out.append(value != nullptr ? value->name() : fmt::format("{}", number));
}

void append_message_field(std::string& out, std::string_view name, const Message& m) {
  open_item(out);
  out.append(name);
  out.append(" {");
  const size_t open = out.size();
  append_text_form(out, m);
  out.append(out.size() != open ? " }" : "}");
}

void append_text_form(std::string& out, const Message& m) {
  const Reflection& r = *m.GetReflection();
  for (const FieldDescriptor* f : by_number(*m.GetDescriptor())) {
    if (f->is_map()) {
      for (const Message* e : sorted_map_entries(m, *f)) append_message_field(out, f->name(), *e);
    } else if (f->is_repeated()) {
      const int n = r.FieldSize(m, f);
      for (int j = 0; j < n; ++j) {
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          append_message_field(out, f->name(), r.GetRepeatedMessage(m, f, j));
        } else {
          append_scalar(out, m, r, *f, j);
        }
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (r.HasField(m, f)) append_message_field(out, f->name(), r.GetMessage(m, f));
    } else {
      append_scalar(out, m, r, *f, -1);
    }
  }
}

std::string text_form(const Message& m) {
  std::string out;
  append_text_form(out, m);
  return out;
}

}  // namespace vorn::proto_wire
