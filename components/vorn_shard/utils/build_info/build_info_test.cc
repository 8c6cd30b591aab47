#include "vorn_shard/utils/build_info/build_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::shard::utils {
namespace {

TEST(BuildInfo, OneLineInTheFixedLayout) {
  // Seconds precision, 40 hex digits (zeros outside a checkout), the build
  // profile with its optimisation level, then the compiler.
  EXPECT_THAT(build_info(), ::testing::MatchesRegex("build_time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2} "
                                                    "commit=[0-9a-f]{40} build=[a-z]+\\(opt=[0-3]\\) [a-z]+=[0-9.]+"));
}

}  // namespace
}  // namespace vorn::shard::utils
