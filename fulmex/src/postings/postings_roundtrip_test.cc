// Random postings written by the field serializer and read back by the
// readers agree with a model.
#include <gtest/gtest.h>

#include "fulmex/src/postings/round_trip_check.h"

namespace fulmex::postings {
namespace {

TEST(PostingsRoundTrip, AdvanceSeekAndPositionsMatchTheModel) {
  check_round_trip(7, {0, 1, 127, 128, 129, 300}, 300);
}

}  // namespace
}  // namespace fulmex::postings
