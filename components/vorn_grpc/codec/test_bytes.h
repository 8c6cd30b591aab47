// Byte-string helpers of the codec tests; they live with the shared codec.
#pragma once

#include "proto_wire/test_bytes.h"

namespace vorn::grpc::codec::testing {

using namespace vorn::proto_wire::testing;  // NOLINT: a forwarding header

}  // namespace vorn::grpc::codec::testing
