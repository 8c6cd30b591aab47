// The compact log forms of the three messages that log lines show most:
//   FragProperty        FragProp { c/s: "10/2048", range: "0a..ff", mid: "0b" }
//   ShardManifestHeader SMH { epoch: 3, shard_id: 7, range: "0a..ff" }
//   FragMeta            Frag { h: "1,true", P: "path", segs: [IndexSegment { ... }],
//                             prop: FragProp { ... } }
// Handles are lowercase hexadecimal, nothing for an empty one. A FragMeta
// without a property leaves out "prop" entirely; `seq` of the header is not
// shown. debug_string (debug_form.h) uses these forms wherever the messages
// appear; call it rather than these helpers.
#pragma once

#include <string>

#include <google/protobuf/message.h>

#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::grpc {

void append_compact_form(std::string& out, const vorn::FragProperty& property);
void append_compact_form(std::string& out, const vorn::ShardManifestHeader& header);
void append_compact_form(std::string& out, const vorn::FragMeta& frag);

// Appends the compact form when `message` is one of the three generated types
// above and returns true; otherwise appends nothing and returns false.
bool append_compact_form_if_any(std::string& out, const google::protobuf::Message& message);

}  // namespace vorn::grpc
