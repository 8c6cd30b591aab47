/*
 * Ties protobuf messages to their wire bytes: decoding runs through proto_wire under kApiRules and
 * turns its error into a base error, while encoding and sizing use protobuf's own serializer.
 */
#include "vorn_grpc/codec/decode.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "proto_wire/decode.h"

namespace vorn::grpc::codec {

base::Status decode_into(std::string_view bytes, google::protobuf::Message& out) {
  auto decoded = proto_wire::decode_into(bytes, out, proto_wire::kApiRules);
  if (!decoded.ok()) return decoded.error().to_error();
  return {};
}

std::string encode(const google::protobuf::Message& m) {
  std::string out;
  out.reserve(m.ByteSizeLong());
  {
    // The string is longer than the written data until the coded stream's destructor trims it, so
    // both streams must end before `out` is returned.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Map entries otherwise follow hash order, which would make equal
    // messages encode differently.
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

size_t encoded_length(const google::protobuf::Message& m) { return m.ByteSizeLong(); }

}  // namespace vorn::grpc::codec
