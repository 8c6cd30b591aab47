// The long runs of the spawn/sleep race (CTest label long).
#include <chrono>

#include <gtest/gtest.h>

#include "dwirl/pool/race_test_util.h"

namespace dwirl::pool::testing {
namespace {

using namespace std::chrono_literals;

TEST(PoolStressTest, MillionRemoteSpawnsFromTwoThreadsAllRun) { spawn_race_from_two_threads(500'000); }

TEST(PoolStressTest, HundredThousandSpawnsRacingTheWorkersSleep) {
  spawn_one_at_a_time(100'000, 10min);
}

}  // namespace
}  // namespace dwirl::pool::testing
