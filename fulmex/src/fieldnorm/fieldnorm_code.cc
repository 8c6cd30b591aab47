#include "fulmex/src/fieldnorm/fieldnorm_code.h"

namespace fulmex::fieldnorm {

static_assert(FIELDNORM_TABLE[41] == 42 && FIELDNORM_TABLE[48] == 56 && FIELDNORM_TABLE[49] == 60);
static_assert(FIELDNORM_TABLE[128] == 32792 && FIELDNORM_TABLE[200] == 16777240);
static_assert(FIELDNORM_TABLE[254] == 1879048216u && FIELDNORM_TABLE[255] == 2013265944u);

uint8_t encode_fieldnorm(uint32_t count) {
  // Branch-free binary search: every step halves the window whatever the
  // outcome, so the loop is 8 fixed steps the compiler unrolls into
  // conditional moves; the final comparison settles the last entry.
  uint32_t lo = 0;
  for (uint32_t half = 128; half > 0; half /= 2) {
    lo = FIELDNORM_TABLE[lo + half] <= count ? lo + half : lo;
  }
  return static_cast<uint8_t>(lo);
}

}  // namespace fulmex::fieldnorm
