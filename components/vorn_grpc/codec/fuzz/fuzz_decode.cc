// Arbitrary bytes as an API message: the first byte picks the message type
// (the WorkerService requests, the MetaService requests and answers, and the
// stored FragMeta), the rest is decoded strictly. A message that decodes must
// encode to bytes of the length encoded_length promises, and those bytes must
// decode again and encode to the same bytes (unknown fields are dropped by the
// first decode, so from there on the round trip is exact).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "vorn_grpc/codec/decode.h"
#include "vorn_grpc/generated/vorn.pb.h"

namespace {

using google::protobuf::Message;

template <typename M>
std::unique_ptr<Message> make() {
  return std::make_unique<M>();
}

using Factory = std::unique_ptr<Message> (*)();

constexpr Factory kMessages[] = {
    make<vorn::AddShardRequest>,
    make<vorn::CompactFragRequest>,
    make<vorn::ImportWriteRequest>,
    make<vorn::WorkerNodeHeartbeatRequest>,
    make<vorn::WorkerNodeHeartbeatResponse>,
    make<vorn::AppendBaseFragMetaRequest>,
    make<vorn::AppendDeltaFragMetaRequest>,
    make<vorn::AppendFragMetaResponse>,
    make<vorn::FinishCompactFragRequest>,
    make<vorn::FinishCompactFragResponse>,
    make<vorn::FinishImportPartitionBuildRequest>,
    make<vorn::FinishImportResponse>,
    make<vorn::AddShardResponse>,
    make<vorn::CompactFragResponse>,
    make<vorn::ImportWriteResponse>,
    make<vorn::FragMeta>,
};
constexpr std::size_t kMessageCount = sizeof(kMessages) / sizeof(kMessages[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::unique_ptr<Message> first = kMessages[data[0] % kMessageCount]();
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!vorn::grpc::codec::decode_into(bytes, *first).ok()) {
    // A failed decode leaves the message cleared.
    if (first->ByteSizeLong() != 0) abort();
    return 0;
  }
  const std::string encoded = vorn::grpc::codec::encode(*first);
  if (encoded.size() != vorn::grpc::codec::encoded_length(*first)) abort();

  const std::unique_ptr<Message> second(first->New());
  if (!vorn::grpc::codec::decode_into(encoded, *second).ok()) abort();
  if (vorn::grpc::codec::encode(*second) != encoded) abort();
  return 0;
}
