#include "plax_proto/grpc/body_codec.h"

namespace plax_proto::grpc::detail {

vorn::base::Result<std::string, GrpcError> encode_message(const google::protobuf::Message& m) {
  std::string out;
  if (!m.SerializeToString(&out)) {
    return GrpcError::codec("failed to encode " + m.GetTypeName());
  }
  return out;
}

vorn::base::Result<void, GrpcError> decode_message(std::string_view bytes,
                                                   google::protobuf::Message& m) {
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return GrpcError::codec("failed to decode " + m.GetTypeName());
  }
  return {};
}

}  // namespace plax_proto::grpc::detail
