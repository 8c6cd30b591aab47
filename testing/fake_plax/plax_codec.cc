/*
 * Converts between protobuf messages, byte strings and gRPC buffers: encode then to_buffer on the
 * way out, from_buffer then decode on the way in.
 */
#include "testing/fake_plax/plax_codec.h"

#include <vector>

#include "proto_wire/decode.h"
#include "proto_wire/encode.h"
#include "proto_wire/rules.h"
#include "vorn_grpc/bytes/byte_buffer.h"

namespace vorn::testing::plax_codec {

std::string encode(const google::protobuf::Message& message) { return proto_wire::encode(message); }

base::Status decode(std::string_view bytes, google::protobuf::Message& out) {
  auto decoded = proto_wire::decode_into(bytes, out, proto_wire::kPlaxRules);
  if (!decoded.ok()) return decoded.error().to_error();
  return {};
}

::grpc::ByteBuffer to_buffer(std::string_view bytes) { return vorn::grpc::to_byte_buffer(bytes); }

std::string from_buffer(const ::grpc::ByteBuffer& buffer) {
  // A buffer that cannot be read becomes an empty string, which callers cannot tell from an empty
  // message.
  return vorn::grpc::from_byte_buffer(buffer).value_or(std::string());
}

}  // namespace vorn::testing::plax_codec
