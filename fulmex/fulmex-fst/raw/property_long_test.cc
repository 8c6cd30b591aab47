/*
 * Runs the randomized comparison with an ordered map on 100,000 draws per seed, alternating
 * maximum key lengths 16 and 40.
 */
#include <gtest/gtest.h>

#include "fulmex/fulmex-fst/raw/property_check.h"

namespace fulmex::fst::raw {
namespace {

TEST(PropertyLongTest, LargeKeySetsAgreeWithAnOrderedMap) {
  for (uint64_t seed = 100; seed < 104; ++seed) {
    SCOPED_TRACE(seed);
    testing::check_against_map(seed, 100'000, seed % 2 == 0 ? 16 : 40);
  }
}

}  // namespace
}  // namespace fulmex::fst::raw
