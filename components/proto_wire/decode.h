// Strict decoding of protobuf messages under a Rules record: the wire walk
// (proto_wire/wire_walk.h) checks the bytes and canonicalizes them, and
// protobuf's parser fills the message from the canonical bytes.
#pragma once

#include <string_view>

#include <google/protobuf/message.h>

#include "base/result.h"
#include "proto_wire/decode_fault.h"
#include "proto_wire/rules.h"

namespace vorn::proto_wire {

using DecodeResult = base::Result<void, DecodeFault>;

// Decodes one `out`-typed message from `bytes` into `out` on top of what it
// holds (scalars overwritten, lists appended, under kReplace a singular
// message field given in `bytes` replaced whole). On failure `out` is left as
// it was: no partly decoded message is handed on.
DecodeResult merge_from(std::string_view bytes, google::protobuf::Message& out, const Rules& rules);

// merge_from into a cleared `out`; on failure `out` is left cleared.
DecodeResult decode_into(std::string_view bytes, google::protobuf::Message& out,
                         const Rules& rules);

template <typename M>
base::Result<M, DecodeFault> decode(std::string_view bytes, const Rules& rules) {
  M m;
  auto r = decode_into(bytes, m, rules);
  if (!r.ok()) return std::move(r).error();
  return m;
}

}  // namespace vorn::proto_wire
