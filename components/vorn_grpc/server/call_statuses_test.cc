/*
 * Pins the router's statuses at their boundaries: the largest accepted length, one byte more, and
 * the answer's exact text. Messages are compared whole, so rewording one in the code fails here.
 */
#include "vorn_grpc/server/call_statuses.h"

#include <gtest/gtest.h>

namespace vorn::grpc::worker_service_server {
namespace {

TEST(CallStatuses, RequestLengthLimitIsInclusive) {
  // Zero is a legal length: a protobuf message with only default values encodes to no bytes.
  EXPECT_EQ(check_request_length(0), std::nullopt);
  EXPECT_EQ(check_request_length(4194304), std::nullopt);
  auto refused = check_request_length(4194305);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, GrpcCode::kOutOfRange);
  EXPECT_EQ(refused->message,
            "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
}

TEST(CallStatuses, ResponseLengthLimitIsTheLengthPrefix) {
  EXPECT_EQ(check_response_length(4294967295ULL), std::nullopt);
  // One more than 32 bits can hold, so a narrower parameter would wrap it to 0 and accept it.
  auto refused = check_response_length(4294967296ULL);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, GrpcCode::kResourceExhausted);
  EXPECT_EQ(refused->message,
            "Cannot return body with more than 4GB of data but got 4294967296 bytes");
}

TEST(CallStatuses, DecodeFailureIsPrefixedDecoderText) {
  // The error's kind is kDataCorruption, yet kInternal is expected: only the text is taken from
  // the decoder's error.
  base::Error error(base::ErrorKind::kDataCorruption,
                    "ShardManifestHeader.shard_id: AddShardRequest.shard: invalid varint");
  EXPECT_EQ(decode_failure_status(error),
            (GrpcStatus{GrpcCode::kInternal,
                        "failed to decode Protobuf message: ShardManifestHeader.shard_id: "
                        "AddShardRequest.shard: invalid varint",
                        {}}));
}

TEST(CallStatuses, MissingRequest) {
  EXPECT_EQ(missing_request_status(),
            (GrpcStatus{GrpcCode::kInternal, "Missing request message.", {}}));
}

}  // namespace
}  // namespace vorn::grpc::worker_service_server
