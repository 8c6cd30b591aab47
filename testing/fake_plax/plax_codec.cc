#include "testing/fake_plax/plax_codec.h"

#include <vector>

namespace vorn::testing::plax_codec {

std::string encode(const google::protobuf::Message& message) {
  std::string out;
  message.SerializeToString(&out);
  return out;
}

base::Status decode(std::string_view bytes, google::protobuf::Message& out) {
  out.Clear();
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    out.Clear();
    return base::Error(base::ErrorKind::kDataCorruption,
                       "not a valid " + std::string(out.GetTypeName()) + " message");
  }
  return {};
}

::grpc::ByteBuffer to_buffer(std::string_view bytes) {
  ::grpc::Slice slice(bytes.data(), bytes.size());
  return ::grpc::ByteBuffer(&slice, 1);
}

std::string from_buffer(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace vorn::testing::plax_codec
