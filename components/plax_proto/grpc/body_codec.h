// The one place where a message becomes call bytes and call bytes become a
// message: the placement protocol's strict codec (proto_wire, kPlaxRules),
// never protobuf's own parser or serializer. Every call and stream of this
// folder goes through these two functions.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/result.h"
#include "plax_proto/grpc/grpc_error.h"

namespace plax_proto::grpc {

// Raw bytes that pass through unchanged, for calls that bring their own codec.
struct RawBody {
  std::string bytes;
};

template <typename M>
concept WireMessage = std::derived_from<M, google::protobuf::Message> || std::same_as<M, RawBody>;

namespace detail {
// Encoding cannot fail; the Result keeps one shape for both directions.
vorn::base::Result<std::string, GrpcError> encode_message(const google::protobuf::Message& m);
vorn::base::Result<void, GrpcError> decode_message(std::string_view bytes,
                                                   google::protobuf::Message& m);
}  // namespace detail

template <WireMessage M>
vorn::base::Result<std::string, GrpcError> encode_body(const M& m) {
  if constexpr (std::same_as<M, RawBody>) {
    return m.bytes;
  } else {
    return detail::encode_message(m);
  }
}

// A whole message from `bytes`; a decode failure is a codec error carrying the
// decode error kind's text ("invalid enum value", "unexpected EOF", ...).
template <WireMessage M>
vorn::base::Result<M, GrpcError> decode_body(std::string bytes) {
  if constexpr (std::same_as<M, RawBody>) {
    return RawBody{std::move(bytes)};
  } else {
    M m;
    auto decoded = detail::decode_message(bytes, m);
    if (!decoded.ok()) return std::move(decoded).error();
    return m;
  }
}

}  // namespace plax_proto::grpc
