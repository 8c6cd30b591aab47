#include "proto_wire/decode.h"

#include <climits>
#include <memory>
#include <optional>
#include <string>

#include "proto_wire/wire_walk.h"

namespace vorn::proto_wire {

namespace {

DecodeFault parser_refused(const Rules& rules) {
  DecodeFault f;
  f.kind = DecodeErrorKind::kTruncatedMessage;
  f.text = rules.fault_texts == FaultTexts::kPlaxKinds
               ? std::string(decode_error_kind_text(f.kind))
               : "message does not fit protobuf's parser limits";
  return f;
}

// Walks `bytes` and parses what passed into the cleared `out`; on failure
// `out` is left cleared.
DecodeResult parse_checked(std::string_view bytes, google::protobuf::Message& out,
                           const Rules& rules) {
  auto checked = check(bytes, *out.GetDescriptor(), rules);
  if (!checked.ok()) {
    out.Clear();
    return std::move(checked).error();
  }
  // Most input is its own canonical form and is parsed as it came.
  const std::string_view c = checked->has_value() ? std::string_view(**checked) : bytes;
  // Canonical bytes can be longer than the input (a five-byte negative int32
  // becomes ten bytes), and protobuf's parser takes an int length.
  if (c.size() > static_cast<size_t>(INT_MAX) ||
      !out.ParseFromArray(c.data(), static_cast<int>(c.size()))) {
    out.Clear();
    return parser_refused(rules);
  }
  if (rules.unknown_fields == UnknownFields::kDrop) out.DiscardUnknownFields();
  return {};
}

}  // namespace

DecodeResult merge_from(std::string_view bytes, google::protobuf::Message& out,
                        const Rules& rules) {
  // Parsing into a scratch message keeps `out` untouched on failure.
  std::unique_ptr<google::protobuf::Message> scratch(out.New());
  auto parsed = parse_checked(bytes, *scratch, rules);
  if (!parsed.ok()) return parsed;
  if (rules.repeated_message == RepeatedMessage::kReplace) {
    // A singular message field that `bytes` carries replaces the one `out`
    // holds, so those are cleared before protobuf merges.
    const auto* refl = out.GetReflection();
    const auto* desc = out.GetDescriptor();
    for (int i = 0; i < desc->field_count(); ++i) {
      const auto* f = desc->field(i);
      if (f->is_repeated() || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
        continue;
      }
      if (refl->HasField(*scratch, f)) refl->ClearField(&out, f);
    }
  }
  out.MergeFrom(*scratch);
  return {};
}

DecodeResult decode_into(std::string_view bytes, google::protobuf::Message& out,
                         const Rules& rules) {
  return parse_checked(bytes, out, rules);
}

}  // namespace vorn::proto_wire
