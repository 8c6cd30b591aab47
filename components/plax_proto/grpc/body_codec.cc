/*
 * Keeps the wire codec behind two plain functions, which the header's templates call for message
 * types other than RawBody. Of a decoder's failure only the text survives, as a codec error, and
 * decode_body then discards its message.
 */
#include "plax_proto/grpc/body_codec.h"

#include "proto_wire/decode.h"
#include "proto_wire/encode.h"
#include "proto_wire/rules.h"

namespace plax_proto::grpc::detail {

vorn::base::Result<std::string, GrpcError> encode_message(const google::protobuf::Message& m) {
  return vorn::proto_wire::encode(m);
}

vorn::base::Result<void, GrpcError> decode_message(std::string_view bytes,
                                                   google::protobuf::Message& m) {
  auto decoded = vorn::proto_wire::decode_into(bytes, m, vorn::proto_wire::kPlaxRules);
  if (!decoded.ok()) return GrpcError::codec(decoded.error().text);
  return {};
}

}  // namespace plax_proto::grpc::detail
