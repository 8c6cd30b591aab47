/*
 * Turns a retry count into a total of attempts, testing for the maximum before adding the one that
 * could overflow.
 */
#include "plax_client/config.h"

namespace plax_client {

int64_t construction_attempts(int64_t retry_max_count) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (retry_max_count == -1) return kMax;
  if (retry_max_count < -1) return 0;
  return retry_max_count == kMax ? kMax : retry_max_count + 1;
}

}  // namespace plax_client
