/*
 * Counts the CPUs in the calling thread's affinity mask; a failed query counts as several.
 */
#include "fulmex/common/cpus.h"

#include <sched.h>

namespace fulmex::common {

bool may_run_on_several_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return true;
  return CPU_COUNT(&set) > 1;
}

}  // namespace fulmex::common
