// Arbitrary bytes as one placement response type (PLAX_FUZZ_TYPE, set per
// target), decoded under the placement rules. A failed decode must leave the
// message empty; a decoded message must encode to exactly its computed size,
// decode again to an equal message, encode to the same bytes (unknown fields
// kept, so the round trip is exact from the first decode on), and print.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plax_proto/plaxpb.pb.h"
#include "plax_proto/resource_manager.pb.h"
#include "proto_wire/decode.h"
#include "proto_wire/encode.h"
#include "proto_wire/fuzz/same_message.h"
#include "proto_wire/text_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pw = vorn::proto_wire;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  PLAX_FUZZ_TYPE first;
  if (!pw::decode_into(bytes, first, pw::kPlaxRules).ok()) {
    if (first.ByteSizeLong() != 0) abort();
    return 0;
  }
  pw::SizeCache cache;
  const size_t computed = pw::compute_size(first, cache);
  const std::string encoded = pw::encode(first);
  if (encoded.size() != computed) abort();

  PLAX_FUZZ_TYPE second;
  if (!pw::decode_into(encoded, second, pw::kPlaxRules).ok()) abort();
  if (!pw::fuzz::same_message(first, second)) abort();
  if (pw::encode(second) != encoded) abort();
  (void)pw::text_form(second);
  return 0;
}
