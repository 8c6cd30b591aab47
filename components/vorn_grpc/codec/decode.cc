#include "vorn_grpc/codec/decode.h"

#include <climits>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "vorn_grpc/codec/wire_walk.h"

namespace vorn::grpc::codec {

base::Status decode_into(std::string_view bytes, google::protobuf::Message& out) {
  out.Clear();
  VORN_ASSIGN_OR_RETURN(std::string canonical, canonicalize(bytes, *out.GetDescriptor()));
  // Canonical bytes can be longer than the input (a five-byte negative int32
  // becomes ten bytes), and protobuf's parser takes an int length.
  if (canonical.size() > static_cast<size_t>(INT_MAX) ||
      !out.ParseFromArray(canonical.data(), static_cast<int>(canonical.size()))) {
    out.Clear();
    return base::Error(base::ErrorKind::kDataCorruption,
                       "message does not fit protobuf's parser limits");
  }
  out.DiscardUnknownFields();
  return {};
}

std::string encode(const google::protobuf::Message& m) {
  std::string out;
  out.reserve(m.ByteSizeLong());
  {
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
