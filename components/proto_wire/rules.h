// The rules record that drives the strict decoder: which of protobuf's
// defaults a protocol keeps and which it replaces, and how faults read. Two
// protocols share the decoder, each with its own profile below.
#pragma once

namespace vorn::proto_wire {

enum class UnknownFields {
  kDrop,  // skipped; a decoded message re-encodes without them
  kKeep,  // kept (groups excepted, which are always skipped) and written back
};

enum class Enums {
  kOpen,    // any number is kept, as proto3 does
  kClosed,  // a number the enumeration does not list fails the whole decode
};

// A singular message field that occurs more than once.
enum class RepeatedMessage {
  kMerge,    // occurrences merge field by field, as protobuf does
  kReplace,  // only the last occurrence counts (of the field, or of any
             // message member of its oneof); earlier ones leave nothing
};

enum class FaultTexts {
  kApiChained,  // the API's words, behind "Msg.field: " entries innermost first
  kPlaxKinds,   // the placement protocol's kind descriptions alone
};

// Where a declared length may reach.
enum class LengthLimits {
  kInputEnd,   // only the input's end is checked at once; a length that
               // overruns its enclosing message is found when that message
               // ends, after any fault inside the value
  kEnclosing,  // the enclosing message's end is checked when the length is read
};

struct Rules {
  UnknownFields unknown_fields = UnknownFields::kDrop;
  Enums enums = Enums::kOpen;
  RepeatedMessage repeated_message = RepeatedMessage::kMerge;
  FaultTexts fault_texts = FaultTexts::kApiChained;
  LengthLimits length_limits = LengthLimits::kInputEnd;
};

// The vorn API edge (components/vorn_grpc/codec).
inline constexpr Rules kApiRules{};

// The placement service's messages (components/plax_proto).
inline constexpr Rules kPlaxRules{UnknownFields::kKeep, Enums::kClosed,
                                  RepeatedMessage::kReplace, FaultTexts::kPlaxKinds,
                                  LengthLimits::kEnclosing};

// Nested levels (messages and groups) below the top message that a decode
// accepts; one more is a fault.
inline constexpr int kMaxNestingDepth = 100;

}  // namespace vorn::proto_wire
