// Placeholder until the wire validator lands: protobuf's own parser, so that
// callers can build against the contract in decode.h.
#include "vorn_grpc/codec/decode.h"

namespace vorn::grpc::codec {

base::Status decode_into(std::string_view bytes, google::protobuf::Message& out) {
  out.Clear();
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    out.Clear();
    return base::Error(base::ErrorKind::kDataCorruption, "invalid message");
  }
  out.DiscardUnknownFields();
  return {};
}

std::string encode(const google::protobuf::Message& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

}  // namespace vorn::grpc::codec
