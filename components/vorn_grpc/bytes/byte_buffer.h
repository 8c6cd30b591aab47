// Moving bytes in and out of gRPC's byte buffers: the one copy every raw
// (generic) call, reactor and test server of ours goes through.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/byte_buffer.h>

namespace vorn::grpc {

// A buffer holding a copy of `bytes`.
::grpc::ByteBuffer to_byte_buffer(std::string_view bytes);

// The buffer's bytes; nullopt when gRPC left it without a message (or its
// slices cannot be read), which must not pass for an empty, all-default
// message.
std::optional<std::string> from_byte_buffer(const ::grpc::ByteBuffer& buffer);

}  // namespace vorn::grpc
