// Decoding and encoding of the API's protobuf messages with the API's own
// error texts.
//
// A message that does not decode gives one error whose message is the fault's
// description preceded by one "Message.field: " entry per message level being
// decoded, innermost first, e.g.
//   "ShardManifestHeader.shard_id: AddShardRequest.shard: invalid wire type: LengthDelimited (expected Varint)"
// The first fault in wire order decides. Unknown fields are skipped and not
// kept (a decoded message re-encodes without them). Enumeration fields keep
// numbers that name no value; 32-bit fields keep the low bits of wider varints.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/result.h"

namespace vorn::grpc::codec {

// Checks `bytes` against the wire rules for `out`'s message type and fills
// `out` (cleared first). On failure `out` is left cleared and the error (kind
// kDataCorruption) carries the text described above as its only message.
base::Status decode_into(std::string_view bytes, google::protobuf::Message& out);

template <typename M>
base::Result<M> decode(std::string_view bytes) {
  M m;
  VORN_RETURN_IF_ERROR(decode_into(bytes, m));
  return m;
}

// The message's bytes: fields in ascending number, defaults omitted, map
// entries in key order (so equal messages give equal bytes). Cannot fail.
std::string encode(const google::protobuf::Message& m);

// The exact number of bytes `encode(m)` gives.
size_t encoded_length(const google::protobuf::Message& m);

}  // namespace vorn::grpc::codec
