#include "status_server/profile/profile_guard.h"

namespace vorn::status_server::profile {

ProfileMutex& profile_mutex() {
  // Never destroyed: a detached profiling task may still release it at exit.
  static ProfileMutex* m = new ProfileMutex();
  return *m;
}

}  // namespace vorn::status_server::profile
