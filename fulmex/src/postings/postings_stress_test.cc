// Long run of the round trip: many seeds, large terms and frequencies.
#include <gtest/gtest.h>

#include "fulmex/src/postings/round_trip_check.h"

namespace fulmex::postings {
namespace {

TEST(PostingsStress, ManySeedsAndLargeTerms) {
  for (uint32_t seed = 100; seed < 140; ++seed) {
    SCOPED_TRACE(seed);
    check_round_trip(seed, {0, 1, 2, 126, 127, 128, 129, 255, 256, 257, 1000, 5000}, 3000);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace fulmex::postings
