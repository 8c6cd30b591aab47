// Datums back to back: each read, shown and turned into its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zedo_query_datatype/datum.h"

using namespace zedo_query_datatype;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes cur(data, size);
  while (!cur.empty()) {
    size_t before = cur.size();
    auto d = DatumDecoder::read_datum(cur);
    if (!d.ok()) break;
    if (cur.size() >= before) std::abort();  // every datum consumes its flag at least
    (void)d->to_string();
    (void)d->display();
  }
  return 0;
}
