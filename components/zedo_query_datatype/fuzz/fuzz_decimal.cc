// One binary decimal: decoded and written in both text forms, which must
// agree when the display keeps every held digit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zedo_query_datatype/decimal.h"

using namespace zedo_query_datatype;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes cur(data, size);
  auto d = decode_decimal(cur);
  if (!d.ok()) return 0;
  std::string plain = to_string_value(*d);
  std::string shown = decimal_display(*d);
  if (d->frac_cnt <= 30 && d->result_frac_cnt == d->frac_cnt && plain != shown) std::abort();
  return 0;
}
