// Arbitrary bytes as meta.json: parsing gives a record or an error, never a
// crash. A record that parses, written back, must parse again and write the
// same text (unknown members are dropped by the first read, so from there on
// the round trip is exact).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fulmex/src/index/index_meta.h"
#include "fulmex/src/index/segment_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fulmex::index::index_meta_to_pretty_json;
  using fulmex::index::parse_index_meta;
  auto parsed = parse_index_meta(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) return 0;
  fulmex::index::SegmentMetaRegistry registry;
  const std::string once = index_meta_to_pretty_json(parsed->track(registry));
  auto again = parse_index_meta(once);
  if (!again.ok()) abort();
  if (index_meta_to_pretty_json(again->track(registry)) != once) abort();
  return 0;
}
