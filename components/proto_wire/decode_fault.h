// What a failed strict decode reports: the kind of fault (the placement
// protocol's kinds, which every fault maps to whatever the rules' words), the
// enumeration number when an enumeration refused one, and the text under the
// rules' fault words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::proto_wire {

enum class DecodeErrorKind {
  kUnexpectedEof,       // the input ends inside a value
  kUnexpectedWireType,  // a known field in another wire type; a stray end of group
  kIncorrectTag,        // field number 0, wire type above 5, key above 32 bits
  kIncompleteMap,       // a map entry's key or value in another wire type
  kIncorrectVarint,     // more than ten bytes, or more than 64 bits
  kInvalidUtf8,         // a string field that is not UTF-8
  kInvalidEnumValue,    // a closed enumeration given a number it does not list
  kOverRecursionLimit,  // deeper than kMaxNestingDepth
  kTruncatedMessage,    // a value that straddles its message's end; protobuf's
                        // own parser refusing what the walk let through
  kOtherError,          // a declared length past its enclosing message's end
};

// The placement protocol's description of `kind` ("unexpected EOF", ...).
std::string_view decode_error_kind_text(DecodeErrorKind kind);

struct DecodeFault {
  DecodeErrorKind kind = DecodeErrorKind::kOtherError;
  // The refused number, for kInvalidEnumValue only.
  int64_t enum_value = 0;
  // Under FaultTexts::kPlaxKinds the kind's description; under kApiChained
  // the API's text with its "Msg.field: " entries.
  std::string text;

  // The fault as an error of kind kDataCorruption whose only message is `text`.
  base::Error to_error() const;
};

}  // namespace vorn::proto_wire
