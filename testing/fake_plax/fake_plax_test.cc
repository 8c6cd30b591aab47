#include "testing/fake_plax/fake_plax.h"

#include <gtest/gtest.h>

namespace vorn::testing {
namespace {

TEST(FakePlaxTest, Starts) {
  auto fake = FakePlax::start();
  ASSERT_TRUE(fake.ok());
}

}  // namespace
}  // namespace vorn::testing
