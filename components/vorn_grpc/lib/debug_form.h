// The log form of every API message.
//
// A record reads `Name { field: value, ... }` with its proto field names in
// field-number order and every field shown, defaults included; a record
// without fields reads its name alone. Values: numbers in decimal, doubles in
// plain notation (0.25, 1.0), true/false, texts quoted with escapes, byte
// strings and lists as `[a, b]` (bytes as decimal numbers), maps as
// `{"k": "v"}` sorted by key, absent messages as `None` and present ones as
// `Some(...)`, enumerations by value name or the plain number when unknown.
//
// FragMeta, FragProperty and ShardManifestHeader always show in their compact
// forms (Frag, FragProp, SMH; see compact_forms.h), also nested inside other
// messages. The `frag_prefix` of ImportWriteRequest and ImportWriteStatus is
// shown with its credentials redacted (storage_url_redact.h).
#pragma once

#include <string>

#include <fmt/format.h>
#include <google/protobuf/message.h>

namespace vorn::grpc {

// The log form of `message`, of any message type (reflection drives it).
std::string debug_string(const google::protobuf::Message& message);

// Appends the log form of `message` to `out`.
void append_debug_string(std::string& out, const google::protobuf::Message& message);

// A view for log calls, formatted only when the line is written:
//   log->info("add_shard call, req={}", debug(req));
// It borrows `message`, which must outlive the formatting call.
struct DebugForm {
  const google::protobuf::Message& message;
};

inline DebugForm debug(const google::protobuf::Message& message) { return DebugForm{message}; }

}  // namespace vorn::grpc

template <>
struct fmt::formatter<vorn::grpc::DebugForm> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(const vorn::grpc::DebugForm& form, FormatContext& ctx) const {
    const std::string text = vorn::grpc::debug_string(form.message);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text), ctx);
  }
};
