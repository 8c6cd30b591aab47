// How the fake placement service puts its messages on and off the wire: the
// placement protocol's own strict codec, so that the fake reads and writes
// exactly what the client under test does.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

#include "base/result.h"

namespace vorn::testing::plax_codec {

std::string encode(const google::protobuf::Message& message);

// Fills `out` (cleared first) from `bytes`; the error says what was wrong.
base::Status decode(std::string_view bytes, google::protobuf::Message& out);

// A buffer holding a copy of `bytes`.
::grpc::ByteBuffer to_buffer(std::string_view bytes);
// Every byte of `buffer`, its slices joined.
std::string from_buffer(const ::grpc::ByteBuffer& buffer);

}  // namespace vorn::testing::plax_codec
