/*
 * Keeps a per-thread flag that starts false and is set by the thread itself on entry. Nothing
 * clears it, so it holds until the thread ends.
 */
#include "fulmex/src/directory/directory_thread.h"

#include "base/log.h"
#include "fulmex/common/thread_name.h"

namespace fulmex::directory {

namespace {
thread_local bool t_directory_thread = false;
}  // namespace

void enter_directory_thread(std::string_view full_name) {
  t_directory_thread = true;
  common::set_os_thread_name(full_name);
  vorn::base::log::target("fulmex::directory").debug("thread {} started", full_name);
}

bool on_directory_thread() { return t_directory_thread; }

}  // namespace fulmex::directory
