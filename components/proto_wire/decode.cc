#include "proto_wire/decode.h"

#include <climits>
#include <memory>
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

}  // namespace

DecodeResult merge_from(std::string_view bytes, google::protobuf::Message& out,
                        const Rules& rules) {
  auto canonical = canonicalize(bytes, *out.GetDescriptor(), rules);
  if (!canonical.ok()) return std::move(canonical).error();
  const std::string& c = *canonical;
  // Canonical bytes can be longer than the input (a five-byte negative int32
  // becomes ten bytes), and protobuf's parser takes an int length.
  if (c.size() > static_cast<size_t>(INT_MAX)) return parser_refused(rules);
  // Under kReplace a singular message field that `bytes` carries replaces the
  // one `out` holds, so those are cleared before protobuf merges; parsing into
  // a scratch copy first keeps `out` untouched when the parser refuses.
  std::unique_ptr<google::protobuf::Message> scratch(out.New());
  if (!scratch->ParseFromArray(c.data(), static_cast<int>(c.size()))) return parser_refused(rules);
  if (rules.unknown_fields == UnknownFields::kDrop) scratch->DiscardUnknownFields();
  if (rules.repeated_message == RepeatedMessage::kReplace) {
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
  out.Clear();
  auto canonical = canonicalize(bytes, *out.GetDescriptor(), rules);
  if (!canonical.ok()) return std::move(canonical).error();
  const std::string& c = *canonical;
  if (c.size() > static_cast<size_t>(INT_MAX) ||
      !out.ParseFromArray(c.data(), static_cast<int>(c.size()))) {
    out.Clear();
    return parser_refused(rules);
  }
  if (rules.unknown_fields == UnknownFields::kDrop) out.DiscardUnknownFields();
  return {};
}

}  // namespace vorn::proto_wire
