#include "fulmex/src/directory/directory_thread.h"

#include <pthread.h>

#include <string>

#include "base/log.h"

namespace fulmex::directory {

namespace {
thread_local bool t_directory_thread = false;
}  // namespace

void enter_directory_thread(std::string_view full_name) {
  t_directory_thread = true;
  // pthread_setname_np refuses (ERANGE) anything past 15 bytes rather than
  // cutting it, so cut it here.
  const std::string os_name(full_name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), os_name.c_str());
  vorn::base::log::target("fulmex::directory").debug("thread {} started", full_name);
}

bool on_directory_thread() { return t_directory_thread; }

}  // namespace fulmex::directory
