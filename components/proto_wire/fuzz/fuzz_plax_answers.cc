// Arbitrary bytes as one of the placement service's unary answers (and the
// GetRegion request, which its method record also decodes): the first byte
// picks the type, the rest is decoded under the placement rules. The checks
// are those of fuzz_plax_decode.cc: a failed decode leaves the message
// empty; a decoded one encodes to exactly its computed size, decodes again
// to an equal message, encodes to the same bytes, and prints.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "plax_proto/plaxpb.pb.h"
#include "proto_wire/decode.h"
#include "proto_wire/encode.h"
#include "proto_wire/fuzz/same_message.h"
#include "proto_wire/text_form.h"

namespace {

const google::protobuf::Message* const kTypes[] = {
    &plaxpb::BootstrapResponse::default_instance(),
    &plaxpb::IsBootstrappedResponse::default_instance(),
    &plaxpb::AllocIdResponse::default_instance(),
    &plaxpb::IsSnapshotRecoveringResponse::default_instance(),
    &plaxpb::GetStoreResponse::default_instance(),
    &plaxpb::PutStoreResponse::default_instance(),
    &plaxpb::GetAllStoresResponse::default_instance(),
    &plaxpb::StoreHeartbeatResponse::default_instance(),
    &plaxpb::GetRegionResponse::default_instance(),
    &plaxpb::ScanRegionsResponse::default_instance(),
    &plaxpb::AskSplitResponse::default_instance(),
    &plaxpb::AskBatchSplitResponse::default_instance(),
    &plaxpb::ReportBatchSplitResponse::default_instance(),
    &plaxpb::GetClusterConfigResponse::default_instance(),
    &plaxpb::ScatterRegionResponse::default_instance(),
    &plaxpb::GetGcSafePointResponse::default_instance(),
    &plaxpb::UpdateServiceGcSafePointResponse::default_instance(),
    &plaxpb::GetOperatorResponse::default_instance(),
    &plaxpb::ReportMinResolvedTsResponse::default_instance(),
    &plaxpb::GetRegionRequest::default_instance(),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pw = vorn::proto_wire;
  if (size == 0) return 0;
  const auto* type = kTypes[data[0] % std::size(kTypes)];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::unique_ptr<google::protobuf::Message> first(type->New());
  if (!pw::decode_into(bytes, *first, pw::kPlaxRules).ok()) {
    if (first->ByteSizeLong() != 0) abort();
    return 0;
  }
  pw::SizeCache cache;
  const size_t computed = pw::compute_size(*first, cache);
  const std::string encoded = pw::encode(*first);
  if (encoded.size() != computed) abort();

  std::unique_ptr<google::protobuf::Message> second(type->New());
  if (!pw::decode_into(encoded, *second, pw::kPlaxRules).ok()) abort();
  if (!pw::fuzz::same_message(*first, *second)) abort();
  if (pw::encode(*second) != encoded) abort();
  (void)pw::text_form(*second);
  return 0;
}
