/*
 * Gives every fault kind one fixed wording and turns a fault into a base::Error.
 */
#include "proto_wire/decode_fault.h"

namespace vorn::proto_wire {

std::string_view decode_error_kind_text(DecodeErrorKind kind) {
  switch (kind) {
    case DecodeErrorKind::kUnexpectedEof: return "unexpected EOF";
    case DecodeErrorKind::kUnexpectedWireType: return "unexpected wire type";
    case DecodeErrorKind::kIncorrectTag: return "incorrect tag";
    case DecodeErrorKind::kIncompleteMap: return "incomplete map";
    case DecodeErrorKind::kIncorrectVarint: return "incorrect varint";
    case DecodeErrorKind::kInvalidUtf8: return "invalid UTF-8 sequence";
    case DecodeErrorKind::kInvalidEnumValue: return "invalid enum value";
    case DecodeErrorKind::kOverRecursionLimit: return "over recursion limit";
    case DecodeErrorKind::kTruncatedMessage: return "truncated message";
    case DecodeErrorKind::kOtherError: return "other error";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "other error";
}

// Only the text crosses over, so a caller that needs kind or enum_value must read them before
// converting.
base::Error DecodeFault::to_error() const {
  return base::Error(base::ErrorKind::kDataCorruption, text);
}

}  // namespace vorn::proto_wire
