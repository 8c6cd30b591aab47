/*
 * Fills a new task's scheduling record, leaving group_elapsed null so that compute_level looks the
 * group up when no level is pinned.
 */
#include "dwirl/queue/extras.h"

#include "dwirl/platform/rng.h"

namespace dwirl::queue {

Extras Extras::single_level_default() {
  Extras e;
  e.created_at = Clock::now();
  return e;
}

Extras Extras::multilevel_default() {
  Extras e;
  e.created_at = Clock::now();
  e.group_id = platform::thread_rng().next_u64();
  e.own_elapsed = std::make_shared<ElapsedTime>();
  return e;
}

}  // namespace dwirl::queue
