/*
 * Converts between a contiguous string and gRPC's buffer, which may hold its bytes in several
 * slices.
 */
#include "vorn_grpc/bytes/byte_buffer.h"

#include <vector>

namespace vorn::grpc {

::grpc::ByteBuffer to_byte_buffer(std::string_view bytes) {
  ::grpc::Slice slice(bytes.data(), bytes.size());
  return ::grpc::ByteBuffer(&slice, 1);
}

std::optional<std::string> from_byte_buffer(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return std::nullopt;
  std::string out;
  // Length() is the sum of the slice sizes, so one allocation covers the appends below.
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace vorn::grpc
