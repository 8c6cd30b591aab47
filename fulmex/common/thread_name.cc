#include "fulmex/common/thread_name.h"

#include <pthread.h>

#include <string>

namespace fulmex::common {

void set_os_thread_name(std::string_view name) {
  const std::string os_name(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), os_name.c_str());
}

}  // namespace fulmex::common
