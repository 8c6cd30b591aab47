#include "testing/fake_plax/plax_codec.h"

#include <vector>

#include "proto_wire/decode.h"
#include "proto_wire/encode.h"
#include "proto_wire/rules.h"

namespace vorn::testing::plax_codec {

std::string encode(const google::protobuf::Message& message) { return proto_wire::encode(message); }

base::Status decode(std::string_view bytes, google::protobuf::Message& out) {
  auto decoded = proto_wire::decode_into(bytes, out, proto_wire::kPlaxRules);
  if (!decoded.ok()) return decoded.error().to_error();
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
